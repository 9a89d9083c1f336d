/*
 * Connects resource-template dialogs to their C++ objects through one dialog procedure.
 * WM_INITDIALOG carries the object pointer, which is stored in DWLP_USER along with a template-id
 * window property. Later messages are routed through that pointer to ProcessWindowMessage, and
 * WM_NCDESTROY detaches the object and calls OnFinalMessage. FindDialog reads the property back to
 * find a visible dialog of the thread.
 */
#include "ui/dialog.h"

namespace ui {

CDialogBase::~CDialogBase() {
  if (!hwnd_ || !::IsWindow(hwnd_)) return;
  // The derived object is gone: the window's last messages must not reach it.
  ::SetWindowLongPtrW(hwnd_, DWLP_USER, 0);
  ::RemovePropW(hwnd_, kTemplateProperty);
  ::DestroyWindow(hwnd_);
}

HWND CDialogBase::Create(HWND parent, LPARAM initParam) {
  initParam_ = initParam;
  return ::CreateDialogParamW(ResourceInstance(), MAKEINTRESOURCEW(templateId_), parent, &CDialogBase::DialogProc,
                              reinterpret_cast<LPARAM>(this));
}

bool CDialogBase::DestroyWindow() {
  if (!hwnd_) return false;
  return ::DestroyWindow(hwnd_) != FALSE;
}

INT_PTR CDialogBase::DoModal(HWND owner, LPARAM initParam) {
  initParam_ = initParam;
  return ::DialogBoxParamW(ResourceInstance(), MAKEINTRESOURCEW(templateId_), owner, &CDialogBase::DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CDialogBase::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CDialogBase* self = nullptr;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CDialogBase*>(lParam);
    self->hwnd_ = window;
    ::SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    ::SetPropW(window, kTemplateProperty, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(self->templateId_)));
    // The derived class sees its own init parameter in WM_INITDIALOG, not the object pointer.
    lParam = self->initParam_;
  } else {
    self = reinterpret_cast<CDialogBase*>(::GetWindowLongPtrW(window, DWLP_USER));
  }
  // Messages before WM_INITDIALOG, and any after the destructor cleared the pointer, get default
  // dialog handling.
  if (!self) return FALSE;

  if (message == WM_NCDESTROY) {
    ::RemovePropW(window, kTemplateProperty);
    ::SetWindowLongPtrW(window, DWLP_USER, 0);
    self->hwnd_ = nullptr;
    self->OnFinalMessage(window);
    return FALSE;
  }

  LRESULT result = 0;
  if (!self->ProcessWindowMessage(message, wParam, lParam, result)) return FALSE;
  switch (message) {
    // These answer through the procedure's return value.
    case WM_INITDIALOG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORMSGBOX:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
      return static_cast<INT_PTR>(result);
    default:
      ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
      return TRUE;
  }
}

bool PreTranslateDialogMessage(HWND dialog, MSG* msg) {
  if (!dialog || !::IsDialogMessageW(dialog, msg)) return false;
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
    HWND focus = ::GetFocus();
    // IsDialogMessage treats Enter as a press of the default button, so the focused control is
    // also sent the key.
    if (focus) ::SendMessageW(focus, msg->message, msg->wParam, msg->lParam);
  } else if (msg->message == WM_RBUTTONUP) {
    ::SendMessageW(dialog, msg->message, msg->wParam, msg->lParam);
  }
  return true;
}

namespace {

struct FindRequest {
  int templateId;
  HWND found;
};

BOOL CALLBACK MatchDialog(HWND window, LPARAM param) {
  auto* request = reinterpret_cast<FindRequest*>(param);
  const auto id = reinterpret_cast<INT_PTR>(::GetPropW(window, CDialogBase::kTemplateProperty));
  if (id == request->templateId && ::IsWindowVisible(window)) {
    request->found = window;
    // FALSE stops the enumeration at the first visible match.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HWND FindDialog(int templateId) {
  FindRequest request{templateId, nullptr};
  ::EnumThreadWindows(::GetCurrentThreadId(), &MatchDialog, reinterpret_cast<LPARAM>(&request));
  return request.found;
}

}  // namespace ui
