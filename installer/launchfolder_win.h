// The launch folder on disk (see launchfolder.h): made with a protected
// access list for the user, SYSTEM and Administrators only, refused when it
// is a link or grants anyone else anything, one fresh subfolder per run, the
// copies made into it, and earlier runs' subfolders removed.
#pragma once
#include <string>

#include "installer/launchfolder.h"

// The SID of the process token's user ("S-1-5-21-..."); empty when unknown.
std::wstring CurrentUserSid();

// The owner and access list of the folder at `path`, read through a handle
// that does not follow a link.
FolderSecurity ReadFolderSecurity(const std::wstring& path);

// The security the stub gives a launch folder it makes for `userSid`, read
// back from the descriptor it hands the system.
FolderSecurity LaunchFolderSecurityFor(const std::wstring& userSid);

// Makes `folder` (its parent must exist) with the launch folder's access
// list, or checks the one there: true only when it is a real folder (no
// reparse point) whose security, read back, IsPrivateFolderSecurity accepts.
bool PrepareLaunchFolder(const std::wstring& folder);

// Copies `source` to `target`, which must not exist yet, reading from a
// handle that refuses a reparse point (a link placed at the source's name
// is not followed). False, with nothing left at `target`, on any failure.
bool CopyRefusingReparsePoints(const std::wstring& source, const std::wstring& target);

// Removes the run subfolders of `base` left by other runs, with everything
// in them, never following a link. A subfolder whose files are still in use
// (a started installer, a loaded library) stays until a later run, and so
// do this process's own.
void RemoveOldRunFolders(const std::wstring& base);

// One installer job's place in the launch folder. Used on one thread.
class LaunchFolder {
 public:
  // `base`: the launch folder; empty for the user's own (LaunchFolderIn the
  // local application data folder).
  explicit LaunchFolder(std::wstring base = L"");

  // This run's subfolder, ending in a backslash: on the first call the
  // launch folder is prepared, earlier runs' subfolders are removed and a
  // new one is made. Empty (and logged) when that cannot be done safely.
  const std::wstring& RunFolder();
  // Copies `source` into the run folder under its own file name; the
  // copy's path, or empty (logged) on failure.
  std::wstring CopyIn(const std::wstring& source);

 private:
  std::wstring base_;
  std::wstring run_;
  bool prepared_ = false;
};
