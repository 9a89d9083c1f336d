// The application object: start-up, single instance and shutdown, and the
// status interfaces through which the worker threads reach the current main
// window (one window message per call). One process-wide instance exists
// before the entry point runs.
//
// Shared between threads: the main thread runs the start-up, the run flow and
// the windows; the installer workflow, the downloader jobs and the install
// handler library call IStatusUpdate and IDisplay on their own threads. The
// main window, the flags and the language table are safe to reach from any
// of them.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloadmanager/statusupdate.h"
#include "installer/display.h"
#include "installer/installerjob.h"
#include "installer/runkey.h"
#include "ui/apphost.h"
#include "ui/appmodule.h"

class LanguageManifest;
class ProductManifest;
struct ProgressControls;

class CDownloadStubApp : public ui::CAppModule, public IStatusUpdate, public IDisplay, public ui::IAppHost {
 public:
  CDownloadStubApp();
  ~CDownloadStubApp() override;

  // Paths, GUI resources and the single-instance check. 0 on success,
  // E_FAIL when start-up fails or another instance runs.
  HRESULT Init(HINSTANCE instance, int showCommand);
  // The run flow: loads the product manifest, reports the start, checks the
  // Windows version and runs the online or the retail path on this thread
  // until its dialog ends. Returns the process exit code: 1 after a run, -1
  // when Windows is too old, 0 when the manifest cannot be loaded.
  int Run(const wchar_t* commandLine, int showCommand);
  // Stops the installer jobs and the other workers and releases what Init
  // took; runs also after a failed Init.
  void Term();

  // True when this is the only instance; otherwise shows the first
  // instance's window.
  bool CheckSingleInstance();

  const std::wstring& exePath() const { return exePath_; }
  const std::wstring& exeFolder() const { return exeFolder_; }
  HWND mainWindow() const { return mainWindow_; }

  // --- IStatusUpdate: posted when it only informs, sent when it asks ---
  int32_t QueryInterface(const void* iid, void** object) override { return 0; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 0; }
  void SetProgressRange(uint32_t control, uint32_t maximum) override;
  void StepProgress(uint32_t control, uint32_t step) override;
  void ResetProgress(uint32_t control) override;
  void SetStatusText(uint32_t control, const wchar_t* text) override;
  void ShowError(int32_t stringId) override;
  bool AskRetry(int32_t error) override;
  HWND GetWindow() override { return mainWindow_; }
  void FinishInstall(int32_t code) override;
  void SetProgressBytes(uint32_t control, uint64_t total, uint64_t done) override;
  int32_t CopyString(int32_t id, wchar_t* buffer, uint32_t capacity) override;

  // --- IDisplay ---
  int32_t ShowMessage(const wchar_t* title, const wchar_t* text, int32_t kind, int32_t* result) override;
  int32_t Reserved(int32_t, int32_t, int32_t, int32_t, int32_t) override { return 0; }

  // --- ui::IAppHost: what the dialogs ask of the application ---
  // The user's text for language string `id` (empty when there is none),
  // line breaks already in place. The table is read on first use, in the
  // language set before.
  std::wstring GetString(int32_t id) override;
  // 1 while downloading, 0 while paused. Setting it pauses or resumes the
  // jobs and tells the window (tray state, tray animation, pause button).
  bool IsRunning() override { return running_; }
  void SetRunning(bool running) override;
  bool IsInTray() override { return inTray_; }
  void SetInTray(bool inTray) override { inTray_ = inTray; }
  // The window every status report reaches; marked so that a second
  // instance finds it.
  void SetMainWindow(HWND window) override;
  // Starts the workflow for `manifest` (nothing without one), reporting to
  // `controls`, whose logon-entry field is pointed at this application's.
  // The application keeps its share of the controls until the job is
  // stopped. True, also without a manifest; false only when the job could
  // not be made (logged).
  bool StartInstallerJob(ProductManifest* manifest, std::shared_ptr<ProgressControls> controls) override;
  // Cancels every job: its downloads pause and it starts nothing more.
  void CancelJobs() override;
  void KeepLogonRestart() override { keepLogonRestart_ = true; }
  // A status ping for the manifest the run works with (none without one).
  // Throws Basalt::BaseException when it cannot be prepared.
  void SendPing(const std::wstring& state) override;

  // The mapped language id ("MAPPEDLANGID"); before the first GetString.
  void SetLanguageId(const std::wstring& languageId);
  // The product the run works with (SendPing's); outlives the run's windows.
  void SetManifest(ProductManifest* manifest) { manifest_ = manifest; }
  // What the next jobs and pings work with; tests give their own manager,
  // pings and pause count. Before StartInstallerJob.
  void SetInstallerJobEnvironment(const InstallerJobEnvironment& environment) { jobEnvironment_ = environment; }

  // Copies the running program to the desktop and registers the copy to
  // start minimised at the next logon, under `productName`.
  void RegisterLogonRestart(const std::wstring& productName);
  // The option that tells the product installer which logon entry to
  // remove, or empty when this process wrote none.
  std::wstring GetRunKeyRemovalCommandLineOption();
  RunKey& runKey() { return runKey_; }
  // The controls of the job started last (shared with the main dialog).
  ProgressControls* progressControls() const { return jobControls_.empty() ? nullptr : jobControls_.back().get(); }

 private:
  // The paths of the run flow, on the main thread with the thread's loop.
  void RunOnline(ProductManifest& manifest, ui::CMessageLoop& loop);
  void RunRetail(ProductManifest& manifest, ui::CMessageLoop& loop);
  // Creates the main dialog, shows or hides it, runs the loop until it ends
  // and destroys it. False when the window could not be created.
  bool RunMainDialog(ProductManifest& manifest, ui::CMessageLoop& loop);
  // Starts the installer on the retail disc; a refused one is reported.
  void LaunchRetailInstaller(const ProductManifest& manifest);
  // An error box without owner.
  void ShowStopBox(const std::wstring& text, const std::wstring& caption);

  // One message to the main window; a posted payload that cannot be
  // delivered is freed here.
  void Post(uint32_t message, uintptr_t wParam, intptr_t lParam);
  intptr_t Send(uint32_t message, uintptr_t wParam, intptr_t lParam);

  std::atomic<HWND> mainWindow_{nullptr};
  std::atomic<bool> running_{true};
  std::atomic<bool> inTray_{false};
  // Set when the session ends: a cancel then leaves the logon entry.
  std::atomic<bool> keepLogonRestart_{false};
  std::wstring exePath_;
  std::wstring exeFolder_;
  std::mutex languageLock_;  // guards languageTable_ and languageId_
  std::unique_ptr<LanguageManifest> languageTable_;
  std::wstring languageId_;
  RunKey runKey_;
  ProductManifest* manifest_ = nullptr;
  // The run's product, loaded by Run and kept until Term: the installer
  // jobs read it until they are stopped.
  std::unique_ptr<ProductManifest> runManifest_;
  bool showDialogs_ = true;  // false when started minimised
  InstallerJobEnvironment jobEnvironment_;
  // The controls each started job reports to, in start order: a job may
  // read them until it is stopped, after its dialog has gone. Released
  // after the jobs (declared before them).
  std::vector<std::shared_ptr<ProgressControls>> jobControls_;
  InstallerJobList installerJobs_;  // the window thread's; stopped by Term
};

// Marks a top-level window as this program's main window, so a second
// instance can find it whatever its caption says.
extern const wchar_t* const kMainWindowProperty;
HWND FindMainWindowOfOtherInstance();

// The single-instance mutex, shared by every user's instance.
extern const char* const kSingleInstanceMutexName;

CDownloadStubApp& GetApp();

// "-min" anywhere in the command line (case-sensitive substring) starts
// minimised; nothing else on the command line is read.
int ShowCommandFor(const wchar_t* commandLine, int showCommand);

// The whole entry point after InitTraceLog: returns the process exit code.
int DownloadStubMain(HINSTANCE instance, const wchar_t* commandLine, int showCommand);
