// The run flow of the application: the product manifest, the start ping, the
// Windows version check, then the online path (logon restart, the main
// dialog) or the retail path (the update check, then the main dialog or the
// installer on the disc). Everything here runs on the main thread.
#include <string>
#include <vector>

#include "app/downloadstubapp.h"
#include "app/runflow.h"
#include "app/runflow_win.h"
#include "config/language.h"
#include "config/product_manifest.h"
#include "foundation/exception.h"
#include "foundation/productpaths.h"
#include "foundation/trace.h"
#include "installer/installerjobrules.h"
#include "installer/statusping_win.h"
#include "ui/guires.h"
#include "ui/maindlg.h"
#include "ui/texts.h"
#include "ui/updatedlg.h"

namespace {

constexpr int32_t kTextSetupCorrupt = 147;
constexpr int32_t kTextProductErrorCaption = 140;
constexpr int32_t kTextWindowsTooOld = 169;
constexpr int32_t kFirstStringId = 128;
constexpr int32_t kLastStringId = 171;

// Every text the dialogs may show, so the fonts are chosen for its script.
std::wstring DialogTextSample(CDownloadStubApp& app) {
  std::wstring sample;
  for (int32_t id = kFirstStringId; id <= kLastStringId; ++id) sample += app.GetString(id);
  return sample;
}

// Runs the dialog's `loop` until the dialog ends it, between the flow's log lines.
int RunLoop(ui::CMessageLoop& loop) {
  Trace(TRACE_DEBUG, L"Run - enter run loop");
  const int exitCode = loop.Run();
  Trace(TRACE_DEBUG, L"Run - exit run loop");
  return exitCode;
}

}  // namespace

int CDownloadStubApp::Run(const wchar_t* /*commandLine*/, int showCommand) {
  Trace(TRACE_DEBUG, L"Run - start");
  showDialogs_ = ShowsDialogs(showCommand);

  runManifest_ = std::make_unique<ProductManifest>();
  ProductManifest& manifest = *runManifest_;
  SetLanguageId(manifest.GetSetting(L"MAPPEDLANGID"));
  bool loaded = false;
  try {
    loaded = manifest.Load(ProductManifest::LoadManifestResource(L"NORVIK_MANIFEST"));
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
  }
  if (!loaded) {
    ShowStopBox(GetString(kTextSetupCorrupt), GetString(kErrorCaptionStringId));
    return 0;
  }
  SetManifest(&manifest);

  SendStatusPing(&manifest, L"0", jobEnvironment_.pings);

  std::wstring description;
  if (!CheckMinimumOS(manifest, description)) {
    ShowStopBox(ui::FillPlaceholders(GetString(kTextWindowsTooOld), {description}), manifest.GetSetting(L"Name"));
    return -1;
  }

  ui::GetGUIRes().Create(manifest.GetSetting(L"MAPPEDLANGID"), DialogTextSample(*this));
  ui::CMessageLoop loop;
  const ui::ScopedMessageLoop registration(*this, loop);
  if (IsRetail(manifest.GetSetting(L"ReleaseType"))) {
    RunRetail(manifest, loop);
  } else {
    RunOnline(manifest, loop);
  }
  return 1;
}

void CDownloadStubApp::RunOnline(ProductManifest& manifest, ui::CMessageLoop& loop) {
  RegisterLogonRestart(manifest.GetSetting(L"Name"));

  RefreshOutdatedDownload(manifest);
  RunMainDialog(manifest, loop);
}

bool CDownloadStubApp::RunMainDialog(ProductManifest& manifest, ui::CMessageLoop& loop) {
  Trace(TRACE_DEBUG, L"Run - CMainDlg creating...");
  ui::CMainDlg dialog(*this, manifest);
  if (!dialog.Create(nullptr)) {
    // Without a window nothing would end the loop.
    Trace(TRACE_ERROR, L"Run - create failed");
    return false;
  }
  Trace(TRACE_DEBUG, L"Run - CMainDlg created ok");
  // Started minimised, the dialog lives in the notification area from the
  // start, and the tray menu offers to restore it.
  SetInTray(!showDialogs_);
  dialog.ShowWindow(showDialogs_ ? SW_SHOW : SW_HIDE);
  SetRunning(IsRunning());
  RunLoop(loop);
  if (dialog.IsWindow()) dialog.DestroyWindow();
  return true;
}

void CDownloadStubApp::RunRetail(ProductManifest& manifest, ui::CMessageLoop& loop) {
  ui::CUpdateDlg update(*this, manifest);
  const bool offered = update.QuerySmartUpdate();
  const LastOfferedVersion lastOffered(
      HKEY_LOCAL_MACHINE, Basalt::kProductRegistryKey,
      LastOfferedValueName(manifest.GetSetting(L"ReleaseType"), manifest.GetSetting(L"Name")));

  bool proceed = false;
  if (offered) {
    Trace(TRACE_ERROR, L"New Version Available");
    const std::vector<std::wstring> executables = ExecutablesIn(manifest.GetSetting(L"DestPath"));
    switch (DecideRetailStep(offered, update.onlineVersion(), lastOffered.Read(), !executables.empty())) {
      case RetailStep::kAskUser:
        Trace(TRACE_DEBUG, L"Run - CUpdateDlg creating...");
        if (!update.Create(nullptr)) {
          Trace(TRACE_ERROR, L"Run - create failed");
          break;
        }
        Trace(TRACE_DEBUG, L"Run - CUpdateDlg created ok");
        // Asked even when started minimised: the user is to decide.
        update.ShowWindow(SW_SHOW);
        proceed = RunLoop(loop) == kUpdateDialogDownload;
        update.Unregister();
        break;
      case RetailStep::kAcceptSilently:
        proceed = update.AcceptUpdate();
        break;
      case RetailStep::kClearAndAccept:
        DeleteOldExecutables(executables);
        MarkDownloadsForRefresh(manifest);
        proceed = update.AcceptUpdate();
        break;
      case RetailStep::kLaunchBesideInstaller:
        break;
    }
  }

  if (!proceed) {
    LaunchRetailInstaller(manifest);
    return;
  }
  RunMainDialog(manifest, loop);
  if (offered && !lastOffered.Write(update.onlineVersion())) {
    Trace(TRACE_DEBUG, L"Run - last offered version not recorded");
  }
}

void CDownloadStubApp::LaunchRetailInstaller(const ProductManifest& manifest) {
  const BesideInstallerLaunch launch = LaunchInstallerBesideStub(
      exeFolder_, manifest.GetSetting(L"RetailCDInstallerExe"), manifest.GetSetting(L"Commandline"));
  if (launch != BesideInstallerLaunch::kNotPlainName && launch != BesideInstallerLaunch::kRefused) return;
  // Not run: the user learns that the setup is damaged, as for a download
  // whose file is corrupt.
  const std::wstring name = manifest.GetSetting(L"Name");
  ShowStopBox(WithProductName(GetString(kTextSetupCorrupt), name),
              WithProductName(GetString(kTextProductErrorCaption), name));
}

void CDownloadStubApp::ShowStopBox(const std::wstring& text, const std::wstring& caption) {
  ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONHAND);
}
