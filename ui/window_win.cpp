/*
 * Implements the wrappers' out-of-line members: window text with an optional length cap,
 * rectangles and style edits, centring on the nearest monitor's work area, progress bar messages
 * with a remembered state, and subclassing. A subclassed window finds its object through a window
 * property, and the original procedure is restored either on request or when WM_NCDESTROY arrives.
 */
#include "ui/window.h"

#include <commctrl.h>

#include <vector>

#include "ui/appmodule.h"

#ifndef PBM_SETSTATE
// Defined here only when the included headers lack it.
#define PBM_SETSTATE (WM_USER + 16)
#endif

namespace ui {

namespace {

// The object behind a subclassed window; a property survives every other
// use of the window's user data.
constexpr wchar_t kSubclassProperty[] = L"Norvik.DownloadStub.Subclass";
// Holds the progress state's value; an absent property reads as 0, which no State uses.
constexpr wchar_t kProgressStateProperty[] = L"Norvik.DownloadStub.ProgressState";

Rect FromRECT(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

std::wstring CWindow::GetWindowText(size_t maxChars) const {
  // For 2000 characters with maxChars 1024 the buffer has 1025 slots and GetWindowTextW copies
  // 1024 plus the terminator; a failed or empty copy gives an empty string.
  size_t length = static_cast<size_t>(::GetWindowTextLengthW(hwnd_));
  if (maxChars && length > maxChars) length = maxChars;
  std::vector<wchar_t> buffer(length + 1, L'\0');
  const int copied = ::GetWindowTextW(hwnd_, buffer.data(), static_cast<int>(buffer.size()));
  return std::wstring(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
}

Rect CWindow::ClientRect() const {
  RECT r{};
  ::GetClientRect(hwnd_, &r);
  return FromRECT(r);
}

Rect CWindow::WindowRect() const {
  RECT r{};
  ::GetWindowRect(hwnd_, &r);
  return FromRECT(r);
}

void CWindow::ModifyStyle(DWORD remove, DWORD add) const {
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd_, GWL_STYLE);
  ::SetWindowLongPtrW(hwnd_, GWL_STYLE, (style & ~static_cast<LONG_PTR>(remove)) | static_cast<LONG_PTR>(add));
}

void CWindow::ModifyStyleEx(DWORD remove, DWORD add) const {
  // Unlike ModifyStyle, the extended style is followed by SWP_FRAMECHANGED so the system
  // recomputes the frame.
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
  ::SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, (style & ~static_cast<LONG_PTR>(remove)) | static_cast<LONG_PTR>(add));
  ::SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

void CWindow::CentreOnWorkArea() const {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  Rect area;
  // When the monitor's information cannot be read, the work area from SystemParametersInfoW is
  // used instead.
  if (::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &monitor)) {
    area = FromRECT(monitor.rcWork);
  } else {
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    area = FromRECT(work);
  }
  const Rect placed = CentreInside(WindowRect(), area);
  ::SetWindowPos(hwnd_, nullptr, placed.left, placed.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CProgressBarCtrl::SetRange(int minimum, int maximum) const { SendMessage(PBM_SETRANGE32, minimum, maximum); }
void CProgressBarCtrl::SetStep(int step) const { SendMessage(PBM_SETSTEP, step); }
void CProgressBarCtrl::StepIt() const { SendMessage(PBM_STEPIT); }
void CProgressBarCtrl::SetPos(int position) const { SendMessage(PBM_SETPOS, position); }
int CProgressBarCtrl::GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }

// The state is also stored as a property, so GetState can answer where the control keeps none.
void CProgressBarCtrl::SetState(State state) const {
  SendMessage(PBM_SETSTATE, static_cast<WPARAM>(state));
  ::SetPropW(hwnd_, kProgressStateProperty, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(state)));
}

CProgressBarCtrl::State CProgressBarCtrl::GetState() const {
  const auto stored = reinterpret_cast<INT_PTR>(::GetPropW(hwnd_, kProgressStateProperty));
  // No property reads as 0, reported as Normal; State starts at 1, so a stored value is never 0.
  return stored ? static_cast<State>(stored) : State::Normal;
}

CSubclassedWindow::~CSubclassedWindow() { UnsubclassWindow(); }

bool CSubclassedWindow::SubclassWindow(HWND window) {
  // Refused when this object already subclasses a window, for a null window, or when any object's
  // property is already on the window.
  if (original_ || !window || ::GetPropW(window, kSubclassProperty)) return false;
  // The property is set before the procedure is swapped, so WindowProc finds this object from the
  // first message it gets.
  if (!::SetPropW(window, kSubclassProperty, this)) return false;
  original_ = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CSubclassedWindow::WindowProc)));
  // SetWindowLongPtrW returned 0, so the property is removed again and nothing is taken over.
  if (!original_) {
    ::RemovePropW(window, kSubclassProperty);
    return false;
  }
  hwnd_ = window;
  return true;
}

HWND CSubclassedWindow::UnsubclassWindow() {
  if (!original_) return nullptr;
  HWND window = hwnd_;
  // For a window already gone only this object's state is reset.
  if (::IsWindow(window)) {
    ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    ::RemovePropW(window, kSubclassProperty);
  }
  original_ = nullptr;
  hwnd_ = nullptr;
  return window;
}

LRESULT CSubclassedWindow::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::CallWindowProcW(original_, hwnd_, message, wParam, lParam);
}

// Every message of every subclassed window arrives here and finds its object through the window's
// property.
LRESULT CALLBACK CSubclassedWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<CSubclassedWindow*>(::GetPropW(window, kSubclassProperty));
  // Without the property, as after the procedure was given back, the default procedure answers.
  if (!self) return ::DefWindowProcW(window, message, wParam, lParam);
  LRESULT result = 0;
  // WM_NCDESTROY is never offered to ProcessWindowMessage; it always reaches the original
  // procedure.
  if (message != WM_NCDESTROY && self->ProcessWindowMessage(message, wParam, lParam, result)) return result;
  // Read before UnsubclassWindow clears original_.
  const WNDPROC original = self->original_;
  if (message == WM_NCDESTROY) {
    // The original procedure is restored first so it handles the final message as its own;
    // OnFinalMessage runs last, when the object no longer holds the window.
    self->UnsubclassWindow();
    result = ::CallWindowProcW(original, window, message, wParam, lParam);
    self->OnFinalMessage(window);
    return result;
  }
  return ::CallWindowProcW(original, window, message, wParam, lParam);
}

HINSTANCE ResourceInstance() {
  const CAppModule* module = CAppModule::Current();
  // A module's resource instance is used when it has one; otherwise the executable's module.
  if (module && module->GetResourceInstance()) return module->GetResourceInstance();
  return ::GetModuleHandleW(nullptr);
}

}  // namespace ui
