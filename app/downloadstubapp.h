// The application object: start-up, single instance and shutdown. One
// process-wide instance exists before the entry point runs.
#pragma once
#include <string>

#include "ui/appmodule.h"

class CDownloadStubApp : public ui::CAppModule {
 public:
  CDownloadStubApp() = default;

  // Paths, GUI resources and the single-instance check. 0 on success,
  // E_FAIL when start-up fails or another instance runs.
  HRESULT Init(HINSTANCE instance, int showCommand);
  // The run flow; returns the process exit code.
  int Run(const wchar_t* commandLine, int showCommand);
  // Stops the workers and releases what Init took; runs also after a failed Init.
  void Term();

  // True when this is the only instance; otherwise shows the first
  // instance's window.
  bool CheckSingleInstance();

  const std::wstring& exePath() const { return exePath_; }
  const std::wstring& exeFolder() const { return exeFolder_; }
  HWND mainWindow() const { return mainWindow_; }
  void setMainWindow(HWND window);

 private:
  HWND mainWindow_ = nullptr;
  long running_ = 1;
  long inTray_ = 0;
  std::wstring exePath_;
  std::wstring exeFolder_;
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
