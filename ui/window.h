// Thin typed wrappers over window handles: a window, the controls the
// dialogs use, and a window whose procedure this program takes over
// (subclassing). A wrapper never owns its window: dialogs and the system
// destroy windows, wrappers only talk to them.
#pragma once
#include <string>

#include "foundation/win.h"
#include "ui/geometry.h"

namespace ui {

class CWindow {
 public:
  CWindow(HWND window = nullptr) : hwnd_(window) {}  // NOLINT: a wrapper converts freely
  HWND hwnd() const { return hwnd_; }
  operator HWND() const { return hwnd_; }  // NOLINT
  bool IsWindow() const { return hwnd_ && ::IsWindow(hwnd_); }

  CWindow GetDlgItem(int id) const { return CWindow(::GetDlgItem(hwnd_, id)); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(hwnd_); }

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageW(hwnd_, message, wParam, lParam);
  }
  bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::PostMessageW(hwnd_, message, wParam, lParam) != FALSE;
  }

  void SetWindowText(const std::wstring& text) const { ::SetWindowTextW(hwnd_, text.c_str()); }
  // At most `maxChars` characters (the whole text when 0).
  std::wstring GetWindowText(size_t maxChars = 0) const;

  void SetFont(HFONT font, bool redraw = true) const {
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), redraw ? TRUE : FALSE);
  }
  HFONT GetFont() const { return reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)); }

  void EnableWindow(bool enable) const { ::EnableWindow(hwnd_, enable ? TRUE : FALSE); }
  bool IsWindowEnabled() const { return ::IsWindowEnabled(hwnd_) != FALSE; }
  void ShowWindow(int command) const { ::ShowWindow(hwnd_, command); }
  bool IsWindowVisible() const { return ::IsWindowVisible(hwnd_) != FALSE; }
  void Redraw() const { ::RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE); }

  Rect ClientRect() const;
  Rect WindowRect() const;
  // Style bits: removes `remove`, then adds `add`.
  void ModifyStyle(DWORD remove, DWORD add) const;
  void ModifyStyleEx(DWORD remove, DWORD add) const;

  // Centres the window on the work area of the monitor nearest to it, kept
  // inside that work area.
  void CentreOnWorkArea() const;

 protected:
  HWND hwnd_;
};

class CStaticCtrl : public CWindow {
 public:
  using CWindow::CWindow;
  void SetIcon(HICON icon) const { SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(icon)); }
};

class CButtonCtrl : public CWindow {
 public:
  using CWindow::CWindow;
  // As a user's click: the parent receives the command.
  void Click() const { SendMessage(BM_CLICK); }
};

class CCheckBoxCtrl : public CButtonCtrl {
 public:
  using CButtonCtrl::CButtonCtrl;
  bool IsChecked() const { return SendMessage(BM_GETCHECK) == BST_CHECKED; }
  void SetChecked(bool checked) const { SendMessage(BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED); }
};

class CEditCtrl : public CWindow {
 public:
  using CWindow::CWindow;
  void LimitText(size_t maxChars) const { SendMessage(EM_LIMITTEXT, maxChars); }
  void ReplaceSelection(const std::wstring& text) const {
    SendMessage(EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
  }
};

class CProgressBarCtrl : public CWindow {
 public:
  // The bar's colour state (visual styles): normal, error (red), paused (yellow).
  enum class State { Normal = 1, Error = 2, Paused = 3 };

  using CWindow::CWindow;
  void SetRange(int minimum, int maximum) const;
  void SetStep(int step) const;
  void StepIt() const;
  void SetPos(int position) const;
  int GetPos() const;
  void SetState(State state) const;
  // What SetState last set; without visual styles the control keeps no
  // state, so the wrapper remembers it in a window property.
  State GetState() const;
};

// A window whose procedure this object takes over. Messages go to
// ProcessWindowMessage first; what it leaves goes to the original procedure.
class CSubclassedWindow : public CWindow {
 public:
  CSubclassedWindow() = default;
  virtual ~CSubclassedWindow();
  CSubclassedWindow(const CSubclassedWindow&) = delete;
  CSubclassedWindow& operator=(const CSubclassedWindow&) = delete;

  bool SubclassWindow(HWND window);
  // Gives the window its own procedure back (also done when it is destroyed).
  HWND UnsubclassWindow();
  bool IsSubclassed() const { return original_ != nullptr; }

 protected:
  // True when handled, with the answer in `result`.
  virtual bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
  // Called after the last message (WM_NCDESTROY) of the window.
  virtual void OnFinalMessage(HWND window) {}
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) const;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  WNDPROC original_ = nullptr;
};

// The instance whose resources the windows use (the exe's).
HINSTANCE ResourceInstance();

}  // namespace ui
