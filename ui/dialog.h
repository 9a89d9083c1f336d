// Dialogs from resource templates: modeless (Create, then the thread's
// message loop) or modal (DoModal). The derived class answers messages in
// ProcessWindowMessage, usually one switch over the messages it handles.
#pragma once
#include "ui/appmodule.h"
#include "ui/window.h"

namespace ui {

// The parts of WM_COMMAND.
struct Command {
  int id;
  int code;
  HWND control;
  static Command From(WPARAM wParam, LPARAM lParam) {
    return {LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam)};
  }
};

class CDialogBase : public CWindow {
 public:
  explicit CDialogBase(int templateId) : templateId_(templateId) {}
  virtual ~CDialogBase();
  CDialogBase(const CDialogBase&) = delete;
  CDialogBase& operator=(const CDialogBase&) = delete;

  // Modeless: creates the window (not shown unless the template says so).
  HWND Create(HWND parent = nullptr, LPARAM initParam = 0);
  bool DestroyWindow();
  // Modal: runs the dialog's own loop until EndDialog; -1 when the dialog
  // cannot be created.
  INT_PTR DoModal(HWND owner = nullptr, LPARAM initParam = 0);
  bool EndDialog(INT_PTR result) const { return ::EndDialog(hwnd_, result) != FALSE; }
  int templateId() const { return templateId_; }

  // Every dialog of this program carries this property, so tests and a
  // second instance can find it by its template id.
  static constexpr const wchar_t* kTemplateProperty = L"Norvik.DownloadStub.Dialog";

 protected:
  // True when handled; `result` is the message's answer (for WM_INITDIALOG:
  // TRUE to let the system set the focus).
  virtual bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
  // After the window's last message.
  virtual void OnFinalMessage(HWND window) {}
  LPARAM initParam() const { return initParam_; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  int templateId_;
  LPARAM initParam_ = 0;
};

template <typename T>
class CDialogImpl : public CDialogBase {
 public:
  CDialogImpl() : CDialogBase(T::IDD) {}
};

// The filter every dialog of this program uses: dialog navigation, with
// Enter also passed to the focused control and a right-button release also
// to the dialog itself.
bool PreTranslateDialogMessage(HWND dialog, MSG* msg);

// Finds a visible dialog of this thread by template id (null if none).
HWND FindDialog(int templateId);

}  // namespace ui
