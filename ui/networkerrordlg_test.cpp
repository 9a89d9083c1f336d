/*
 * Tests CNetworkErrorDlg by running it modally while a script acts on the live dialog. The tests
 * cover the opening texts and disabled proxy fields, and how Retry enables as fields are filled.
 * They also cover the digit-only port for typing and pasting, the hidden password, what
 * GetProxyFields returns after Exit, the close box and Enter, and the field length limit. GUI
 * resources are created once for the suite; each test builds a fresh dialog in Run and keeps it in
 * dialog_, so its fields can be read after the run.
 */
#include "ui/networkerrordlg.h"

#include <gtest/gtest.h>

#include "ui/guires.h"
#include "ui/uitest_win.h"
#include "ui/window.h"

namespace ui {
namespace {

using testing::RunModalWithScript;
using testing::TestHost;
using testing::TypeText;

class NetworkErrorDlgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GetGUIRes().Create(L"0409"); }

  // Runs the dialog with `fields`, lets `script` act on it, returns the result.
  INT_PTR Run(const ProxyFields& fields, const std::function<void(HWND)>& script) {
    // Each Run replaces the previous dialog, so GetProxyFields always reads the latest run.
    dialog_.reset(new CNetworkErrorDlg(host_, L"A network error has occurred.", L"Error - Sample Setup", fields));
    // Every script below ends the dialog itself, by Retry, Exit or WM_CLOSE.
    return RunModalWithScript(
        IDD_NETWORK_ERROR, [this] { return dialog_->Run(nullptr); }, script);
  }

  static bool Enabled(HWND dialog, int id) { return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE; }
  static std::wstring Text(HWND dialog, int id) { return testing::ControlText(dialog, id); }
  static void Click(HWND dialog, int id) { CButtonCtrl(::GetDlgItem(dialog, id)).Click(); }

  TestHost host_;
  std::unique_ptr<CNetworkErrorDlg> dialog_;
};

TEST_F(NetworkErrorDlgTest, OpensWithTheTextsAndWithoutProxy) {
  ProxyFields fields;
  // A port without useProxy: the field shows it even though it stays disabled.
  fields.port = L"8080";
  const INT_PTR result = Run(fields, [](HWND dialog) {
    EXPECT_EQ(CWindow(dialog).GetWindowText(), L"Error - Sample Setup");
    EXPECT_EQ(Text(dialog, IDC_MESSAGE), L"A network error has occurred.");
    EXPECT_EQ(Text(dialog, IDC_RETRY), L"Retry");
    EXPECT_EQ(Text(dialog, IDC_EXIT), L"Exit");
    EXPECT_EQ(Text(dialog, IDC_PROXY_GROUP), L"Proxy Server");
    EXPECT_EQ(Text(dialog, IDC_USE_PROXY), L"Use a Proxy Server");
    EXPECT_EQ(Text(dialog, IDC_ADDRESS_LABEL), L"Address:");
    EXPECT_EQ(Text(dialog, IDC_PORT_LABEL), L"Port:");
    EXPECT_EQ(Text(dialog, IDC_USER_LABEL), L"Username:");
    EXPECT_EQ(Text(dialog, IDC_PASSWORD_LABEL), L"Password:");
    EXPECT_EQ(Text(dialog, IDC_PROXY_PORT), L"8080");
    EXPECT_EQ(CWindow(::GetDlgItem(dialog, IDC_RETRY)).GetFont(), GetGUIRes().textFont());
    EXPECT_NE(::SendDlgItemMessageW(dialog, IDC_ERROR_ICON, STM_GETICON, 0, 0), 0);
    for (int id : {IDC_PROXY_ADDRESS, IDC_PROXY_PORT, IDC_PROXY_USER, IDC_PROXY_PASSWORD}) {
      EXPECT_FALSE(Enabled(dialog, id)) << id;
    }
    // With the proxy off there is nothing to validate, so Retry is enabled.
    EXPECT_TRUE(Enabled(dialog, IDC_RETRY));
    Click(dialog, IDC_RETRY);
  });
  EXPECT_EQ(result, CNetworkErrorDlg::kRetry);
  EXPECT_FALSE(dialog_->GetProxyFields().useProxy);
}

TEST_F(NetworkErrorDlgTest, RetryFollowsTheFields) {
  const INT_PTR result = Run(ProxyFields(), [](HWND dialog) {
    // Turning the proxy on enables all four edits and makes Retry depend on them.
    Click(dialog, IDC_USE_PROXY);
    for (int id : {IDC_PROXY_ADDRESS, IDC_PROXY_PORT, IDC_PROXY_USER, IDC_PROXY_PASSWORD}) {
      EXPECT_TRUE(Enabled(dialog, id)) << id;
    }
    EXPECT_FALSE(Enabled(dialog, IDC_RETRY)) << "no address yet";
    TypeText(::GetDlgItem(dialog, IDC_PROXY_ADDRESS), L"proxy.local");
    EXPECT_FALSE(Enabled(dialog, IDC_RETRY)) << "no port yet";
    TypeText(::GetDlgItem(dialog, IDC_PROXY_PORT), L"3128");
    EXPECT_TRUE(Enabled(dialog, IDC_RETRY));
    // A password with no user name makes the fields invalid again until the user is typed.
    TypeText(::GetDlgItem(dialog, IDC_PROXY_PASSWORD), L"s3cret");
    EXPECT_FALSE(Enabled(dialog, IDC_RETRY)) << "a password needs a user name";
    TypeText(::GetDlgItem(dialog, IDC_PROXY_USER), L"me");
    EXPECT_TRUE(Enabled(dialog, IDC_RETRY));
    Click(dialog, IDC_RETRY);
  });
  EXPECT_EQ(result, CNetworkErrorDlg::kRetry);
  const ProxyFields fields = dialog_->GetProxyFields();
  EXPECT_TRUE(fields.useProxy);
  EXPECT_EQ(fields.address, L"proxy.local");
  EXPECT_EQ(fields.port, L"3128");
  EXPECT_EQ(fields.userName, L"me");
  EXPECT_EQ(fields.password, L"s3cret");
}

TEST_F(NetworkErrorDlgTest, PortTakesDigitsOnly) {
  Run(ProxyFields(), [](HWND dialog) {
    Click(dialog, IDC_USE_PROXY);
    HWND port = ::GetDlgItem(dialog, IDC_PROXY_PORT);
    // Letters, the hyphen and the space are refused while typing, leaving 8080.
    TypeText(port, L"8a0-8 0");
    EXPECT_EQ(CWindow(port).GetWindowText(), L"8080");
    // Pasted text is filtered too.
    ::SetWindowTextW(port, L"");
    if (::OpenClipboard(dialog)) {
      ::EmptyClipboard();
      // The pasted "12ab3" keeps only its digits, "123".
      const wchar_t text[] = L"12ab3";
      HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, sizeof(text));
      memcpy(::GlobalLock(memory), text, sizeof(text));
      ::GlobalUnlock(memory);
      ::SetClipboardData(CF_UNICODETEXT, memory);
      ::CloseClipboard();
      ::SendMessageW(port, WM_PASTE, 0, 0);
      EXPECT_EQ(CWindow(port).GetWindowText(), L"123");
    }
    Click(dialog, IDC_EXIT);
  });
}

TEST_F(NetworkErrorDlgTest, PasswordIsHidden) {
  // Proxy on, so the password edit is enabled and holds text.
  ProxyFields fields{L"proxy", L"me", L"s3cret", L"8080", true};
  Run(fields, [](HWND dialog) {
    HWND password = ::GetDlgItem(dialog, IDC_PROXY_PASSWORD);
    EXPECT_TRUE(::GetWindowLongPtrW(password, GWL_STYLE) & ES_PASSWORD);
    EXPECT_NE(::SendMessageW(password, EM_GETPASSWORDCHAR, 0, 0), 0);
    Click(dialog, IDC_EXIT);
  });
}

TEST_F(NetworkErrorDlgTest, ExitKeepsTheValuesPassedInButTheCheckBox) {
  ProxyFields fields{L"old.proxy", L"", L"", L"8080", false};
  const INT_PTR result = Run(fields, [](HWND dialog) {
    // The check box change reaches the result at once, while the typed address does not, because
    // Exit skips reading the edits.
    Click(dialog, IDC_USE_PROXY);
    ::SetWindowTextW(::GetDlgItem(dialog, IDC_PROXY_ADDRESS), L"new.proxy");
    Click(dialog, IDC_EXIT);
  });
  EXPECT_EQ(result, CNetworkErrorDlg::kExit);
  const ProxyFields after = dialog_->GetProxyFields();
  EXPECT_TRUE(after.useProxy);
  EXPECT_EQ(after.address, L"old.proxy");
  EXPECT_EQ(after.port, L"8080");
}

TEST_F(NetworkErrorDlgTest, CloseBoxAndEnter) {
  EXPECT_EQ(Run(ProxyFields(), [](HWND dialog) { ::SendMessageW(dialog, WM_CLOSE, 0, 0); }),
            CNetworkErrorDlg::kExit);
  // Enter while Retry is disabled does nothing; the dialog stays.
  const INT_PTR result = Run(ProxyFields(), [](HWND dialog) {
    Click(dialog, IDC_USE_PROXY);
    ::SendMessageW(dialog, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(::IsWindowVisible(dialog));
    Click(dialog, IDC_EXIT);
  });
  EXPECT_EQ(result, CNetworkErrorDlg::kExit);
}

TEST_F(NetworkErrorDlgTest, LongFieldsAreLimited) {
  // 100 characters, more than the address edit accepts; the typed text stops at
  // kProxyFieldMaxChars.
  const std::wstring longName(100, L'a');
  Run(ProxyFields(), [&longName](HWND dialog) {
    Click(dialog, IDC_USE_PROXY);
    TypeText(::GetDlgItem(dialog, IDC_PROXY_ADDRESS), longName);
    EXPECT_EQ(Text(dialog, IDC_PROXY_ADDRESS).size(), kProxyFieldMaxChars);
    Click(dialog, IDC_EXIT);
  });
}

}  // namespace
}  // namespace ui
