// The stamped program downloading its installer over HTTPS from nginx
// (tests/realservers), whose test CA the Wine prefix trusts. A valid
// certificate installs as over HTTP; every refused identity (expired,
// another host's, self-signed, a redirect down to plain HTTP) ends in one
// error box that names the server and says not to go on: never the network
// dialog's "check your connection", and nothing is started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "foundation/strings.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/e2e/tracelog_win.h"
#include "tests/support/realservers_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;
using States = std::vector<std::string>;

constexpr int kNetworkMessageId = 5001;  // the network error dialog's message
constexpr int kServerIdentityText = 171;

struct SecureCase {
  const char* name;
  const wchar_t* certificateCase;  // the nginx port the installer is fetched from
  bool installs;
};

class SecureDownload : public testing::TestWithParam<SecureCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testutil::TlsServer::Get().ready()) << "nginx is not running: run this exe through ctest";
  }
  std::wstring Installed() const { return product_.destPath() + testinstaller::kFileName; }
  StubProduct product_;
};

TEST_P(SecureDownload, InstallsOrRefusesTheServerClearly) {
  const std::wstring served = testartifacts::Path(testinstaller::kFileName);
  const std::wstring path = product_.Serve(served, testinstaller::kFileName);
  product_.manifest().installerUrl = testutil::TlsServer::Get().url(GetParam().certificateCase, path);
  testutil::TempFolder logs;
  const TraceLogFile log(logs.file(L"trace.txt"));
  ASSERT_TRUE(log.ok());
  const std::wstring problem = product_.Stamp();
  ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(product_.Start());

  if (GetParam().installs) {
    EXPECT_EQ(product_.WaitForExit(), 1);
    EXPECT_EQ(StubProduct::AwaitInstallerRecord(Installed()).size(), 1u) << "the installer ran once";
    EXPECT_TRUE(testutil::ReadFileBytes(Installed()) == testutil::ReadFileBytes(served))
        << "the installer is the one served, byte for byte";
    EXPECT_EQ(product_.PingStates(3), (States{"0", "1", "3"}));
    return;
  }

  bool networkDialog = false;
  HWND box = product_.WaitForWindow([&] {
    for (HWND window : product_.Dialogs()) {
      if (::IsWindowVisible(window) && ::GetDlgItem(window, kNetworkMessageId)) networkDialog = true;
    }
    return product_.MessageBox();
  });
  ASSERT_TRUE(box) << "no error box was shown";
  // Not a measure of speed: the figure for the record of what users meet.
  std::printf("[ figure ] %s: error box after %lld ms\n", GetParam().name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_FALSE(networkDialog) << "a refused certificate is no network trouble";
  const std::string trace = log.Text();
  const size_t refusals = LinesHolding(trace, L"was refused");
  std::printf("[ figure ] %s: %u request(s) refused\n", GetParam().name, static_cast<unsigned>(refusals));
  EXPECT_GE(refusals, 1u) << "the trace log keeps the refusal";
  EXPECT_LE(refusals, 2u) << "a refused identity is tried at most once more";
  EXPECT_TRUE(Holds(trace, L"certificate failure flags")) << "the trace log keeps the failure flags";
  EXPECT_EQ(WindowText(box), product_.String(140, {product_.name()}));
  EXPECT_EQ(PlainLineBreaks(ControlText(box, kMessageBoxTextId)),
            product_.String(kServerIdentityText, {L"localhost"}))
      << "the box names the server and says not to go on";
  EXPECT_FALSE(::GetDlgItem(box, IDRETRY)) << "trying again cannot make the certificate good";
  PressButton(box, IDOK);
  EXPECT_EQ(product_.WaitForExit(), 1);
  EXPECT_FALSE(testutil::FileExists(Installed())) << "nothing of a refused server is kept as the installer";
  EXPECT_TRUE(StubProduct::InstallerRecord(Installed()).empty()) << "nothing was started";
  EXPECT_EQ(product_.PingStates(2), (States{"0", "1"}));
}

INSTANTIATE_TEST_SUITE_P(
    Https, SecureDownload,
    testing::Values(SecureCase{"Valid", L"valid", true}, SecureCase{"Expired", L"expired", false},
                    SecureCase{"WrongHost", L"wronghost", false}, SecureCase{"SelfSigned", L"selfsigned", false},
                    SecureCase{"DowngradeToHttp", L"downgrade", false}),
    [](const testing::TestParamInfo<SecureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
