// The engine's requests through squid (tests/realservers), a proxy server
// people run, to the plain test server and, by CONNECT, to nginx with TLS.
// squid's "open" port lets every request through; its "auth" port wants
// Basic credentials, and the password must never reach the trace log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/strings.h"
#include "httpclient/httpclient.h"
#include "httpclient/proxysettings.h"
#include "httpclient/testjob.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/realservers_win.h"
#include "tests/support/testserver_win.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::FirstWrongByte;
using testutil::ProxyServer;
using testutil::TestServer;
using testutil::TlsServer;
using testutil::Unique;

using httpclienttest::Job;

struct ProxyCase {
  const char* name;
  bool secure;        // https to nginx (CONNECT), else http to the test server
  bool authPort;      // squid's port that wants credentials
  int credentials;    // 0 none, 1 the right ones, 2 a wrong password
  int32_t expected;   // the size request's result
};

class ThroughSquid : public testing::TestWithParam<ProxyCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProxyServer::Get().ready()) << "squid is not running: run this exe through ctest";
    ASSERT_TRUE(TlsServer::Get().ready()) << "nginx is not running: run this exe through ctest";
  }
};

TEST_P(ThroughSquid, SizeAndRangeGoThroughOrAreRefusedWithoutLeakingThePassword) {
  const ProxyCase& c = GetParam();
  const uint64_t total = 1024 * 1024 + 3;
  const std::wstring path = Unique(L"/gen/" + std::to_wstring(total) + L"/proxied.bin");
  // The proxy is named differently from the address's host, or WinHTTP may
  // take the origin for the proxy and go there directly.
  const std::wstring url = c.secure ? TlsServer::Get().url(L"valid", path) : TestServer::Get().url(path);
  ProxySettings::Data proxy;
  proxy.useProxy = true;
  proxy.address = c.secure ? L"127.0.0.1" : L"localhost";
  proxy.port = std::to_wstring(c.authPort ? ProxyServer::Get().authPort() : ProxyServer::Get().openPort());
  const std::wstring password = c.credentials == 2 ? L"not-" + ProxyServer::Get().password() : ProxyServer::Get().password();
  if (c.credentials) {
    proxy.user = ProxyServer::Get().user();
    proxy.password = password;
  }

  Job job(url, total);
  HttpClient client;
  client.SetUrl(url);
  testutil::TraceCapture trace;
  int64_t size = 0;
  ASSERT_EQ(client.GetSizeFromRange(proxy, job.file, size), c.expected);
  if (c.expected == 0) {
    EXPECT_EQ(size, static_cast<int64_t>(total));
    std::string data;
    uint64_t start = 0, remaining = total;
    ASSERT_EQ(client.GetRange(0, start, remaining,
                              [&](const uint8_t* piece, uint32_t n) -> int64_t {
                                data.append(reinterpret_cast<const char*>(piece), n);
                                return n;
                              },
                              proxy, job.file),
              0);
    EXPECT_EQ(data.size(), total);
    EXPECT_EQ(FirstWrongByte(data), -1);
    // squid really carried it: its log has the request (or the tunnel).
    const std::string log = ProxyServer::Get().accessLog();
    if (c.secure) {
      EXPECT_THAT(log, testing::HasSubstr("CONNECT localhost:" + std::to_string(TlsServer::Get().port(L"valid"))));
    } else {
      EXPECT_THAT(log, testing::HasSubstr(Basalt::WideToUtf8(path.substr(0, path.find(L'?')))));
    }
  }
  if (c.credentials) {
    for (const std::wstring& line : trace.Lines()) {
      EXPECT_EQ(line.find(password), std::wstring::npos) << "the password is in the trace log";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Squid, ThroughSquid,
    testing::Values(ProxyCase{"HttpOpen", false, false, 0, 0}, ProxyCase{"HttpsOpen", true, false, 0, 0},
                    ProxyCase{"HttpNoCredentials", false, true, 0, 407},
                    ProxyCase{"HttpCredentials", false, true, 1, 0},
                    ProxyCase{"HttpWrongPassword", false, true, 2, 407}),
    // No HTTPS through the "auth" port: Wine's WinHTTP neither sends the
    // credentials with CONNECT nor reports the proxy's 407 to it (the request
    // fails as a secure-channel error), so the case shows Wine, not the client.
    [](const testing::TestParamInfo<ProxyCase>& info) { return info.param.name; });

}  // namespace
