/*
 * Shows the application's notification-area icon through an IShellNotify, keeping one
 * NOTIFYICONDATAW record, data_, that AddIcon fills and later calls edit in place. Re-adds after a
 * refusal or a restarted taskbar therefore reuse the last icon and tooltip. A refused add starts a
 * two-timer scheme: a retry timer tries again on each tick until the shell accepts or the tries
 * run out, and then the hidden window is shown. ProcessTrayMessage routes the icon's callback
 * message, the animation and retry timers and the TaskbarCreated broadcast, so the owning window
 * must pass its messages to it. Also loads the icon sets, localises the tray menu and finds the
 * tray's rectangle for the minimize and restore animations.
 */
#include "ui/trayicon.h"

#include "foundation/trace.h"
#include "ui/apphost.h"
#include "ui/progressline.h"
#include "ui/res/resource.h"

namespace ui {

namespace {

class ShellNotify : public IShellNotify {
 public:
  // Shell_NotifyIconW returns a BOOL; any nonzero value counts as success.
  bool Notify(DWORD message, NOTIFYICONDATAW& data) override { return ::Shell_NotifyIconW(message, &data) != FALSE; }
};

// The record up to the 128-character tooltip: every shell since Windows 2000
// takes this size, where the full record of newer headers is refused by older
// shells.
constexpr DWORD kNotifyDataSize = NOTIFYICONDATAW_V2_SIZE;

// lstrcpynW stops at the szTip capacity and always writes a terminator.
void CopyTooltip(NOTIFYICONDATAW& data, const std::wstring& text) {
  const std::wstring tip = TooltipText(text);
  lstrcpynW(data.szTip, tip.c_str(), ARRAYSIZE(data.szTip));
}

RECT ToRECT(const Rect& r) { return {r.left, r.top, r.right, r.bottom}; }
Rect FromRECT(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

IShellNotify& SystemShellNotify() {
  static ShellNotify shell;
  return shell;
}

TrayIconImpl::TrayIconImpl(IShellNotify& shell)
    : shell_(shell),
      callbackMessage_(::RegisterWindowMessageW(L"WM_LT_TRAYICON")),
      taskbarCreatedMessage_(::RegisterWindowMessageW(L"TaskbarCreated")) {
  // cbSize is set once here; every later request reuses the same record.
  data_.cbSize = kNotifyDataSize;
}

// Also stops any pending retries, since RemoveIcon always calls StopAddRetries.
TrayIconImpl::~TrayIconImpl() { RemoveIcon(); }

bool TrayIconImpl::AddIcon(const std::wstring& tooltip, HICON icon, UINT id) {
  // Copies window_ into the record, so the window must be given before AddIcon.
  data_.hWnd = window_;
  data_.uID = id;
  data_.hIcon = icon;
  data_.uCallbackMessage = callbackMessage_;
  data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  CopyTooltip(data_, tooltip);
  // Set before the attempt, so a TaskbarCreated broadcast re-adds the icon even if this add is
  // refused.
  wanted_ = true;
  // Any earlier retry round is ended, so a new one starts with the full count.
  StopAddRetries();
  if (AddToShell()) return true;
  Trace(TRACE_WARN, L"TrayIconImpl::AddIcon - the notification area refused the icon; trying again");
  StartAddRetries();
  return false;
}

bool TrayIconImpl::AddToShell() {
  // ModifyIcon and RemoveIcon leave narrower flags in the record; an add needs all three.
  data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  added_ = shell_.Notify(NIM_ADD, data_);
  return added_;
}

void TrayIconImpl::StartAddRetries() {
  addRetriesLeft_ = kAddRetries;
  SetTrayTimer(kAddRetryTimer, kAddRetryIntervalMs);
}

void TrayIconImpl::SetTrayTimer(UINT_PTR id, UINT intervalMs) {
  if (window_) ::SetTimer(window_, id, intervalMs, nullptr);
}

void TrayIconImpl::KillTrayTimer(UINT_PTR id) {
  if (window_) ::KillTimer(window_, id);
}

void TrayIconImpl::StopAddRetries() {
  KillTrayTimer(kAddRetryTimer);
  addRetriesLeft_ = 0;
}

void TrayIconImpl::RetryAdd() {
  // Ticks that arrive after the retries ended are ignored.
  if (addRetriesLeft_ <= 0) return;
  --addRetriesLeft_;
  if (AddToShell()) {
    StopAddRetries();
    return;
  }
  // Tries are left: the next timer tick makes the next attempt.
  if (addRetriesLeft_ > 0) return;
  StopAddRetries();
  Trace(TRACE_WARN, L"TrayIconImpl::RetryAdd - no notification area; the window stays on the screen");
  OnIconUnavailable(window_);
}

void TrayIconImpl::OnIconUnavailable(HWND window) {
  // Shown only if hidden, and SW_SHOWNOACTIVATE does not take focus from the user.
  if (window && !::IsWindowVisible(window)) ::ShowWindow(window, SW_SHOWNOACTIVATE);
}

bool TrayIconImpl::RemoveIcon() {
  // Cleared first, so a later TaskbarCreated broadcast does not bring the icon back.
  wanted_ = false;
  StopAddRetries();
  if (!added_) return false;
  // NIM_DELETE needs only the window and id already in the record.
  data_.uFlags = 0;
  const bool removed = shell_.Notify(NIM_DELETE, data_);
  // Cleared even if the shell refused, so a second call never sends another delete.
  added_ = false;
  return removed;
}

void TrayIconImpl::AddAnimationFrame(HICON icon) {
  // The frame list and its flag are changed only under the object's lock, which the animation
  // methods also take.
  Basalt::SyncObject guard(*this);
  frames_.push_back(icon);
  hasFrames_ = true;
}

bool TrayIconImpl::ModifyIcon(HICON icon, const wchar_t* tooltip) {
  // NIF_MESSAGE is always kept; icon and tip are flagged only when given, so a null argument
  // leaves that part unchanged in the shell.
  data_.uFlags = NIF_MESSAGE;
  if (icon) {
    data_.hIcon = icon;
    data_.uFlags |= NIF_ICON;
  }
  if (tooltip) {
    CopyTooltip(data_, tooltip);
    data_.uFlags |= NIF_TIP;
  }
  return shell_.Notify(NIM_MODIFY, data_);
}

void TrayIconImpl::StartAnimation() {
  Basalt::SyncObject guard(*this);
  if (hasFrames_) SetTrayTimer(kAnimationTimer, animationIntervalMs_);
}

void TrayIconImpl::NextFrame() {
  Basalt::SyncObject guard(*this);
  if (frames_.empty()) return;
  ModifyIcon(frames_[frameIndex_], nullptr);
  // With 10 frames, index 9 shows the tenth frame and wraps the index to 0.
  frameIndex_ = (frameIndex_ + 1) % frames_.size();
}

void TrayIconImpl::StopAnimation() {
  Basalt::SyncObject guard(*this);
  if (!hasFrames_) return;
  KillTrayTimer(kAnimationTimer);
  ModifyIcon(frames_.back(), nullptr);
}

void TrayIconImpl::ShowNormal(HWND window) { ::ShowWindow(window, SW_SHOWNORMAL); }

void TrayIconImpl::RestoreFromTray(HWND window) {
  Rect taskbar;
  Rect area;
  RECT windowRect{};
  // The animation is drawn only when both rectangles are found; the window is shown either way.
  if (GetTrayRect(taskbar, area) && ::GetWindowRect(window, &windowRect)) {
    const RECT from = ToRECT(area);
    ::DrawAnimatedRects(window, IDANI_CAPTION, &from, &windowRect);
  }
  ShowNormal(window);
}

void TrayIconImpl::MinimizeToTray(HWND window) {
  // The rectangle is read before hiding, since the animation starts from the window's last place.
  RECT windowRect{};
  ::GetWindowRect(window, &windowRect);
  ::ShowWindow(window, SW_HIDE);
  Rect taskbar;
  Rect area;
  if (GetTrayRect(taskbar, area)) {
    const RECT to = ToRECT(area);
    ::DrawAnimatedRects(window, IDANI_CAPTION, &windowRect, &to);
  }
}

// Posted, so this returns before the window is minimized.
void TrayIconImpl::Minimize(HWND window) { ::PostMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0); }

void TrayIconImpl::ToggleMaximize(HWND window) {
  ::PostMessageW(window, WM_SYSCOMMAND, ::IsZoomed(window) ? SC_RESTORE : SC_MAXIMIZE, 0);
}

bool TrayIconImpl::ProcessTrayMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (message == callbackMessage_) {
    // Callbacks for another id are consumed without action.
    if (wParam == data_.uID) OnNotify(static_cast<UINT>(lParam));
    result = 0;
    return true;
  }
  if (message == WM_TIMER && wParam == kAnimationTimer) {
    NextFrame();
    result = 0;
    return true;
  }
  if (message == WM_TIMER && wParam == kAddRetryTimer) {
    RetryAdd();
    result = 0;
    return true;
  }
  if (message == taskbarCreatedMessage_) {
    // The shell (re)started and knows no icon of ours: add it again, with
    // the icon and tooltip it had.
    if (wanted_) {
      StopAddRetries();
      if (!AddToShell()) StartAddRetries();
    }
    result = 0;
    return true;
  }
  return false;
}

UINT TrayIconImpl::MenuDefaultCommand(HMENU popup) const {
  // A zero default command means none was set; then the popup's first item is used.
  if (defaultCommand_) return defaultCommand_;
  return ::GetMenuItemID(popup, 0);
}

void TrayIconImpl::OnNotify(UINT mouseMessage) {
  if (mouseMessage != WM_LBUTTONUP && mouseMessage != WM_LBUTTONDBLCLK && mouseMessage != WM_RBUTTONUP) return;
  // Loaded on each click, so menu changes from an earlier click never carry over.
  Basalt::ScopedMenu menu(::LoadMenuW(ResourceInstance(), MAKEINTRESOURCEW(IDR_TRAY_MENU)));
  HMENU popup = menu ? ::GetSubMenu(menu.get(), 0) : nullptr;
  if (!popup) return;
  // TrackPopupMenu without TPM_RETURNCMD posts the chosen WM_COMMAND to window_; left clicks send
  // the default command directly.
  if (mouseMessage == WM_RBUTTONUP) {
    OnMenuPrepare(popup);
    POINT cursor{};
    ::GetCursorPos(&cursor);
    ::SetForegroundWindow(window_);
    ::SetMenuDefaultItem(popup, MenuDefaultCommand(popup), FALSE);
    ::TrackPopupMenu(popup, TPM_LEFTBUTTON, cursor.x, cursor.y, 0, window_, nullptr);
    // Lets the menu close when the user clicks elsewhere.
    ::PostMessageW(window_, WM_NULL, 0, 0);
  } else {
    ::SetForegroundWindow(window_);
    ::SendMessageW(window_, WM_COMMAND, MenuDefaultCommand(popup), 0);
  }
}

HICON LoadIconResource(int id, int size) {
  return static_cast<HICON>(::LoadImageW(ResourceInstance(), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, 0));
}

TrayIconSet LoadTrayIconSet(bool win9x) {
  TrayIconSet icons;
  // Frames use the small size and the active and paused icons the large one, except on 9x where
  // both are 16.
  const int small = win9x ? 16 : ::GetSystemMetrics(SM_CXSMICON);
  const int large = win9x ? 16 : ::GetSystemMetrics(SM_CXICON);
  icons.active.reset(LoadIconResource(win9x ? IDI_TRAY_ACTIVE_9X : IDI_TRAY_ACTIVE, large));
  icons.paused.reset(LoadIconResource(win9x ? IDI_TRAY_PAUSED_9X : IDI_TRAY_PAUSED, large));
  const int first = win9x ? IDI_TRAY_FRAME_9X_FIRST : IDI_TRAY_FRAME_FIRST;
  for (int i = 0; i < IDI_TRAY_FRAME_COUNT; ++i) icons.frames.emplace_back(LoadIconResource(first + i, small));
  return icons;
}

void PrepareTrayMenu(HMENU menu, IAppHost& host) {
  struct Item {
    UINT command;
    int32_t stringId;
  };
  static const Item items[] = {
      {ID_TRAY_PAUSE, 130}, {ID_TRAY_RESUME, 131}, {ID_TRAY_RESTORE, 133}, {ID_TRAY_EXIT, 149}};
  for (const Item& item : items) {
    const std::wstring text = host.GetString(item.stringId);
    ::ModifyMenuW(menu, item.command, MF_BYCOMMAND | MF_STRING, item.command, text.c_str());
  }
  const bool running = host.IsRunning();
  ::EnableMenuItem(menu, running ? ID_TRAY_RESUME : ID_TRAY_PAUSE, MF_BYCOMMAND | MF_GRAYED);
  if (!host.IsInTray()) ::EnableMenuItem(menu, ID_TRAY_RESTORE, MF_BYCOMMAND | MF_GRAYED);
}

// Tries, in order: the taskbar and its notification-area child, the shell's taskbar position, the
// taskbar's corner, and then a 150 by 30 corner of the work area. Every path returns true.
bool GetTrayRect(Rect& taskbar, Rect& notificationArea) {
  HWND bar = ::FindWindowW(L"Shell_TrayWnd", nullptr);
  RECT r{};
  if (bar && ::GetWindowRect(bar, &r)) {
    taskbar = FromRECT(r);
    HWND tray = ::FindWindowExW(bar, nullptr, L"TrayNotifyWnd", nullptr);
    if (tray && ::GetWindowRect(tray, &r)) {
      notificationArea = FromRECT(r);
      return true;
    }
  }
  APPBARDATA appBar{};
  appBar.cbSize = sizeof(appBar);
  if (::SHAppBarMessage(ABM_GETTASKBARPOS, &appBar)) {
    taskbar = FromRECT(appBar.rc);
    notificationArea = TrayAreaFromTaskbar(static_cast<TaskbarEdge>(appBar.uEdge), taskbar);
    return true;
  }
  if (bar) {
    // A taskbar without a notification-area child: its bottom right corner.
    notificationArea = TrayAreaInCorner(taskbar);
    return true;
  }
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
  taskbar = FromRECT(r);
  Rect work = taskbar;
  // For a work area of 0,0,1920,1040 this gives 1770,1010 to 1920,1040.
  work.left = work.right - 150;
  work.top = work.bottom - 30;
  notificationArea = work;
  return true;
}

}  // namespace ui
