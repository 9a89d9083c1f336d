// The client against the local test server (tests/httpserver/server.py),
// which ctest starts before this exe; DS_HTTP_SERVER_DIR names its folder
// (port file, request log, served root). The server is also a forward proxy
// that wants the credentials in DS_HTTP_PROXY_USER / DS_HTTP_PROXY_PASS.
#include "httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_win.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/rwlock.h"
#include "foundation/strings.h"
#include "foundation/testwait.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "httpclient/httprules.h"
#include "httpclient/proxysettings.h"
#include "httpclient/testjob.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kCannotConnect = static_cast<int32_t>(0x80072EFD);  // 12029
constexpr uint64_t k5GiB = 5368709120ULL;
const ProxySettings::Data kDirect;  // no proxy

// A sink laying the pieces one after the other from `destination`.
HttpClient::RangeSink Into(uint8_t* destination) {
  return [destination](const uint8_t* data, uint32_t size) mutable -> int64_t {
    std::copy(data, data + size, destination);
    destination += size;
    return size;
  };
}

// --- The server (tests/support/testserver_win.h) ----------------------------

using testutil::FirstWrongByte;
using testutil::GenByte;
using testutil::LoggedRequest;
using testutil::TestServer;
using testutil::Unique;

// --- Fixtures ---------------------------------------------------------------

using httpclienttest::Job;

class HttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ready()) << "The test server is not running: run this exe through ctest, which starts "
                                     "tests/httpserver/ctest_fixture.py and sets DS_HTTP_SERVER_DIR.";
  }

  static TestServer& server() { return TestServer::Get(); }
  // The proxy is the test server itself. Named differently from the URLs'
  // host, or WinHTTP takes the origin for the proxy and sends directly.
  std::wstring proxyAddress() const { return L"localhost"; }
  // Through that proxy, with its credentials unless others are given.
  ProxySettings::Data viaProxy() const { return viaProxy(server().proxyUser(), server().proxyPass()); }
  ProxySettings::Data viaProxy(const std::wstring& user, const std::wstring& password) const {
    ProxySettings::Data proxy;
    proxy.useProxy = true;
    proxy.address = proxyAddress();
    proxy.port = server().portText();
    proxy.user = user;
    proxy.password = password;
    return proxy;
  }

  // Every trace line but the no-header ones, while the test runs.
  testutil::TraceCapture trace{0xFFFFFFFFu & ~TRACE_NO_HEADER};
};

// The server's holds (fault hold=NAME): a name of the test's own, how many
// answers it holds now, and letting them go on (and later ones pass).
std::wstring NewHold() {
  std::wstring name = Unique(L"hold");
  std::replace_if(name.begin(), name.end(), [](wchar_t c) { return c == L'?' || c == L'='; }, L'-');
  return name;
}
int HeldBy(const std::wstring& hold) {
  HttpClient client;
  client.SetUrl(TestServer::Get().url(L"/control/held/" + hold));
  return client.Get() == 0 ? std::stoi(client.GetResponse()) : -1;
}
void ReleaseHold(const std::wstring& hold) {
  HttpClient releaser;
  releaser.SetUrl(TestServer::Get().url(L"/control/release/" + hold));
  EXPECT_EQ(releaser.Get(), 0);
}

// Once `bytes` have arrived at the job's file, runs `then` on a thread of
// its own and lets the answer the server holds at that place (fault
// hold=`hold`) go on, whatever the machine's load. The bytes the client
// holds while the server waits are handed on meanwhile, as the engine's
// download thread does, so the count reaches the place.
class WhenReceived {
 public:
  WhenReceived(Job& job, uint64_t bytes, HttpClient& client, const std::wstring& hold,
               std::function<void()> then = nullptr) {
    client.WatchWaits();
    thread_ = std::make_unique<testwait::Thread>([&job, &client, bytes, hold, then, this] {
      const testing::AssertionResult counted = testwait::Until(
          [&] {
            client.HandOnHeld(0);
            return job.fileComplete() >= bytes;
          },
          "the bytes before the held place to be counted");
      EXPECT_TRUE(counted);
      if (counted && then) then();
      reached_.store(static_cast<bool>(counted));
      ReleaseHold(hold);
    });
  }
  ~WhenReceived() { thread_->join("the held answer to be let go"); }
  bool reached() const { return reached_.load(); }

 private:
  std::atomic<bool> reached_{false};
  std::unique_ptr<testwait::Thread> thread_;
};

// Sets the file's state once `bytes` have arrived, the way a pause does
// while a transfer runs, and lets the held answer go on only once the
// client's next look at the file is due: it asks whether to stop at most
// every 20 ms, between pieces, so 200 ms after the stop its next look sees
// it. That is a least time between two steps, which a slow machine only
// lengthens, not a guess at how far another thread got.
class StopWhenReceived : public WhenReceived {
 public:
  StopWhenReceived(Job& job, uint64_t bytes, uint32_t state, HttpClient& client, const std::wstring& hold)
      : WhenReceived(job, bytes, client, hold, [&job, state] {
          {
            Basalt::ExclusiveGuard g(job.file->lock);
            job.file->State = state;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }) {}
  bool stopped() const { return reached(); }
};

// Keeps the user's browser proxy configuration on "direct" while the tests
// run: Wine's default turns on proxy auto-detection, which would look for a
// discovery host on the network.
class DirectBrowserProxy : public testing::Environment {
 public:
  void SetUp() override {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER,
                          L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                          nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      return;
    }
    Basalt::ScopedRegKey owner(key);
    // Version 0x46, change counter, flags 1 (direct), then empty proxy,
    // bypass list and auto-config URL.
    const DWORD settings[] = {0x46, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(settings),
                     sizeof(settings));
  }
};
testing::Environment* const kDirectBrowserProxy = testing::AddGlobalTestEnvironment(new DirectBrowserProxy);

// --- Session, connection and URL --------------------------------------------

// WinHTTP's handles are not seen from outside (the TCP connection under a
// kept handle may be new): the log is the only witness here.
TEST_F(HttpClientTest, SessionAndConnectionAreKeptUntilTheProxyChoiceChanges) {
  Job job(L"u", 5000, 5000);
  HttpClient client;
  client.SetUrl(server().url(Unique(L"/gen/5000/a.bin")));
  int64_t size = 0;
  const std::wstring proxy = proxyAddress() + L":" + server().portText();

  ASSERT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 0);
  ASSERT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 0);
  EXPECT_TRUE(trace.Has(L"HttpClient::Open() - Opening connection direct to server (No Proxy)"));
  EXPECT_TRUE(trace.Has(L"HttpClient::Open - Session (No Proxy) is already open"));
  EXPECT_TRUE(trace.Has(L"Connection to 127.0.0.1 is already valid"));

  // A new proxy choice opens a new session and a new connection on it.
  ASSERT_EQ(client.GetSizeFromRange(viaProxy(), job.file, size), 0);
  EXPECT_EQ(size, 5000);
  ASSERT_EQ(client.GetSizeFromRange(viaProxy(), job.file, size), 0);
  EXPECT_TRUE(trace.Has(L"HttpClient::Open() - Opening connection to Proxy " + proxy));
  EXPECT_TRUE(trace.Has(L"HttpClient::Open - Session to proxy " + proxy + L" is already open"));
}

TEST_F(HttpClientTest, UrlPathKeepsTheQueryAndTheUserAgentIsTheProduct) {
  const std::wstring path = Unique(L"/gen/100/q.bin") + L"&v=1.0&id=AB-CD";
  HttpClient client;
  ASSERT_EQ(client.SetUrl(server().url(path)), 0);
  EXPECT_EQ(client.Ping(), 0);
  const std::vector<LoggedRequest> seen = server().requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].userAgent, "Installer Ping/1.0");
}

TEST_F(HttpClientTest, UnreachableAndUncrackableUrlsFail) {
  Job job(L"u", 5000, 5000);
  {
    HttpClient client;
    client.SetUrl(L"http://127.0.0.1:1/nothing-listens-here");
    int64_t size = 0;
    EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), kCannotConnect);
    EXPECT_EQ(client.Get(), kCannotConnect);
    EXPECT_EQ(client.Ping(), kCannotConnect);
    // GetSize records what the failure means for the job.
    EXPECT_EQ(client.GetSize(kDirect, job.file, size), kCannotConnect);
    EXPECT_EQ(job.report.Error, DM_ERR_NETWORK);
  }
  {
    HttpClient client;
    const int32_t cracked = client.SetUrl(L"no scheme at all");
    EXPECT_LT(cracked, 0);
    EXPECT_EQ(static_cast<uint32_t>(cracked) >> 16, 0x8007u);
    EXPECT_NE(client.Ping(), 0);  // empty host: WinHTTP refuses, reported like any failure
  }
}

TEST_F(HttpClientTest, HttpsUrlMakesTheRequestSecure) {
  // The test server speaks plain HTTP, so a secure request to it must fail
  // in the TLS handshake instead of being answered.
  HttpClient client;
  client.SetUrl(L"https://127.0.0.1:" + server().portText() + Unique(L"/gen/100/s.bin"));
  const int32_t result = client.Ping();
  EXPECT_NE(result, 0);
  EXPECT_EQ(static_cast<uint32_t>(result) >> 16, 0x8007u) << std::hex << result;
}

// --- Get and Ping -----------------------------------------------------------

TEST_F(HttpClientTest, GetReadsUtf8BodyIntoText) {
  // Long enough to arrive in several reads (within Get's cap), with
  // multi-byte characters throughout so some straddle read boundaries.
  std::string body;
  std::wstring expected;
  for (int i = 0; i < 10000; ++i) {
    body += "x\xC3\xA9\xE2\x82\xAC";  // "xé€"
    expected += L"x\u00E9\u20AC";
  }
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"text.txt"), body));
  HttpClient client;
  const std::wstring url = server().url(Unique(L"/text.txt"));
  client.SetUrl(url);
  EXPECT_EQ(client.Get(), 0);
  EXPECT_EQ(client.GetResponse(), expected);

  // A second Get on the same client starts with empty text.
  EXPECT_EQ(client.Get(), 0);
  EXPECT_EQ(client.GetResponse(), expected);
}

TEST_F(HttpClientTest, GetAndPingTakeOnlyOkAsSuccess) {
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"hello.txt"), "hello"));
  const struct {
    const wchar_t* path;
    int32_t result;       // of Get and of Ping
    const wchar_t* text;  // Get's response text
  } cases[] = {
      {L"/hello.txt", 0, L"hello"},
      {L"/fault/status=404/x", kEFail, L"404 Not Found\n"},  // the body is read all the same
      {L"/fault/status=204/x", kEFail, L""},
      {L"/fault/status=503/x", kEFail, L"503 Service Unavailable\n"},
      {L"/fault/redirect=302/hello.txt", 0, L"hello"},  // WinHTTP follows the redirect
      {L"/fault/chunked/hello.txt", 0, L"hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient getter;
    getter.SetUrl(server().url(Unique(c.path)));
    EXPECT_EQ(getter.Get(), c.result);
    EXPECT_EQ(getter.GetResponse(), c.text);
    HttpClient pinger;
    const std::wstring url = server().url(Unique(c.path));
    pinger.SetUrl(url);
    EXPECT_EQ(pinger.Ping(), c.result);
  }
}

TEST_F(HttpClientTest, GetAndPingApplyTheBrowserProxyConfiguration) {
  HttpClient client;
  client.SetUrl(server().url(Unique(L"/gen/5/a.bin")));
  EXPECT_EQ(client.Ping(), 0);
  // With the browser set to direct: the connect time-out, and no proxy.
  EXPECT_TRUE(trace.Has(L"HttpClient::LoadIEProxy()  : setting timeout"));
  EXPECT_TRUE(trace.Has(L"HttpClient::LoadIEProxy()  : No proxy used"));
  EXPECT_FALSE(trace.Any(L"Exception="));
}

TEST_F(HttpClientTest, PingDoesNotReadTheBody) {
  // A body that would take 100 s to arrive: the ping returns after the
  // headers and closes the request, so the server sees the client go away.
  const std::wstring path = Unique(L"/fault/rate=1000/gen/100000/slow.bin");
  HttpClient client;
  const std::wstring url = server().url(path);
  client.SetUrl(url);
  EXPECT_EQ(client.Ping(), 0);
  const std::vector<LoggedRequest> seen = server().requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].dropped);
  EXPECT_LT(seen[0].bytesSent, 100000);
}

// A whole request to a server that stops answering ends with WinHTTP's
// time-out while the server still holds it; the bounds are the client's
// (short here, a few seconds in the product).
TEST_F(HttpClientTest, GetAndPingToAServerThatStopsAnsweringTimeOut) {
  constexpr int32_t kTimedOut = static_cast<int32_t>(0x80072EE2);  // ERROR_WINHTTP_TIMEOUT
  // Wine reports a receive that timed out as the socket's own time-out.
  constexpr int32_t kSocketTimedOut = static_cast<int32_t>(0x8007274C);  // WSAETIMEDOUT
  auto timedOut = [&](int32_t result) { return result == kTimedOut || result == kSocketTimedOut; };
  const HttpClient::Timeouts quick = {1000, 1000, 1000, 300, 1000};
  const struct {
    const wchar_t* what;
    const wchar_t* faults;  // the hold is added
    const wchar_t* path;
    bool getTimesOut;   // else it succeeds
    bool pingTimesOut;
  } cases[] = {
      {L"no status line", L"wait=60", L"/ping", true, true},
      // Ping reads no body, so a stalled body does not hold it.
      {L"a body that stops", L"stall=60,stallat=10", L"/gen/1000/stops.bin", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool ping : {false, true}) {
      const std::wstring hold = NewHold();
      HttpClient client;
      client.SetWholeRequestTimeouts(quick);
      client.SetUrl(server().url(Unique(L"/fault/" + std::wstring(c.faults) + L",hold=" + hold + c.path)));
      const int32_t result = ping ? client.Ping() : client.Get();
      if (ping ? c.pingTimesOut : c.getTimesOut) {
        EXPECT_TRUE(timedOut(result)) << (ping ? "Ping: " : "Get: ") << std::hex << result;
        EXPECT_EQ(HeldBy(hold), 1) << "the answer came, not the time-out";
      } else {
        EXPECT_EQ(result, 0) << (ping ? "Ping" : "Get");
      }
      ReleaseHold(hold);
    }
  }
  // An answer that keeps coming, too slowly, is bounded as a whole.
  HttpClient client;
  client.SetWholeRequestTimeouts(quick);
  client.SetUrl(server().url(Unique(L"/fault/rate=2000/gen/20000/slow.bin")));
  EXPECT_EQ(client.Get(), kTimedOut);
  EXPECT_TRUE(trace.Any(L"the answer took longer than 1000 ms"));
}

TEST_F(HttpClientTest, GetTakesNoAnswerLongerThanItsCap) {
  const uint64_t cap = HttpRules::kMaxAnswerBytes;
  const std::string text(static_cast<size_t>(cap), 'a');
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"cap.txt"), text));
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"over.txt"), text + "b"));
  const struct {
    const wchar_t* path;
    int32_t result;
    size_t length;  // of the response text
  } cases[] = {
      {L"/cap.txt", 0, static_cast<size_t>(cap)},
      {L"/over.txt", HttpClient::kAnswerTooLarge, 0},
      {L"/fault/chunked/over.txt", HttpClient::kAnswerTooLarge, 0},  // found out while reading
      {L"/fault/nolength/over.txt", HttpClient::kAnswerTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client;
    client.SetUrl(server().url(Unique(c.path)));
    EXPECT_EQ(client.Get(), c.result);
    EXPECT_EQ(client.GetResponse().size(), c.length);
  }
  // A caller that expects more says so.
  HttpClient larger;
  larger.SetUrl(server().url(Unique(L"/over.txt")));
  EXPECT_EQ(larger.Get(cap + 1), 0);
  EXPECT_EQ(larger.GetResponse().size(), static_cast<size_t>(cap + 1));
  // One declared longer is not read at all: the server sees the client go.
  const std::wstring path = Unique(L"/gen/50000000/huge.bin");
  HttpClient client;
  client.SetUrl(server().url(path));
  EXPECT_EQ(client.Get(), HttpClient::kAnswerTooLarge);
  const std::vector<LoggedRequest> seen = server().requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].dropped);
  EXPECT_LT(seen[0].bytesSent, 50000000);
}

// --- GetToFile ----------------------------------------------------------------

class StorageFile {
 public:
  StorageFile() {
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    static std::atomic<int> counter{0};
    path_ = std::wstring(dir) + L"httpclient_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(++counter) + L".bak";
    reopen();
  }
  ~StorageFile() {
    file.Close();
    ::DeleteFileW(path_.c_str());
  }
  void reopen() {
    file.Close();
    file.Open(path_, Basalt::kFileWrite | Basalt::kFileCreate);
  }
  std::string contents() {
    file.Close();
    std::string data = testutil::ReadFileBytes(path_);
    reopen();
    return data;
  }
  Basalt::CFile file;

 private:
  std::wstring path_;
};

bool IsGenerated(const std::string& data, uint64_t offset) {
  return FirstWrongByte(reinterpret_cast<const uint8_t*>(data.data()), offset, data.size()) == -1;
}

TEST_F(HttpClientTest, GetToFileStoresTheFileAndCountsIt) {
  const uint64_t size = 300000;
  Job job(L"u", size, static_cast<int64_t>(size));
  job.file->State = FileStatus::GetWhole;
  StorageFile storage;
  HttpClient client;
  const std::wstring path = Unique(L"/gen/300000/whole.bin");
  client.SetUrl(server().url(path));
  ASSERT_EQ(client.GetToFile(storage.file, kDirect, job.file), 0);
  EXPECT_EQ(job.file->State, static_cast<uint32_t>(FileStatus::Done));
  EXPECT_EQ(job.file->BytesComplete, size);
  EXPECT_EQ(job.file->BytesTotal, size);
  EXPECT_EQ(job.report.BytesComplete, size);
  EXPECT_EQ(job.report.BytesTotal, size);
  const std::string data = storage.contents();
  EXPECT_EQ(data.size(), size);
  EXPECT_TRUE(IsGenerated(data, 0));
  const std::vector<LoggedRequest> seen = server().requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cacheControl, "private");
  EXPECT_EQ(seen[0].range, "");
}

// A file added without a size starts with a placeholder total of 1; the
// counters grow with the data and meet at what arrived, the placeholder
// dropped: an empty file ends at 0 of 0, as empty as it is.
TEST_F(HttpClientTest, GetToFileOfUnknownSizeEndsWithEqualCounters) {
  const struct {
    const wchar_t* path;
    uint64_t bytes;
  } cases[] = {
      {L"/fault/chunked/gen/70000/c.bin", 70000},
      {L"/fault/nolength/gen/70000/n.bin", 70000},
      {L"/gen/0/empty.bin", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Job job(L"u", 1, 0);
    job.file->State = FileStatus::GetWhole;
    StorageFile storage;
    HttpClient client;
    client.SetUrl(server().url(Unique(c.path)));
    ASSERT_EQ(client.GetToFile(storage.file, kDirect, job.file), 0);
    EXPECT_EQ(job.file->State, static_cast<uint32_t>(FileStatus::Done));
    EXPECT_EQ(job.file->BytesTotal, c.bytes);
    EXPECT_EQ(job.file->BytesComplete, c.bytes);
    EXPECT_EQ(job.report.BytesTotal, c.bytes);
    EXPECT_EQ(job.report.BytesComplete, c.bytes);
    const std::string data = storage.contents();
    EXPECT_EQ(data.size(), c.bytes);
    EXPECT_TRUE(IsGenerated(data, 0));
  }
}

// A connection lost part-way leaves every counter as it was before the call
// and records the network error; the next attempt starts over and completes.
TEST_F(HttpClientTest, GetToFileRollsBackCountersWhenTheConnectionBreaks) {
  for (const wchar_t* fault : {L"/fault/drop=100000,dropfirst=1", L"/fault/drop=100000,reset,dropfirst=1"}) {
    SCOPED_TRACE(fault);
    for (int64_t expected : {int64_t{300000}, int64_t{0}}) {
      SCOPED_TRACE(expected);
      const uint64_t before = expected ? 300000 : 1;
      Job job(L"u", before, expected);
      job.file->State = FileStatus::GetWhole;
      job.file->BytesComplete = 0;
      StorageFile storage;
      HttpClient client;
      client.SetUrl(server().url(Unique(std::wstring(fault) + L"/gen/300000/broken.bin")));
      const int32_t result = client.GetToFile(storage.file, kDirect, job.file);
      EXPECT_NE(result, 0);
      EXPECT_NE(result, 1);
      EXPECT_EQ(job.file->BytesComplete, 0u);
      EXPECT_EQ(job.file->BytesTotal, before);
      EXPECT_EQ(job.report.BytesComplete, 0u);
      EXPECT_EQ(job.report.BytesTotal, before);
      EXPECT_EQ(job.file->State, static_cast<uint32_t>(FileStatus::GetWhole));
      EXPECT_EQ(job.report.Error, StatusReport::CheckINETError(result)) << std::hex << result;

      // The job clears its error and restarts the file.
      job.report.SetError(DM_ERR_OK);
      storage.reopen();
      ASSERT_EQ(client.GetToFile(storage.file, kDirect, job.file), 0);
      EXPECT_EQ(job.file->BytesComplete, 300000u);
      EXPECT_EQ(job.report.BytesComplete, job.file->BytesComplete);
      EXPECT_EQ(job.file->BytesTotal, job.file->BytesComplete);
      const std::string data = storage.contents();
      EXPECT_EQ(data.size(), 300000u);
      EXPECT_TRUE(IsGenerated(data, 0));
    }
  }
}

TEST_F(HttpClientTest, GetToFileStopsWhenPausedAndUndoesItsCounts) {
  // Larger than the client reads in one piece, so a look at the file's state
  // comes between the place the server holds and the end.
  Job job(L"u", 4194304, 4194304);
  job.file->State = FileStatus::GetWhole;
  StorageFile storage;
  HttpClient client;
  // The server holds its answer after 100000 bytes until the pause has landed.
  const std::wstring hold = NewHold();
  client.SetUrl(server().url(Unique(L"/fault/stallat=100000,stall=60,hold=" + hold + L"/gen/4194304/p.bin")));
  int32_t result;
  {
    StopWhenReceived pause(job, 100000, FileStatus::PausedGetWhole, client, hold);
    result = client.GetToFile(storage.file, kDirect, job.file);
    EXPECT_TRUE(pause.stopped());
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(job.file->BytesComplete, 0u);
  EXPECT_EQ(job.report.BytesComplete, 0u);
  EXPECT_EQ(job.report.Error, DM_ERR_OK);  // a stop is not an error
}

TEST_F(HttpClientTest, GetToFileReturnsOtherStatusCodesUnchanged) {
  Job job(L"u", 100, 100);
  job.file->State = FileStatus::GetWhole;
  StorageFile storage;
  HttpClient client;
  client.SetUrl(server().url(Unique(L"/fault/status=503/x")));
  EXPECT_EQ(client.GetToFile(storage.file, kDirect, job.file), 503);
  EXPECT_EQ(job.file->BytesComplete, 0u);
  EXPECT_EQ(job.report.Error, DM_ERR_OK);  // the caller translates and records it
  EXPECT_EQ(storage.contents().size(), 0u);
}

// --- The engine's proxy -----------------------------------------------------

// Through the proxy each engine request carries Basic credentials when a user
// name is given, and neither the user name nor the password reaches the log.
TEST_F(HttpClientTest, EngineRequestsSendBasicCredentialsToTheProxy) {
  const std::string expectedAuth = "Basic cHJveHl1c2VyOnMzY3I6ZXQ=";  // proxyuser:s3cr:et
  ASSERT_EQ(server().proxyUser(), L"proxyuser");
  ASSERT_EQ(server().proxyPass(), L"s3cr:et");

  Job job(L"u", 1048576, 1048576);
  int64_t size = 0;
  const std::wstring sizePath = Unique(L"/gen/1048576/p.bin");
  {
    HttpClient client;
    client.SetUrl(server().url(sizePath));
    ASSERT_EQ(client.GetSizeFromRange(viaProxy(), job.file, size), 0);
    EXPECT_EQ(size, 1048576);
  }
  const std::wstring headPath = Unique(L"/gen/1048576/p.bin");
  {
    HttpClient client;
    client.SetUrl(server().url(headPath));
    ASSERT_EQ(client.GetSize(viaProxy(), job.file, size), 0);
    EXPECT_EQ(size, 1048576);
  }
  const std::wstring rangePath = Unique(L"/gen/1048576/p.bin");
  {
    std::vector<uint8_t> buffer(1000);
    uint64_t start = 5000, remaining = 1000;
    HttpClient client;
    client.SetUrl(server().url(rangePath));
    ASSERT_EQ(client.GetRange(0, start, remaining, Into(buffer.data()), viaProxy(), job.file), 0);
    EXPECT_EQ(FirstWrongByte(buffer.data(), 5000, 1000), -1);
  }
  const std::wstring wholePath = Unique(L"/gen/1000/p.bin");
  {
    Job whole(L"u", 1000, 1000);
    whole.file->State = FileStatus::GetWhole;
    StorageFile storage;
    HttpClient client;
    client.SetUrl(server().url(wholePath));
    ASSERT_EQ(client.GetToFile(storage.file, viaProxy(), whole.file), 0);
    EXPECT_TRUE(IsGenerated(storage.contents(), 0));
  }
  for (const std::wstring& path : {sizePath, headPath, rangePath, wholePath}) {
    SCOPED_TRACE(path);
    const std::vector<LoggedRequest> seen = server().requests(path, 2);
    int answeredByProxy = 0, reachedOrigin = 0;
    for (const LoggedRequest& r : seen) {
      if (r.proxied && r.status != 407) {
        ++answeredByProxy;
        EXPECT_EQ(r.proxyAuthorization, expectedAuth);
        EXPECT_EQ(r.cacheControl, "private");
      }
      if (!r.proxied) {
        ++reachedOrigin;
        EXPECT_EQ(r.proxyAuthorization, "");  // the proxy keeps the credentials to itself
      }
    }
    EXPECT_EQ(answeredByProxy, 1);
    EXPECT_EQ(reachedOrigin, 1);
  }

  EXPECT_TRUE(trace.Has(L"Setting Proxy Credentials Username: \"***\", Pwd:\"***\""));
  EXPECT_TRUE(trace.Has(L"HttpClient::GetSize() - Setting Proxy Credentials Username: \"***\", Pwd:\"***\""));
  EXPECT_TRUE(trace.Has(
      L"HttpClient()::GetSizeFromRange() - Setting Proxy Credentials Username: \"***\", Pwd:\"***\""));
  for (const std::wstring& line : trace.Messages()) {
    EXPECT_THAT(line, Not(HasSubstr(L"s3cr")));
    EXPECT_THAT(line, Not(HasSubstr(L"proxyuser")));
  }
}

// Without a user name the named-proxy session is used but no credentials are
// sent; this proxy wants them, so every engine request gets 407.
TEST_F(HttpClientTest, ProxyWithoutUserNameGetsProxyAuthenticationRequired) {
  Job job(L"u", 1048576, 1048576);
  int64_t size = 0;
  const std::wstring path = Unique(L"/gen/1048576/q.bin");
  HttpClient sizer;
  sizer.SetUrl(server().url(path));
  EXPECT_EQ(sizer.GetSizeFromRange(viaProxy(L"", L""), job.file, size), 407);
  EXPECT_EQ(sizer.GetSize(viaProxy(L"", L"ignored"), job.file, size), 407);
  std::vector<uint8_t> buffer(10);
  uint64_t start = 0, remaining = 10;
  HttpClient ranger;
  ranger.SetUrl(server().url(path));
  EXPECT_EQ(ranger.GetRange(0, start, remaining, Into(buffer.data()), viaProxy(L"", L""), job.file), 407);
  EXPECT_EQ(start, 0u);
  StorageFile storage;
  HttpClient whole;
  whole.SetUrl(server().url(path));
  EXPECT_EQ(whole.GetToFile(storage.file, viaProxy(L"", L""), job.file), 407);
  EXPECT_FALSE(trace.Any(L"Setting Proxy Credentials"));
  const std::vector<LoggedRequest> seen = server().requests(path, 4);
  ASSERT_EQ(seen.size(), 4u);
  for (const LoggedRequest& r : seen) {
    EXPECT_TRUE(r.proxied);
    EXPECT_EQ(r.status, 407);
    EXPECT_EQ(r.proxyAuthorization, "");
  }
}

// --- Size requests ------------------------------------------------------------

TEST_F(HttpClientTest, GetSizeFromRangeReadsTheContentRangeTotal) {
  const struct {
    const wchar_t* path;
    int32_t result;
    int64_t size;
    bool wholeFile;    // switched to whole-file download, data reset
    int rangeFailures;  // RangeCheckFailCount afterwards
  } cases[] = {
      {L"/gen/5000/a.bin", 0, 5000, false, 0},
      {L"/gen/5368709120/big.bin", 0, 5368709120LL, false, 0},
      {L"/fault/etag=v2/gen/5000/a.bin", 0, 5000, false, 0},
      {L"/fault/total=0/gen/5000/a.bin", 0, 1, true, 0},      // "bytes 0-1/0": the server says empty
      {L"/fault/norange206/gen/5000/a.bin", 0, -1, false, 1},  // 206 without Content-Range
      {L"/fault/ignorerange/gen/5000/a.bin", 0, -1, false, 1}, // 200 ignoring the Range
      {L"/gen/0/empty.bin", 0, 1, true, 0},                   // 416 "bytes */0": empty, fetched whole
      {L"/fault/status=404/x", 404, 0, false, 0},
      {L"/fault/status=503/x", 503, 0, false, 0},
      {L"/fault/wait=0.3/gen/5000/a.bin", 0, 5000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Job job(L"u", 5000, 5000);
    job.file->State = FileStatus::SizeCheck;
    job.file->BytesComplete = 700;
    job.report.BytesComplete = 700;
    job.report.Error = DM_ERR_OK;
    const std::wstring path = Unique(c.path);
    HttpClient client;
    client.SetUrl(server().url(path));
    int64_t size = 0;
    EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(job.file->RangeCheckFailCount.load(), c.rangeFailures);
    EXPECT_EQ(job.file->State, static_cast<uint32_t>(c.wholeFile ? FileStatus::GetWhole : FileStatus::SizeCheck));
    EXPECT_EQ(job.file->BytesComplete, c.wholeFile ? 0u : 700u);
    EXPECT_EQ(job.report.BytesComplete, c.wholeFile ? 0u : 700u);
    const std::vector<LoggedRequest> seen = server().requests(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].range, "bytes=0-1");
    EXPECT_EQ(seen[0].cacheControl, "private");
    EXPECT_EQ(seen[0].acceptEncoding, "identity");
  }
}

TEST_F(HttpClientTest, GetSizeFromRangeRetryAfterATransientStatus) {
  Job job(L"u", 0, 0);
  job.file->State = FileStatus::SizeCheck;
  HttpClient client;
  client.SetUrl(server().url(Unique(L"/fault/status=503,first=1/gen/12345/r.bin")));
  int64_t size = 0;
  EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 503);
  EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 0);
  EXPECT_EQ(size, 12345);
}

TEST_F(HttpClientTest, SizeRequestsMakeNoRequestOnceStopped) {
  Job job(L"u", 5000, 5000);
  job.file->State = FileStatus::PausedSizeCheck;
  const std::wstring path = Unique(L"/gen/5000/stopped.bin");
  HttpClient client;
  client.SetUrl(server().url(path));
  int64_t size = 0;
  EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 1);

  job.file->State = FileStatus::SizeCheck;
  job.report.SetError(DM_ERR_NETWORK);  // another file of the job failed
  EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 1);
  EXPECT_EQ(job.report.Error, DM_ERR_NETWORK);
  // Only the ping below reaches the server.
  HttpClient marker;
  marker.SetUrl(server().url(path));
  EXPECT_EQ(marker.Ping(), 0);
  EXPECT_EQ(server().requests(path).size(), 1u);
}

TEST_F(HttpClientTest, GetSizeReadsTheContentLength) {
  const struct {
    const wchar_t* path;
    int32_t result;
    int64_t size;
    bool wholeFile;
  } cases[] = {
      {L"/gen/5000/a.bin", 0, 5000, false},
      {L"/gen/5368709120/big.bin", 0, 5368709120LL, false},  // beyond 32 bits
      {L"/gen/0/empty.bin", 0, 1, true},                     // "0": no chunking
      {L"/fault/nolength/gen/5000/a.bin", 0, 1, true},       // no Content-Length at all
      {L"/fault/status=404/x", 404, 0, false},
      {L"/fault/status=500/x", 500, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Job job(L"u", 5000, 5000);
    job.file->State = FileStatus::SizeCheck;
    const std::wstring path = Unique(c.path);
    HttpClient client;
    client.SetUrl(server().url(path));
    int64_t size = 0;
    EXPECT_EQ(client.GetSize(kDirect, job.file, size), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(job.file->State, static_cast<uint32_t>(c.wholeFile ? FileStatus::GetWhole : FileStatus::SizeCheck));
    EXPECT_EQ(job.report.Error, DM_ERR_OK);
    const std::vector<LoggedRequest> seen = server().requests(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "HEAD");
    EXPECT_EQ(seen[0].cacheControl, "private");
  }
}

// --- Range requests -----------------------------------------------------------

struct RangeJob : Job {
  RangeJob(uint64_t total, uint64_t start, uint64_t size)
      : Job(L"u", total, static_cast<int64_t>(total)), start(start), remaining(size), first(start),
        buffer(static_cast<size_t>(size), 0xCC) {}
  // The next call continues where the last one stopped.
  int32_t fetch(HttpClient& client, uint32_t index = 0) {
    return client.GetRange(index, start, remaining, Into(buffer.data() + (buffer.size() - remaining)), kDirect, file);
  }
  uint64_t start, remaining;
  const uint64_t first;
  std::vector<uint8_t> buffer;
};

TEST_F(HttpClientTest, GetRangeFetchesRangesBeyondFourGibibytes) {
  const struct {
    uint64_t total, start, size;
  } cases[] = {
      {1048576, 489344, 559232},            // range 0 of a 1 MiB file
      {1048576, 0, 489344},                 // range 1, at the start
      {k5GiB, k5GiB - 1000, 1000},          // the last bytes of 5 GiB
      {k5GiB, k5GiB - 4000000, 4000000},    // a larger last range
      {k5GiB, 4294967296ULL - 500, 1000},   // across the 4 GiB line
      {k5GiB, 2147483648ULL - 10, 20},      // across the 2 GiB line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.size);
    RangeJob job(c.total, c.start, c.size);
    const std::wstring path = Unique(L"/gen/" + std::to_wstring(c.total) + L"/r.bin");
    HttpClient client;
    client.SetUrl(server().url(path));
    ASSERT_EQ(job.fetch(client, 7), 0);
    EXPECT_EQ(job.start, c.start + c.size);
    EXPECT_EQ(job.remaining, 0u);
    EXPECT_EQ(FirstWrongByte(job.buffer.data(), c.start, c.size), -1);
    EXPECT_EQ(job.file->BytesComplete, c.size);
    EXPECT_EQ(job.report.BytesComplete, c.size);
    const std::vector<LoggedRequest> seen = server().requests(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, Basalt::FormatA("bytes=%I64d-%I64d", c.start, c.start + c.size - 1));
    EXPECT_EQ(seen[0].cacheControl, "private");
    EXPECT_TRUE(trace.Any(L"Range 7 for URL "));
  }
}

// A connection lost mid-range returns 3 with the range advanced by what
// arrived (and counted); retries continue from there until it is complete.
TEST_F(HttpClientTest, GetRangeContinuesAfterALostConnection) {
  const struct {
    const wchar_t* fault;
    // A reset discards what the client has not read yet: each answer is
    // held before it until the client has counted every byte sent.
    bool holdBeforeTheCut;
    std::vector<int32_t> results;  // of the attempts, in order
    std::vector<uint64_t> starts;  // the range's start after each attempt
  } cases[] = {
      // The server closes each answer after 200000 bytes until less is left;
      // nothing that was sent is lost.
      {L"/fault/drop=200000", false, {3, 3, 0}, {200000, 400000, 559232}},
      {L"/fault/drop=200000,reset", true, {3, 3, 0}, {200000, 400000, 559232}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RangeJob job(1048576, 0, 559232);
    HttpClient client;
    std::vector<int32_t> results;
    std::vector<uint64_t> starts;
    std::vector<std::pair<std::wstring, std::string>> asked;  // each request's path and Range
    const std::wstring path = Unique(std::wstring(c.fault) + L"/gen/1048576/lost.bin");
    for (int attempt = 0; attempt < 10; ++attempt) {
      // The server counts a hold by its name: each answer cut gets its own.
      // An answer that is not cut is not held: held after its last byte,
      // the connection it leaves for the next request would not be read.
      const bool cut = job.remaining > 200000;
      const std::wstring hold = c.holdBeforeTheCut && cut ? NewHold() : L"";
      const std::wstring attemptPath =
          hold.empty() ? path
                       : Unique(std::wstring(c.fault) + L",stallat=200000,stall=60,hold=" + hold + L"/gen/1048576/lost.bin");
      client.SetUrl(server().url(attemptPath));
      asked.emplace_back(attemptPath, Basalt::FormatA("bytes=%I64d-559231", job.start));
      {
        std::unique_ptr<WhenReceived> release;
        if (!hold.empty()) release = std::make_unique<WhenReceived>(job, job.start + 200000, client, hold);
        results.push_back(job.fetch(client));
      }
      starts.push_back(job.start);
      EXPECT_EQ(job.start + job.remaining, 559232u);
      EXPECT_EQ(job.file->BytesComplete, job.start);  // counted as it arrived
      EXPECT_EQ(job.report.BytesComplete, job.start);
      if (results.back() != HttpClient::kRetryTransfer) break;
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(job.remaining, 0u);
    EXPECT_EQ(FirstWrongByte(job.buffer.data(), 0, 559232), -1);
    // Each retry asked only for what was still missing.
    std::vector<std::string> ranges, expected;
    for (size_t i = 0; i < asked.size(); ++i) {
      expected.push_back(asked[i].second);
      if (i > 0 && asked[i].first == asked[i - 1].first) continue;
      size_t sharing = 1;  // the attempts on this path
      while (i + sharing < asked.size() && asked[i + sharing].first == asked[i].first) ++sharing;
      for (const LoggedRequest& r : server().requests(asked[i].first, sharing)) ranges.push_back(r.range);
    }
    EXPECT_EQ(ranges, expected);
  }
}

// Answers that must not be stored: a changed file (the total differs from
// the planned size), a 206 or 200 without Content-Range. No data is taken.
TEST_F(HttpClientTest, GetRangeRefusesAnswersThatDoNotFitTheFile) {
  const struct {
    const wchar_t* path;
    int32_t result;
    int rangeFailures;
  } cases[] = {
      {L"/fault/total=2000000/gen/1048576/c.bin", HttpClient::kFileChanged, 0},
      {L"/fault/norange206/gen/1048576/c.bin", HttpClient::kFileChanged, 1},
      {L"/fault/ignorerange/gen/1048576/c.bin", HttpClient::kFileChanged, 1},
      {L"/fault/status=404/x", 404, 0},
      {L"/fault/status=503/x", 503, 0},
      {L"/gen/1000/short.bin", 416, 0},  // the file is far smaller than planned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RangeJob job(1048576, 489344, 559232);
    HttpClient client;
    client.SetUrl(server().url(Unique(c.path)));
    EXPECT_EQ(job.fetch(client), c.result);
    EXPECT_EQ(job.start, 489344u);
    EXPECT_EQ(job.remaining, 559232u);
    EXPECT_EQ(job.file->BytesComplete, 0u);
    EXPECT_EQ(job.report.BytesComplete, 0u);
    EXPECT_EQ(job.buffer[0], 0xCC);
    EXPECT_EQ(job.file->RangeCheckFailCount.load(), c.rangeFailures);
    EXPECT_EQ(job.report.Error, DM_ERR_OK);  // the data job records it
  }
  // The changed file is a network error for the job.
  EXPECT_EQ(StatusReport::CheckINETError(HttpClient::kFileChanged), DM_ERR_NETWORK);
}

TEST_F(HttpClientTest, GetRangePausedMidTransferKeepsWhatArrived) {
  // The range is larger than the client reads in one piece, so a look at the
  // file's state comes between the place the server holds and the range's end.
  RangeJob job(8388608, 0, 4194304);
  HttpClient client;
  const std::wstring hold = NewHold();
  client.SetUrl(server().url(Unique(L"/fault/stallat=100000,stall=60,hold=" + hold + L"/gen/8388608/p.bin")));
  int32_t result;
  {
    StopWhenReceived pause(job, 100000, FileStatus::PausedGetRanges, client, hold);
    result = job.fetch(client);
    EXPECT_TRUE(pause.stopped());
  }
  EXPECT_EQ(result, 1);
  EXPECT_GE(job.start, 100000u);
  EXPECT_LT(job.start, 4194304u);
  EXPECT_EQ(job.start + job.remaining, 4194304u);
  EXPECT_EQ(job.file->BytesComplete, job.start);
  EXPECT_EQ(job.report.BytesComplete, job.start);
  EXPECT_EQ(FirstWrongByte(job.buffer.data(), 0, job.start), -1);
}

// An error of another file of the job, raised while this request waits for
// its answer, stops this one too without touching the job's error.
TEST_F(HttpClientTest, GetRangeStopsOnAnotherFilesError) {
  RangeJob job(1048576, 0, 1000);
  HttpClient client;
  // The server holds the answer's head until the other file's error is set.
  const std::wstring hold = NewHold();
  client.SetUrl(server().url(Unique(L"/fault/wait=60,hold=" + hold + L"/gen/1048576/w.bin")));
  testwait::Thread other([&] {
    EXPECT_TRUE(testwait::Until([&] { return HeldBy(hold) >= 1; }, "the server to hold the answer"));
    job.report.SetError(DM_ERR_SERVER_NOT_AVAIL);
    ReleaseHold(hold);
  });
  const int32_t result = job.fetch(client);
  other.join("the other file's error to be set");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(job.remaining, 1000u);
  EXPECT_EQ(job.file->BytesComplete, 0u);
  EXPECT_EQ(job.report.Error, DM_ERR_SERVER_NOT_AVAIL);
}

TEST_F(HttpClientTest, GetRangeWithoutSinkStops) {
  Job job(L"u", 1048576, 1048576);
  uint64_t start = 0, remaining = 100;
  HttpClient client;
  client.SetUrl(server().url(Unique(L"/gen/1048576/nobuf.bin")));
  EXPECT_EQ(client.GetRange(0, start, remaining, HttpClient::RangeSink(), kDirect, job.file), 1);
  EXPECT_EQ(remaining, 100u);
  EXPECT_EQ(job.file->BytesComplete, 0u);
}

// Every range asks for the version of the file it was sized with; another
// version never lands in the file, whether the server answers the If-Range
// with the whole new file or ignores it and names its new ETag.
TEST_F(HttpClientTest, GetRangeAsksForTheVersionItStored) {
  const struct {
    const wchar_t* fault;
    const wchar_t* validator;  // the file's, as learnt with its size
    int32_t result;
    const char* ifRange;       // what the request carried
  } cases[] = {
      {L"", L"\"gen-1048576\"", 0, "\"gen-1048576\""},
      {L"", L"", 0, ""},
      {L"/fault/noetag", L"Thu, 01 Jan 2015 00:00:00 GMT", 0, "Thu, 01 Jan 2015 00:00:00 GMT"},
      {L"", L"\"gen-1048576-old\"", HttpClient::kFileReplaced, "\"gen-1048576-old\""},
      {L"/fault/ignoreifrange,etag=other", L"\"gen-1048576\"", HttpClient::kFileReplaced, "\"gen-1048576\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.fault) << " " << Basalt::WideToUtf8(c.validator));
    RangeJob job(1048576, 489344, 1000);
    job.file->Validator = c.validator;
    const std::wstring path = Unique(std::wstring(c.fault) + L"/gen/1048576/v.bin");
    HttpClient client;
    client.SetUrl(server().url(path));
    EXPECT_EQ(job.fetch(client), c.result);
    if (c.result == 0) {
      EXPECT_EQ(job.remaining, 0u);
      EXPECT_EQ(FirstWrongByte(job.buffer.data(), 489344, 1000), -1);
    } else {
      EXPECT_EQ(job.remaining, 1000u);
      EXPECT_EQ(job.file->BytesComplete, 0u);
      EXPECT_EQ(job.buffer[0], 0xCC);
    }
    const std::vector<LoggedRequest> seen = server().requests(path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ifRange, c.ifRange);
    EXPECT_EQ(seen[0].acceptEncoding, "identity");
  }
}

// A body in a Content-Encoding is not the file: it is never stored or
// counted, and its ranges and lengths are not taken as the file's size.
TEST_F(HttpClientTest, EncodedAnswersAreNeverTakenAsTheFile) {
  const std::wstring path = L"/fault/gzip/gen/300000/z.bin";
  {
    RangeJob job(300000, 1000, 2000);
    HttpClient client;
    client.SetUrl(server().url(Unique(path)));
    EXPECT_EQ(job.fetch(client), HttpClient::kEncodedBody);
    EXPECT_EQ(job.file->BytesComplete, 0u);
    EXPECT_EQ(job.buffer[0], 0xCC);
  }
  {
    Job job(L"u", 300000, 300000);
    job.file->State = FileStatus::GetWhole;
    StorageFile storage;
    HttpClient client;
    client.SetUrl(server().url(Unique(path)));
    EXPECT_EQ(client.GetToFile(storage.file, kDirect, job.file), HttpClient::kEncodedBody);
    EXPECT_EQ(job.file->BytesComplete, 0u);
    EXPECT_EQ(job.report.BytesComplete, 0u);
    EXPECT_EQ(job.file->State, static_cast<uint32_t>(FileStatus::GetWhole));
    EXPECT_EQ(storage.contents().size(), 0u);
  }
  {
    Job job(L"u", 0, 0);
    job.file->State = FileStatus::SizeCheck;
    HttpClient client;
    client.SetUrl(server().url(Unique(path)));
    int64_t size = 0;
    EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), 0);
    EXPECT_EQ(size, -1);
    EXPECT_EQ(job.file->RangeCheckFailCount.load(), 1);
    EXPECT_EQ(client.GetSize(kDirect, job.file, size), 0);
    EXPECT_EQ(size, 1) << "no usable length: fetched whole";
    EXPECT_EQ(job.file->State, static_cast<uint32_t>(FileStatus::GetWhole));
  }
}

// The size request learns what identifies the file's version, and a busy
// server's Retry-After reaches the caller.
TEST_F(HttpClientTest, AnswersNameTheFilesVersionAndTheWaitAsked) {
  const struct {
    const wchar_t* path;
    int32_t result;
    const wchar_t* validator;
    int64_t retryAfter;
  } cases[] = {
      {L"/gen/5000/a.bin", 0, L"\"gen-5000\"", -1},
      {L"/fault/noetag/gen/5000/a.bin", 0, L"Thu, 01 Jan 2015 00:00:00 GMT", -1},
      {L"/fault/status=503,retryafter=7/x", 503, L"", 7},
      {L"/fault/status=503/x", 503, L"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Job job(L"u", 0, 0);
    job.file->State = FileStatus::SizeCheck;
    HttpClient client;
    client.SetUrl(server().url(Unique(c.path)));
    int64_t size = 0;
    EXPECT_EQ(client.GetSizeFromRange(kDirect, job.file, size), c.result);
    EXPECT_EQ(client.Validator(), c.validator);
    EXPECT_EQ(client.RetryAfterSeconds(), c.retryAfter);
  }
}

// One client keeps its connection from one range to the next, and makes a
// new one for another server.
TEST_F(HttpClientTest, ConnectionIsKeptFromRangeToRange) {
  const std::wstring path = Unique(L"/gen/1048576/keep.bin");
  HttpClient client;
  client.SetUrl(server().url(path));
  RangeJob first(1048576, 0, 300000);
  RangeJob second(1048576, 300000, 300000);
  ASSERT_EQ(first.fetch(client), 0);
  ASSERT_EQ(second.fetch(client), 0);
  client.SetUrl(L"http://localhost:" + server().portText() + path);
  RangeJob third(1048576, 600000, 1000);
  ASSERT_EQ(third.fetch(client), 0);
  const std::vector<LoggedRequest> seen = server().requests(path, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].clientPort, seen[1].clientPort);
  EXPECT_NE(seen[1].clientPort, seen[2].clientPort);
}

// The sink takes the data piece by piece as it arrives; a piece it refuses
// ends the transfer as stopped, counting only the pieces it took.
TEST_F(HttpClientTest, GetRangeCountsOnlyWhatTheSinkTook) {
  const uint64_t size = 300000;
  Job job(L"u", 1048576, 1048576);
  uint64_t start = 1000, remaining = size;
  std::vector<uint8_t> taken;
  std::atomic<bool> refuse{false};
  // Takes the pieces that arrive before the place the server holds (handed
  // on while the client waits there), and refuses the first one after it.
  const HttpClient::RangeSink untilTheHold = [&](const uint8_t* data, uint32_t bytes) -> int64_t {
    if (refuse.load()) return -1;
    taken.insert(taken.end(), data, data + bytes);
    return bytes;
  };
  HttpClient client;
  const std::wstring hold = NewHold();
  client.SetUrl(server().url(Unique(L"/fault/stallat=100000,stall=60,hold=" + hold + L"/gen/1048576/sink.bin")));
  int32_t result;
  {
    WhenReceived release(job, 100000, client, hold, [&] { refuse.store(true); });
    result = client.GetRange(0, start, remaining, untilTheHold, kDirect, job.file);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(taken.size(), 100000u);
  EXPECT_EQ(start, 1000 + taken.size());
  EXPECT_EQ(start + remaining, 1000 + size);
  EXPECT_EQ(job.file->BytesComplete, taken.size());
  EXPECT_EQ(job.report.BytesComplete, taken.size());
  EXPECT_EQ(FirstWrongByte(taken.data(), 1000, taken.size()), -1);
  EXPECT_EQ(job.report.Error, DM_ERR_OK);  // the sink's owner records why it refused
}

// A range shortened while it arrives (another worker took its end): the
// sink keeps the bytes up to the new end and the transfer ends complete
// there, the rest of the answer left unread.
TEST_F(HttpClientTest, GetRangeEndsWhereTheSinkShortensIt) {
  Job job(L"u", 1048576, 1048576);
  uint64_t start = 0, remaining = 1048576;
  uint64_t end = 100000;  // where the range now ends
  std::vector<uint8_t> kept;
  const HttpClient::RangeSink upToTheEnd = [&](const uint8_t* data, uint32_t bytes) -> int64_t {
    const uint64_t room = end - kept.size();
    const uint32_t take = room < bytes ? static_cast<uint32_t>(room) : bytes;
    kept.insert(kept.end(), data, data + take);
    return take;
  };
  HttpClient client;
  client.SetUrl(server().url(Unique(L"/gen/1048576/short.bin")));
  EXPECT_EQ(client.GetRange(0, start, remaining, upToTheEnd, kDirect, job.file), 0);
  EXPECT_EQ(start, end);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(job.file->BytesComplete, end);
  EXPECT_EQ(FirstWrongByte(kept.data(), 0, kept.size()), -1);
}

// --- Error translation across the operations ----------------------------------

// What a job records for a server's answer: the request's raw result, then
// CheckINETError and, when that gives nothing, TranslateError.
// An error answer to a range comes back as its status, with nothing taken;
// the data job makes it the job's error (engine/datachunkjob_test.cpp).
TEST_F(HttpClientTest, ErrorStatusComesBackAsItIs) {
  for (const int status : {404, 403, 408, 500, 502, 503, 410}) {
    SCOPED_TRACE(status);
    RangeJob job(1048576, 0, 100);
    HttpClient client;
    client.SetUrl(server().url(Unique(L"/fault/status=" + std::to_wstring(status) + L"/x")));
    EXPECT_EQ(job.fetch(client), status);
    EXPECT_EQ(job.remaining, 100u);
    EXPECT_EQ(job.file->BytesComplete, 0u);
    EXPECT_EQ(job.report.Error, DM_ERR_OK);
  }
  // A result that is not an HTTP status: connection refused.
  EXPECT_EQ(StatusReport::CheckINETError(kCannotConnect), DM_ERR_NETWORK);
}

}  // namespace
