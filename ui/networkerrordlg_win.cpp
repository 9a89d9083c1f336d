/*
 * Implements the network-error dialog. Setup fills the texts, the message and the four proxy edits
 * from the fields passed in, limits their lengths, and subclasses the port edit with PortEdit.
 * Each edit change revalidates the on-screen values through FieldsOnScreen and CanRetry and
 * enables or disables Retry. Only an accepted Retry copies the screen into fields_, while the
 * check box updates fields_.useProxy at once, so Exit returns the passed-in values with the
 * current check state. Password copies are wiped when replaced, after validation and at
 * destruction.
 */
#include "ui/networkerrordlg.h"

#include "foundation/trace.h"
#include "ui/apphost.h"
#include "ui/dialogtexts_win.h"
#include "ui/guires.h"

namespace ui {

// The port field: digits only, also for text pasted into it (the edit
// control's own number style lets a paste through).
class CNetworkErrorDlg::PortEdit : public CSubclassedWindow {
 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    // Control characters below the space, such as backspace, still reach the edit; any other
    // non-digit beeps and is dropped.
    if (message == WM_CHAR && wParam >= L' ' && (wParam < L'0' || wParam > L'9')) {
      ::MessageBeep(MB_OK);
      result = 0;
      return true;
    }
    if (message == WM_PASTE) {
      // The paste is handled here in place of the edit's own, inserting only the clipboard's
      // digits over the selection.
      CEditCtrl(hwnd_).ReplaceSelection(DigitsOnly(ClipboardText()));
      result = 0;
      return true;
    }
    return false;
  }

 private:
  std::wstring ClipboardText() const {
    std::wstring text;
    // The result is empty when the clipboard cannot be opened or holds no Unicode text.
    if (!::OpenClipboard(hwnd_)) return text;
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
        text = chars;
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
    return text;
  }
};

CNetworkErrorDlg::CNetworkErrorDlg(IAppHost& host, std::wstring message, std::wstring title, const ProxyFields& fields)
    : host_(host), message_(std::move(message)), title_(std::move(title)), fields_(fields),
      portEdit_(new PortEdit()) {}

// The stored password is wiped when the dialog goes.
CNetworkErrorDlg::~CNetworkErrorDlg() { WipeText(fields_.password); }

INT_PTR CNetworkErrorDlg::Run(HWND owner) {
  Trace(TRACE_DEBUG, L"CNetworkErrorDlg::Run");
  const INT_PTR result = DoModal(owner);
  Trace(TRACE_DEBUG, L"CNetworkErrorDlg::Run - End %d", static_cast<int>(result));
  return result;
}

bool CNetworkErrorDlg::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      result = TRUE;
      return true;
    case WM_COMMAND:
      OnCommand(Command::From(wParam, lParam));
      result = 0;
      return true;
    case WM_CLOSE:
      // The close box counts as Exit.
      Close(kExit);
      result = 0;
      return true;
    default:
      return false;
  }
}

void CNetworkErrorDlg::OnInitDialog() {
  CentreOnWorkArea();
  const GUIRes& resources = GetGUIRes();
  ApplyDialogTexts(hwnd_, NetworkErrorDialogTexts(), host_, DialogValues(), resources);
  SetWindowText(title_);
  const CWindow message = GetDlgItem(IDC_MESSAGE);
  message.SetFont(resources.textFont());
  message.SetWindowText(message_);
  CCheckBoxCtrl(GetDlgItem(IDC_USE_PROXY)).SetChecked(fields_.useProxy);

  struct Field {
    int id;
    const std::wstring& value;
    size_t maxChars;
  };
  const Field edits[] = {{IDC_PROXY_ADDRESS, fields_.address, kProxyFieldMaxChars},
                         {IDC_PROXY_PORT, fields_.port, kPortMaxChars},
                         {IDC_PROXY_USER, fields_.userName, kProxyFieldMaxChars},
                         {IDC_PROXY_PASSWORD, fields_.password, kProxyFieldMaxChars}};
  for (const Field& field : edits) {
    const CEditCtrl edit(GetDlgItem(field.id));
    edit.SetFont(resources.textFont());
    edit.LimitText(field.maxChars);
    // The port edit gets only the digits of the value passed in.
    edit.SetWindowText(field.id == IDC_PROXY_PORT ? DigitsOnly(field.value) : field.value);
  }
  // Subclassed after the initial text is set; the filter acts only on typing and pasting.
  portEdit_->SubclassWindow(GetDlgItem(IDC_PROXY_PORT));
  CStaticCtrl(GetDlgItem(IDC_ERROR_ICON)).SetIcon(::LoadIconW(nullptr, IDI_ERROR));
  // Sets the edits' enabled state and Retry from the initial fields.
  EnableProxyFields();
}

void CNetworkErrorDlg::OnCommand(const Command& command) {
  switch (command.id) {
    case IDC_USE_PROXY:
      if (command.code == BN_CLICKED) {
        // fields_.useProxy follows the check box at once, which is why Exit keeps its state.
        fields_.useProxy = CCheckBoxCtrl(GetDlgItem(IDC_USE_PROXY)).IsChecked();
        EnableProxyFields();
      }
      break;
    case IDC_PROXY_ADDRESS:
    case IDC_PROXY_PORT:
    case IDC_PROXY_USER:
    case IDC_PROXY_PASSWORD:
      // Each edit change revalidates, so Retry is enabled exactly while the on-screen values pass.
      if (command.code == EN_UPDATE) ValidateProxyFields();
      break;
    case IDC_RETRY:
    case IDOK:  // Enter
      // Enter reaches here even while Retry is disabled.
      if (!ValidateProxyFields()) break;
      ReadProxyFields();
      Close(kRetry);
      break;
    case IDC_EXIT:
    case IDCANCEL:  // Escape
      Close(kExit);
      break;
    default:
      break;
  }
}

void CNetworkErrorDlg::EnableProxyFields() {
  for (int id : {IDC_PROXY_ADDRESS, IDC_PROXY_PORT, IDC_PROXY_USER, IDC_PROXY_PASSWORD}) {
    GetDlgItem(id).EnableWindow(fields_.useProxy);
  }
  ValidateProxyFields();
}

bool CNetworkErrorDlg::ValidateProxyFields() {
  ProxyFields onScreen = FieldsOnScreen();
  const bool canRetry = CanRetry(onScreen);
  // The temporary copy's password is wiped once the check is done.
  WipeText(onScreen.password);
  GetDlgItem(IDC_RETRY).EnableWindow(canRetry);
  return canRetry;
}

ProxyFields CNetworkErrorDlg::FieldsOnScreen() const {
  ProxyFields fields;
  fields.useProxy = fields_.useProxy;
  fields.address = GetDlgItem(IDC_PROXY_ADDRESS).GetWindowText(kProxyFieldMaxChars);
  fields.port = GetDlgItem(IDC_PROXY_PORT).GetWindowText(kPortMaxChars);
  fields.userName = GetDlgItem(IDC_PROXY_USER).GetWindowText(kProxyFieldMaxChars);
  fields.password = GetDlgItem(IDC_PROXY_PASSWORD).GetWindowText(kProxyFieldMaxChars);
  return fields;
}

void CNetworkErrorDlg::ReadProxyFields() {
  // The old password is wiped before the new values replace it.
  WipeText(fields_.password);
  fields_ = FieldsOnScreen();
}

void CNetworkErrorDlg::Close(INT_PTR result) {
  // Hidden before EndDialog, so the window disappears at once.
  ShowWindow(SW_HIDE);
  EndDialog(result);
}

}  // namespace ui
