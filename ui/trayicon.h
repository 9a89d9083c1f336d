// The notification-area icon of the main dialog: added with a tooltip,
// animated while the download runs, a left click restores the dialog and a
// right click opens the tray menu. A mix-in: the dialog passes its messages
// to ProcessTrayMessage and supplies the icons, menu texts and item states.
#pragma once
#include <string>
#include <vector>

#include "foundation/handle.h"
#include "foundation/sync_win.h"
#include "ui/geometry.h"
#include "ui/window.h"

#include <shellapi.h>

namespace ui {

class IAppHost;

// The shell's notification-icon call; tests record the calls instead.
class IShellNotify {
 public:
  virtual ~IShellNotify() = default;
  virtual bool Notify(DWORD message, NOTIFYICONDATAW& data) = 0;
};

// The real shell.
IShellNotify& SystemShellNotify();

// The lock of the base guards the animation (timer, frame index, frames),
// so a worker thread could drive it too; everything else runs on the
// dialog's thread.
class TrayIconImpl : public Basalt::CriticalSection {
 public:
  static constexpr UINT_PTR kAnimationTimer = 1;
  static constexpr UINT kAnimationIntervalMs = 110;
  // A failed add (no notification area yet, as at an early logon start) is
  // tried again this often, this many times, before the window is shown.
  static constexpr UINT_PTR kAddRetryTimer = 3;
  static constexpr UINT kAddRetryIntervalMs = 2000;
  static constexpr int kAddRetries = 15;

  explicit TrayIconImpl(IShellNotify& shell = SystemShellNotify());
  ~TrayIconImpl() override;

  // The window whose icon this is (the dialog, once created).
  void SetTrayWindow(HWND window) { window_ = window; }
  HWND trayWindow() const { return window_; }

  bool AddIcon(const std::wstring& tooltip, HICON icon, UINT id);
  bool RemoveIcon();
  bool isAdded() const { return added_; }
  // Adds still to be tried after a failed add (0 when none is pending).
  int addRetriesLeft() const { return addRetriesLeft_; }
  // The message the shell broadcasts when the taskbar is (re)created.
  UINT taskbarCreatedMessage() const { return taskbarCreatedMessage_; }
  // Frames are not owned: the dialog destroys its icons.
  void AddAnimationFrame(HICON icon);
  void SetDefaultCommand(UINT command) { defaultCommand_ = command; }
  UINT callbackMessage() const { return callbackMessage_; }
  size_t frameIndex() const { return frameIndex_; }

  // The callback message, the animation and add-retry timers and the
  // taskbar's re-creation; false for anything else.
  bool ProcessTrayMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  virtual void OnMenuPrepare(HMENU menu) {}
  virtual void ShowNormal(HWND window);
  virtual void RestoreFromTray(HWND window);
  virtual void MinimizeToTray(HWND window);
  virtual void Minimize(HWND window);
  virtual void ToggleMaximize(HWND window);
  virtual void StartAnimation();
  virtual void NextFrame();
  virtual void StopAnimation();
  // Changes the icon and/or the tooltip (null leaves it); the tooltip is cut
  // to what the shell holds.
  virtual bool ModifyIcon(HICON icon, const wchar_t* tooltip);
  // Every add has failed: no icon will lead back to the window. Shows a
  // hidden window (without taking the focus).
  virtual void OnIconUnavailable(HWND window);

 protected:
  // Every timer of the icon goes through these, so a test can see the period
  // asked for and deliver the ticks itself rather than wait for them.
  virtual void SetTrayTimer(UINT_PTR id, UINT intervalMs);
  virtual void KillTrayTimer(UINT_PTR id);

 private:
  void OnNotify(UINT mouseMessage);
  // Adds the icon with the record as it stands (the latest icon and tooltip).
  bool AddToShell();
  void RetryAdd();
  void StartAddRetries();
  void StopAddRetries();
  UINT MenuDefaultCommand(HMENU popup) const;

  IShellNotify& shell_;
  HWND window_ = nullptr;
  NOTIFYICONDATAW data_{};
  UINT defaultCommand_ = 0;
  bool added_ = false;
  // AddIcon was called and RemoveIcon not yet: the icon should exist.
  bool wanted_ = false;
  int addRetriesLeft_ = 0;
  size_t frameIndex_ = 0;
  UINT animationIntervalMs_ = kAnimationIntervalMs;
  bool hasFrames_ = false;
  std::vector<HICON> frames_;
  UINT callbackMessage_;
  UINT taskbarCreatedMessage_;
};

// The icons of the main dialog's notification-area icon, owned.
struct TrayIconSet {
  Basalt::ScopedIcon active;
  Basalt::ScopedIcon paused;
  std::vector<Basalt::ScopedIcon> frames;
};

// Loads the icons for this system: on the 9x platform 16x16 icons 227/238
// and frames 218-227; elsewhere 237 and 239 at the large-icon size and
// frames 228-237 at the small-icon size.
TrayIconSet LoadTrayIconSet(bool win9x);

// Loads an icon resource of this program at a size (owned by the caller).
HICON LoadIconResource(int id, int size);

// The main dialog's menu preparation: item texts from the language strings;
// Resume grey while running, Pause grey while paused, Restore grey unless
// the dialog is in the notification area.
void PrepareTrayMenu(HMENU menu, IAppHost& host);

// The taskbar and notification-area rectangles for the caption animation,
// with the fall-backs for a shell without those windows.
bool GetTrayRect(Rect& taskbar, Rect& notificationArea);

}  // namespace ui
