// What the dialogs need from the application. The application object
// implements it; tests give the dialogs their own. Called on the thread that
// owns the windows.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/win.h"

class ProductManifest;
struct ProgressControls;

namespace ui {

class IAppHost {
 public:
  virtual ~IAppHost() = default;
  // The user's text for a language string id (empty when there is none),
  // with "#br#" already turned into line breaks.
  virtual std::wstring GetString(int32_t id) = 0;
  // The installation runs (not paused).
  virtual bool IsRunning() = 0;
  // Pauses (false) or resumes (true) the installer jobs and posts the main
  // window what the new state shows: the tray state, the tray animation and
  // the pause button's text.
  virtual void SetRunning(bool running) = 0;
  // The main window lives in the notification area.
  virtual bool IsInTray() = 0;
  virtual void SetInTray(bool inTray) = 0;
  // The window that worker reports reach (the last dialog to open).
  virtual void SetMainWindow(HWND window) = 0;

  // Starts the download-and-install workflow for `manifest`, reporting to
  // the main dialog's `controls`. The application keeps its share of the
  // controls for as long as the workflow may read them: the job can outlive
  // the dialog until the application stops it. True when the job started.
  virtual bool StartInstallerJob(ProductManifest* manifest, std::shared_ptr<ProgressControls> controls) = 0;
  // Tells every installer job to stop; returns without waiting for them
  // (they may be waiting for the window to answer a question).
  virtual void CancelJobs() = 0;
  // The session ends (logoff or shutdown): the logon entry stays, whatever
  // the jobs end with, so that the next logon resumes the download. Before
  // CancelJobs.
  virtual void KeepLogonRestart() = 0;
  // Reports a stage of the workflow to the statistics server ("4": the user
  // took a newer release). May throw Basalt::BaseException.
  virtual void SendPing(const std::wstring& state) = 0;
};

}  // namespace ui
