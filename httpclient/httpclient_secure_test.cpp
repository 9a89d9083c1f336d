// The client over HTTPS against nginx (tests/realservers) with certificates
// made at test time: the test CA is in the Wine prefix's machine Root store,
// so only the valid leaf is trusted. Every refused identity must come back as
// its own error, recorded in the job at once and logged with WinHTTP's error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file_win.h"
#include "foundation/rwlock.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"
#include "httpclient/httprules.h"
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
using testutil::TlsServer;
using testutil::Unique;

const ProxySettings::Data kDirect;

using httpclienttest::Job;

class SecureClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TlsServer::Get().ready())
        << "nginx is not running: run this exe through ctest, which starts tests/realservers/realservers.py "
           "and sets DS_TLS_SERVER_DIR.";
  }
};

TEST_F(SecureClientTest, ValidCertificateServesSizeRangesAndWholeRequests) {
  const uint64_t total = 3 * 1024 * 1024 + 17;
  const std::wstring path = Unique(L"/gen/" + std::to_wstring(total) + L"/secure.bin");
  const std::wstring url = TlsServer::Get().url(L"valid", path);
  Job job(url, total);
  HttpClient client;
  client.SetUrl(url);
  int64_t size = 0;
  ASSERT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 0);
  EXPECT_EQ(size, static_cast<int64_t>(total));

  // A range across a MiB boundary, in two requests on the one connection.
  std::string data;
  uint64_t start = 1024 * 1024 - 5, remaining = 2 * 1024 * 1024;
  const HttpClient::RangeSink sink = [&](const uint8_t* piece, uint32_t n) -> int64_t {
    data.append(reinterpret_cast<const char*>(piece), n);
    return n;
  };
  ASSERT_EQ(client.GetRange(0, start, remaining, sink, kDirect, job.file), 0);
  EXPECT_EQ(remaining, 0u);
  ASSERT_EQ(data.size(), 2u * 1024 * 1024);
  EXPECT_EQ(FirstWrongByte(data, 1024 * 1024 - 5), -1);
  EXPECT_EQ(job.error(), DM_ERR_OK);

  HttpClient whole;
  whole.SetUrl(TlsServer::Get().url(L"valid", Unique(L"/gen/300/whole.txt")));
  EXPECT_EQ(whole.Get(), 0);
  HttpClient ping;
  ping.SetUrl(TlsServer::Get().url(L"valid", Unique(L"/ping/secure")));
  EXPECT_EQ(ping.Ping(), 0);
}

// Every way the server's identity fails, for every kind of request: the
// request ends with a server-identity result, the engine's requests record
// DM_ERR_SERVER_IDENTITY in the job (which stops its other transfers), and
// the trace log keeps WinHTTP's error and the failure flags.
TEST_F(SecureClientTest, RefusedIdentityIsItsOwnErrorForEveryRequest) {
  const std::vector<std::wstring> cases = {L"expired", L"wronghost", L"selfsigned", L"downgrade"};
  enum Request { kSize, kHead, kRange, kWhole, kGet, kPing };
  for (const std::wstring& certificateCase : cases) {
    for (Request request : {kSize, kHead, kRange, kWhole, kGet, kPing}) {
      SCOPED_TRACE(testing::Message() << "case " << std::string(certificateCase.begin(), certificateCase.end())
                                      << ", request " << request);
      const std::wstring url = TlsServer::Get().url(certificateCase, Unique(L"/gen/5000/refused.bin"));
      Job job(url, 5000);
      HttpClient client;
      client.SetUrl(url);
      testutil::TraceCapture trace;
      int64_t size = 0;
      uint64_t start = 0, remaining = 5000;
      int32_t result = 0;
      switch (request) {
        case kSize: result = client.GetSizeFromRange(kDirect, job.file, size); break;
        case kHead: result = client.GetSize(kDirect, job.file, size); break;
        case kRange:
          result = client.GetRange(0, start, remaining, [](const uint8_t*, uint32_t n) -> int64_t { return n; },
                                   kDirect, job.file);
          break;
        case kWhole: {
          // A whole-file request writes into a storage file.
          wchar_t folder[MAX_PATH];
          ::GetTempPathW(MAX_PATH, folder);
          const std::wstring path = std::wstring(folder) + L"refused-" + std::to_wstring(::GetTickCount()) + L".bak";
          Basalt::CFile storage;
          ASSERT_TRUE(storage.Open(path, Basalt::kFileReadWrite | Basalt::kFileCreate));
          job.file->State = FileStatus::GetWhole;
          result = client.GetToFile(storage, kDirect, job.file);
          EXPECT_EQ(storage.Length(), 0) << "nothing of a refused server is stored";
          storage.Close();
          ::DeleteFileW(path.c_str());
          break;
        }
        case kGet: result = client.Get(); break;
        case kPing: result = client.Ping(); break;
      }
      EXPECT_TRUE(HttpRules::IsServerIdentityFailure(result)) << std::hex << result;
      EXPECT_EQ(HttpClient::TranslateError(result), DM_ERR_SERVER_IDENTITY);
      if (request != kGet && request != kPing) {
        EXPECT_EQ(job.error(), DM_ERR_SERVER_IDENTITY);
        EXPECT_TRUE(HttpClient::CheckIsFinished(job.file)) << "the job's other transfers go on";
      }
      EXPECT_TRUE(trace.Any(L"the server's identity for " + url + L" was refused"));
      EXPECT_TRUE(trace.Any(L"certificate failure flags"));
    }
  }
}

}  // namespace
