// What the dialogs need from the application. The application object
// implements it; tests give the dialogs their own. Called on the thread that
// owns the windows.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/win.h"

namespace ui {

class IAppHost {
 public:
  virtual ~IAppHost() = default;
  // The user's text for a language string id (empty when there is none),
  // with "#br#" already turned into line breaks.
  virtual std::wstring GetString(int32_t id) = 0;
  // The installation runs (not paused).
  virtual bool IsRunning() = 0;
  // The main window lives in the notification area.
  virtual bool IsInTray() = 0;
  virtual void SetInTray(bool inTray) = 0;
  // The window that worker reports reach (the last dialog to open).
  virtual void SetMainWindow(HWND window) = 0;
};

}  // namespace ui
