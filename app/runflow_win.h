// The run flow's work on the machine: the Windows version, the product
// folder's executables, the last offered version in the registry and the
// installer that ships beside a retail stub.
#pragma once
#include <string>
#include <vector>

#include "foundation/win.h"

class ProductManifest;

// True when this Windows is at least the manifest's minimum; `description`
// then or otherwise names the system ("Windows XP Service Pack 1").
bool CheckMinimumOS(const ProductManifest& manifest, std::wstring& description);

// The "FileVersion" text of the program at `path` without trailing white
// space; empty when there is no such file or it carries no version text.
std::wstring ExistingInstallerVersion(const std::wstring& path);

// The full paths of the executables directly in `folder` (no subfolders).
std::vector<std::wstring> ExecutablesIn(const std::wstring& folder);

// Deletes `files` (each with a few attempts), logging each one.
void DeleteOldExecutables(const std::vector<std::wstring>& files);

// A newer release replaces an earlier download: the executables directly in
// `folder` go, and the workflow is told to discard the earlier download
// state ("DownloadsToRefresh" = "ALL").
void RefreshForNewVersion(ProductManifest& manifest, const std::wstring& folder);
void MarkDownloadsForRefresh(ProductManifest& manifest);

// The online start's look at an earlier download: when the installer in the
// product folder ("DestPath" + "InstallerExe") is older than the manifest's
// release (and than "MinReleaseForSU", when it names one), the folder is
// refreshed. True when it was.
bool RefreshOutdatedDownload(ProductManifest& manifest);

// The online version a retail stub took last, kept as a string value under
// an existing key; the key is never created, and without it nothing is read
// or written.
class LastOfferedVersion {
 public:
  LastOfferedVersion(HKEY root, std::wstring key, std::wstring valueName)
      : root_(root), key_(std::move(key)), valueName_(std::move(valueName)) {}
  // Empty when the key or the value is absent.
  std::wstring Read() const;
  // False when the key is absent or cannot be written.
  bool Write(const std::wstring& version) const;

 private:
  HKEY root_;
  std::wstring key_;
  std::wstring valueName_;
};

// How starting the installer beside a retail stub went.
enum class BesideInstallerLaunch {
  kStarted,
  kNotPlainName,  // the manifest's name could leave the folder: not run
  kRefused,       // missing, unreadable or without a trusted signature: not run
  kFailed,        // the shell could not start it
};

// Starts `fileName` in `folder` through the shell with `parameters`, once
// its signature passes the check every installer passes; the file is held,
// shared for reading only, from the check until it has started.
BesideInstallerLaunch LaunchInstallerBesideStub(const std::wstring& folder, const std::wstring& fileName,
                                                const std::wstring& parameters);
