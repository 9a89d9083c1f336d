// The stamped program on a network whose one way out is squid
// (tests/realservers): its installer is at http://127.0.0.1:1/..., where
// nothing listens, and only squid passes such requests on to the test
// server. The user's own proxy is set in the Wine prefix's registry. The
// download engine goes direct first (it leaves the browser's settings to
// whole requests), fails, and the network error dialog offers the user's
// proxy; switched on, it is used. A proxy that is down brings the dialog
// back and Retry goes through once it is up; a proxy that wants Basic
// credentials brings it back too, and the typed ones get through while the
// password reaches no log, ping or file.
//
// The pings and the update query (whole requests) apply the browser's proxy
// to each request with WINHTTP_OPTION_PROXY, which Wine's WinHTTP accepts
// and ignores (a "fixme" for option 3 on a request handle): under Wine they
// go direct, so these tests follow only the download itself.
//
// Plain http only to an authenticating proxy: Wine's WinHTTP neither sends
// proxy credentials with a CONNECT tunnel nor reports the proxy's 407 to it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/e2e/tracelog_win.h"
#include "tests/support/realservers_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "ui/res/resource.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;
using testutil::ProxyServer;

constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The current user's proxy as the Internet settings keep it: the switch and
// the "host:port" value, and the connection settings WinHTTP reads.
class UsersProxy {
 public:
  explicit UsersProxy(const std::wstring& server) {
    const DWORD on = 1;
    ok_ = enable_.Set(REG_DWORD, &on, sizeof on) &&
          server_.Set(REG_SZ, server.c_str(), (server.size() + 1) * sizeof(wchar_t));
    // Version, change count, flags (direct | named proxy), then the proxy
    // and its bypass list, each a length and narrow characters, and an
    // empty automatic configuration address.
    const std::string narrow = WideToUtf8(server);
    std::vector<BYTE> blob;
    auto dword = [&](DWORD v) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    dword(0x46);
    dword(1);
    dword(0x3);
    dword(static_cast<DWORD>(narrow.size()));
    blob.insert(blob.end(), narrow.begin(), narrow.end());
    dword(0);
    dword(0);
    blob.resize(blob.size() + 32, 0);
    ok_ = ok_ && connections_.Set(REG_BINARY, blob.data(), blob.size());
  }
  bool ok() const { return ok_; }

 private:
  SavedValue enable_{HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable"};
  SavedValue server_{HKEY_CURRENT_USER, kInternetSettings, L"ProxyServer"};
  SavedValue connections_{HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings"};
  bool ok_ = false;
};

// Every file under `folder` (recursively) whose bytes hold `needle`.
std::vector<std::wstring> FilesHolding(const std::wstring& folder, const std::wstring& needle) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      for (const std::wstring& inner : FilesHolding(path, needle)) found.push_back(inner);
    } else {
      if (Holds(testutil::ReadFileBytes(path), needle)) found.push_back(path);
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return found;
}

// The network error dialog's controls.
constexpr int kNetworkMessageId = IDC_MESSAGE;

// The last lines of a log, for a failure's message.
std::string Tail(const std::string& text) { return text.size() > 6000 ? text.substr(text.size() - 6000) : text; }

// Milliseconds since `start`: a figure for the record, never asserted on.
long long Since(std::chrono::steady_clock::time_point start) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A server only the proxy reaches: port 1 on the loopback, where nothing
// listens, which squid passes on to the test server.
std::wstring BehindProxyUrl(const std::wstring& path) { return L"http://127.0.0.1:1" + path; }

class BehindAProxy : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProxyServer::Get().ready()) << "squid is not running: run this exe through ctest";
    served_ = testartifacts::Path(testinstaller::kFileName);
    path_ = product_.Serve(served_, testinstaller::kFileName);
    product_.manifest().installerUrl = BehindProxyUrl(path_);
  }
  // The proxy by its name: WinHTTP would take a proxy named as the origin
  // for the origin itself.
  static std::wstring Proxy(uint16_t port) { return L"localhost:" + std::to_wstring(port); }
  void StampAndStart() {
    const std::wstring problem = product_.Stamp();
    ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
    started_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(product_.Start());
  }
  // The network error dialog shown after `before` (null: any), or null.
  HWND AwaitNetworkErrorDialog(HWND before = nullptr) const {
    return product_.WaitForWindow([&] {
      for (HWND window : product_.Dialogs()) {
        if (window != before && ::IsWindowVisible(window) && ::GetDlgItem(window, kNetworkMessageId)) return window;
      }
      return static_cast<HWND>(nullptr);
    });
  }
  // The first dialog, for the direct try: it says to check the connection
  // and the proxy, and offers the user's registry proxy, switched off.
  HWND AwaitFirstDialogOffering(uint16_t port) {
    HWND dialog = AwaitNetworkErrorDialog();
    if (!dialog) return nullptr;
    Figure("direct try refused: the network error dialog");
    EXPECT_EQ(PlainLineBreaks(ControlText(dialog, kNetworkMessageId)), product_.String(168, {product_.name()}));
    EXPECT_EQ(ControlText(dialog, IDC_PROXY_ADDRESS), L"localhost") << "the registry's proxy is offered";
    EXPECT_EQ(ControlText(dialog, IDC_PROXY_PORT), std::to_wstring(port));
    EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, IDC_USE_PROXY), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    return dialog;
  }
  // The user switches the offered proxy on, types `fields` and retries.
  static void UseProxyAndRetry(HWND dialog, const std::vector<std::pair<int, std::wstring>>& fields = {}) {
    ::SendMessageW(::GetDlgItem(dialog, IDC_USE_PROXY), BM_SETCHECK, BST_CHECKED, 0);
    ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_USE_PROXY, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDC_USE_PROXY)));
    for (const auto& field : fields) {
      ::SendMessageW(::GetDlgItem(dialog, field.first), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(field.second.c_str()));
      ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(field.first, EN_UPDATE),
                     reinterpret_cast<LPARAM>(::GetDlgItem(dialog, field.first)));
    }
    ASSERT_TRUE(::IsWindowEnabled(::GetDlgItem(dialog, IDC_RETRY))) << "Retry is offered";
    PressButton(dialog, IDC_RETRY);
  }
  // The installer came, ran once and is the one served, through squid.
  void ExpectInstalledThroughSquid() {
    EXPECT_EQ(product_.WaitForExit(), 1);
    const std::wstring installed = product_.destPath() + testinstaller::kFileName;
    EXPECT_EQ(StubProduct::AwaitInstallerRecord(installed).size(), 1u) << "the installer ran once";
    EXPECT_TRUE(testutil::ReadFileBytes(installed) == testutil::ReadFileBytes(served_))
        << "the installer is the one served, byte for byte";
    EXPECT_TRUE(ProxyAnswered("/200 ") || ProxyAnswered("/206 ")) << "the installer came through squid";
    Figure("installed");
  }
  // squid's log lines for the installer's path.
  std::vector<std::string> ProxyLines() const {
    std::vector<std::string> lines;
    const std::string log = ProxyServer::Get().accessLog();
    const std::string path = WideToUtf8(path_);
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find(path) != std::string::npos) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }
  bool ProxyAnswered(const std::string& status) const {
    for (const std::string& line : ProxyLines()) {
      if (line.find(status) != std::string::npos) return true;
    }
    return false;
  }
  void Figure(const char* what) const { std::printf("[ figure ] %s after %lld ms\n", what, Since(started_)); }

  StubProduct product_;
  std::wstring served_;
  std::wstring path_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(BehindAProxy, TheUsersProxyInTheRegistryIsOfferedAndUsed) {
  const uint16_t port = ProxyServer::Get().openPort();
  const UsersProxy proxy(Proxy(port));
  ASSERT_TRUE(proxy.ok());
  StampAndStart();
  HWND dialog = AwaitFirstDialogOffering(port);
  ASSERT_TRUE(dialog) << "no network error dialog was shown";
  EXPECT_TRUE(ProxyLines().empty()) << "the direct try did not go through squid";
  UseProxyAndRetry(dialog);
  ExpectInstalledThroughSquid();
}

TEST_F(BehindAProxy, AProxyThatIsDownIsAskedAboutAndRetryGoesThroughOnceItIsUp) {
  const uint16_t port = ProxyServer::Get().gatePort();
  const UsersProxy proxy(Proxy(port));
  ASSERT_TRUE(proxy.ok());
  StampAndStart();
  HWND first = AwaitFirstDialogOffering(port);
  ASSERT_TRUE(first) << "no network error dialog was shown";
  UseProxyAndRetry(first);

  HWND dialog = AwaitNetworkErrorDialog(first);
  ASSERT_TRUE(dialog) << "no network error dialog was shown for the proxy that is down";
  Figure("proxy down: the network error dialog again");
  EXPECT_EQ(PlainLineBreaks(ControlText(dialog, kNetworkMessageId)), product_.String(168, {product_.name()}));
  EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, IDC_USE_PROXY), BM_GETCHECK, 0, 0), BST_CHECKED)
      << "the proxy the user switched on stays on";
  EXPECT_TRUE(ProxyLines().empty()) << "nothing reached squid while it was down";

  ASSERT_TRUE(ProxyServer::Get().OpenGate());
  ASSERT_TRUE(::IsWindowEnabled(::GetDlgItem(dialog, IDC_RETRY))) << "Retry is offered";
  PressButton(dialog, IDC_RETRY);
  ExpectInstalledThroughSquid();
}

TEST_F(BehindAProxy, CredentialsAreAskedForAndThePasswordIsKeptSecret) {
  const ProxyServer& squid = ProxyServer::Get();
  const UsersProxy proxy(Proxy(squid.authPort()));
  ASSERT_TRUE(proxy.ok());
  testutil::TempFolder logs;
  const TraceLogFile log(logs.file(L"trace.txt"));
  ASSERT_TRUE(log.ok());
  StampAndStart();
  HWND first = AwaitFirstDialogOffering(squid.authPort());
  ASSERT_TRUE(first) << "no network error dialog was shown; the trace log ends:\n" << Tail(log.Text());
  UseProxyAndRetry(first);

  HWND dialog = AwaitNetworkErrorDialog(first);
  ASSERT_TRUE(dialog) << "no network error dialog was shown for the proxy that wants credentials";
  Figure("proxy wants credentials: the network error dialog again");
  EXPECT_TRUE(ProxyAnswered("/407 ")) << "squid asked for credentials";
  EXPECT_FALSE(ProxyAnswered("/200 "));
  UseProxyAndRetry(dialog, {{IDC_PROXY_USER, squid.user()}, {IDC_PROXY_PASSWORD, squid.password()}});
  ExpectInstalledThroughSquid();

  // The password: in no line of the trace log (which did record the run),
  // no ping, and no file the program left.
  const std::string trace = log.Text();
  EXPECT_TRUE(Holds(trace, L"SetProxyData")) << "the trace log recorded the run";
  EXPECT_FALSE(Holds(trace, squid.password())) << "the password is in the trace log";
  for (const testutil::LoggedPing& ping : product_.Pings(3)) {
    for (const auto& param : ping.params) {
      EXPECT_EQ(param.second.find(WideToUtf8(squid.password())), std::string::npos) << "the password is in a ping";
    }
  }
  for (const std::wstring& folder : {product_.destPath(), product_.exeFolder(), logs.path()}) {
    std::wstring trimmed = folder;
    if (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    EXPECT_TRUE(FilesHolding(trimmed, squid.password()).empty()) << "the password is in a file under " << WideToUtf8(folder);
  }
}

}  // namespace
}  // namespace e2e
