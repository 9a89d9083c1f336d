// The installer job's last phase: the downloaded installer is copied into
// this run's launch folder, judged there by the trust rules while held open,
// and the held copy is started through the shell with the manifest's command
// line and the option that names the logon entry it is to remove.
#include "installer/installerjob.h"

#include <shellapi.h>

#include "config/product_manifest.h"
#include "downloadmanager/statusupdate.h"
#include "foundation/trace.h"
#include "installer/installerjobrules.h"
#include "installer/progresscontrols.h"
#include "installer/runkey.h"
#include "installer/trustcheck_win.h"
#include "installer/trustedcopy_win.h"
#include "records/filestatus.h"

namespace {

constexpr int32_t kTextInstalling = 146;

}  // namespace

bool InstallerJob::Install() {
  Trace(TRACE_DEBUG, L"InstallerJob::Install()");
  status_->ResetProgress(controls_->progressBarId);
  ShowStatus(kTextInstalling);
  const std::wstring shared = manifest_->GetSetting(L"DestPath") + manifest_->GetSetting(L"InstallerExe");
  const std::wstring option = controls_->runKey ? RunKeyRemovalOption(controls_->runKey->ValueName()) : L"";
  const std::wstring parameters = InstallerParameters(manifest_->GetSetting(L"Commandline"), option);

  // Held from the checks to the start, so what starts is what was checked.
  const std::unique_ptr<HeldFile> installer =
      TakeTrustedCopy(launch_, shared, MakeTrustContext(*manifest_), RoleOf(L"installer"));
  if (!installer) return false;
  const std::wstring path = installer->Path();
  Trace(TRACE_DEBUG, L"Executing %s", path.c_str());
  // Started in its own folder, so its working folder is no one else's either.
  const HINSTANCE started = ::ShellExecuteW(nullptr, L"open", path.c_str(), parameters.c_str(),
                                            launch_.RunFolder().c_str(), SW_SHOWDEFAULT);
  const DWORD lastError = ::GetLastError();
  installer->Close();
  const intptr_t result = reinterpret_cast<intptr_t>(started);
  switch (ClassifyLaunch(result)) {
    case LaunchOutcome::kStarted:
      break;
    case LaunchOutcome::kBadFormat:
      Trace(TRACE_ERROR, L"executing %s - BAD FILE FOUND - DELETING", shared.c_str());
      RetryFile(path).Delete();
      DeleteSharedFile(shared);
      break;
    case LaunchOutcome::kFileNotFound:
      Trace(TRACE_ERROR, L"executing %s - FILE NOT FOUND", path.c_str());
      break;
    case LaunchOutcome::kPathNotFound:
      Trace(TRACE_ERROR, L"executing %s - PATH NOT FOUND", path.c_str());
      break;
    case LaunchOutcome::kFailed:
      Trace(TRACE_ERROR, L"executing %s - failed (%d, last error %lu)", path.c_str(), static_cast<int>(result),
            static_cast<unsigned long>(lastError));
      break;
  }
  Trace(TRACE_DEBUG, L"InstallerJob::Install() - End");
  return result > 32;
}
