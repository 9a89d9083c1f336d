/*
 * Applies the copy-hold-judge rule to downloads through CheckHeldFile. Refused files are removed
 * from the shared folders through DeleteSharedFile's path guard, so a link is deleted and never
 * what it leads to.
 */
#include "installer/trustedcopy_win.h"

#include "foundation/productpaths.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "installer/trustcheck_win.h"
#include "records/filestatus.h"
#include "records/pathguard.h"

bool DeleteSharedFile(const std::wstring& path) {
  const Basalt::SystemInfo system;
  // The guard's roots come from WithTemporaryRootFor, which is given the download manager folder
  // under common application data and the temporary folder.
  return PathGuard(WithTemporaryRootFor(path, {Basalt::DownloadManagerFolderIn(system.CommonAppDataFolder())},
                                        system.TempFolder()))
      .Delete(path);
}

std::unique_ptr<HeldFile> TakeTrustedCopy(LaunchFolder& launch, const std::wstring& shared,
                                          const TrustContext& context, FileRole role) {
  if (launch.RunFolder().empty()) {
    // Nothing wrong with the file: the next start may find a usable folder.
    Trace(TRACE_ERROR, L"%s - the launch folder cannot be used - not started", shared.c_str());
    return nullptr;
  }
  const std::wstring copy = launch.CopyIn(shared);
  if (copy.empty()) {
    // Missing, unreadable or a link: fetched again next time.
    Trace(TRACE_ERROR, L"%s - CANNOT BE COPIED - DELETING", shared.c_str());
    DeleteSharedFile(shared);
    return nullptr;
  }
  auto held = std::make_unique<HeldFile>(copy);
  // The copy is judged, not the shared file, and the accepted copy is returned while it is still
  // held.
  const TrustVerdict verdict = CheckHeldFile(context, role, *held);
  if (IsAccepted(verdict)) return held;
  Trace(TRACE_ERROR, L"%s - BAD SIGNATURE FOUND (%s) - DELETING it and its copy %s", shared.c_str(),
        VerdictText(verdict), copy.c_str());
  // The copy's handle is closed before both files are deleted, so the next start fetches the file
  // again.
  held.reset();
  RetryFile(copy).Delete();
  DeleteSharedFile(shared);
  return nullptr;
}

bool KeepTrustedFileAt(const std::wstring& path, const TrustContext& context, FileRole role) {
  // With no file at the target there is nothing to judge.
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  {
    // The block closes the handle before DeleteSharedFile runs.
    const HeldFile held(path);
    // A file that cannot even be opened is judged when the download ends.
    if (!held.IsOpen()) return true;
    const TrustVerdict verdict = CheckHeldFile(context, role, held);
    if (IsAccepted(verdict)) return true;
    Trace(TRACE_ERROR, L"%s - already there but refused (%s) - DELETING, it is fetched again", path.c_str(),
          VerdictText(verdict));
  }
  DeleteSharedFile(path);
  return false;
}
