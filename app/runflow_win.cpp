/*
 * Carries out the run flow's decisions on the machine: it reads system and file versions, lists
 * and deletes a folder's executables, keeps the last offered version in the registry and starts a
 * signed installer beside a retail stub. The pure checks decide, and these functions feed them
 * from the system, the manifest and the registry. RefreshOutdatedDownload chains
 * ExistingInstallerVersion, IsEarlierDownloadOutdated and RefreshForNewVersion.
 * RefreshForNewVersion in turn runs ExecutablesIn, DeleteOldExecutables and
 * MarkDownloadsForRefresh.
 */
#include "app/runflow_win.h"

#include <shellapi.h>

#include "app/runflow.h"
#include "config/file_name.h"
#include "config/product_manifest.h"
#include "foundation/exception.h"
#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "installer/fileversion_win.h"
#include "installer/signature_win.h"
#include "records/filestatus.h"

bool CheckMinimumOS(const ProductManifest& manifest, std::wstring& description) {
  MinimumOs minimum;
  minimum.major = manifest.GetIntSetting(L"MinMajorOSVersion");
  // Returning here skips the system query and leaves `description` as the caller passed it.
  if (minimum.major == -1) return true;
  minimum.minor = manifest.GetIntSetting(L"MinMinorOSVersion");
  minimum.servicePack = manifest.GetIntSetting(L"MinOSServicePack");
  const Basalt::SystemInfo system;
  description = OsDescription(system.OSName(), system.ServicePackText());
  // The description uses the full service-pack text, while the comparison reads only the service
  // pack's major number.
  return MeetsMinimumOs(minimum, ReadOsVersion(system.VersionText(), system.ServicePackMajorText()));
}

std::wstring ExistingInstallerVersion(const std::wstring& path) {
  // A missing path returns empty without trying the version read, so no exception is traced for
  // it.
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return std::wstring();
  std::wstring version;
  try {
    version = ReadFileVersionText(path);
  } catch (const Basalt::BaseException& e) {
    // No version counts as no earlier download.
    Trace(TRACE_DEBUG, L"%s", e.GetMessage().c_str());
    return std::wstring();
  }
  // Trailing spaces, tabs, CR and LF are cut. A version made only of white space becomes empty,
  // which IsEarlierDownloadOutdated reads as no earlier download.
  const size_t end = version.find_last_not_of(L" \t\r\n");
  return end == std::wstring::npos ? std::wstring() : version.substr(0, end + 1);
}

std::vector<std::wstring> ExecutablesIn(const std::wstring& folder) {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW found{};
  Basalt::ScopedFindHandle search(::FindFirstFileW(Basalt::JoinPath(folder, L"*.exe").c_str(), &found));
  // A folder that does not exist, or holds no match, gives an empty list.
  if (!search.valid()) return files;
  do {
    // A directory such as "folder.exe" matches the pattern and is skipped. IsExecutableName then
    // drops short-name matches such as "setup.exe_old".
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!IsExecutableName(found.cFileName)) continue;
    files.push_back(Basalt::JoinPath(folder, found.cFileName));
  } while (::FindNextFileW(search.get(), &found));
  return files;
}

void DeleteOldExecutables(const std::vector<std::wstring>& files) {
  for (const std::wstring& file : files) {
    Trace(TRACE_ERROR, L"Deleting old executable %s", file.c_str());
    RetryFile(file).Delete();
  }
}

void MarkDownloadsForRefresh(ProductManifest& manifest) { manifest.SetSetting(L"DownloadsToRefresh", L"ALL"); }

void RefreshForNewVersion(ProductManifest& manifest, const std::wstring& folder) {
  Trace(TRACE_ERROR, L"New Version Available");
  DeleteOldExecutables(ExecutablesIn(folder));
  MarkDownloadsForRefresh(manifest);
}

bool RefreshOutdatedDownload(ProductManifest& manifest) {
  const std::wstring destPath = manifest.GetSetting(L"DestPath");
  // DestPath and InstallerExe are joined by plain concatenation, so DestPath must end in a
  // backslash.
  const std::wstring existing = ExistingInstallerVersion(destPath + manifest.GetSetting(L"InstallerExe"));
  if (!IsEarlierDownloadOutdated(existing, manifest.GetSetting(L"MinReleaseForSU"), manifest.GetSetting(L"Revision"))) {
    return false;
  }
  // This deletes every executable directly in destPath, including the outdated installer just
  // read.
  RefreshForNewVersion(manifest, destPath);
  return true;
}

std::wstring LastOfferedVersion::Read() const {
  std::wstring version;
  // A failed read returns empty, whatever ReadString may have left in `version`.
  if (!Basalt::Registry(root_).ReadString(key_, valueName_, version)) return std::wstring();
  return version;
}

bool LastOfferedVersion::Write(const std::wstring& version) const {
  return Basalt::Registry(root_).WriteString(key_, valueName_, version, false);
}

BesideInstallerLaunch LaunchInstallerBesideStub(const std::wstring& folder, const std::wstring& fileName,
                                                const std::wstring& parameters) {
  // The name is checked before any path is built or any file is opened.
  if (!IsSafeFileName(fileName)) {
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s \"%s\" is not a plain file name\n", L"RetailCDInstallerExe",
          fileName.c_str());
    return BesideInstallerLaunch::kNotPlainName;
  }
  const std::wstring path = Basalt::WithBackslash(folder) + fileName;
  // Held from the check to the start, so what starts is what was checked.
  HeldFile installer(path);
  // Only 0 lets the file run. Any other value is traced in hex, and a missing file ends here as
  // kRefused too.
  const int32_t trust = installer.VerifySignature();
  if (trust != 0) {
    Trace(TRACE_ERROR, L"executing %s - BAD SIGNATURE FOUND (0x%08lX) - NOT STARTED", path.c_str(),
          static_cast<unsigned long>(trust));
    return BesideInstallerLaunch::kRefused;
  }
  Trace(TRACE_DEBUG, L"Executing %s", path.c_str());
  const HINSTANCE started =
      ::ShellExecuteW(nullptr, L"open", path.c_str(), parameters.c_str(), nullptr, SW_SHOWDEFAULT);
  // The error is read straight after the shell call, before Trace can change it.
  const DWORD lastError = ::GetLastError();
  // ShellExecuteW reports success with a value greater than 32.
  if (reinterpret_cast<intptr_t>(started) > 32) return BesideInstallerLaunch::kStarted;
  Trace(TRACE_ERROR, L"Error when Launching CD Retail Installer: %d", static_cast<int>(lastError));
  return BesideInstallerLaunch::kFailed;
}
