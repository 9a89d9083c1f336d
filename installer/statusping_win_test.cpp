// The status pings on this machine: the client id in the registry (a key of
// the test's own under HKEY_CURRENT_USER), and whole pings sent through a
// pool to the local test server, which keeps their parameters.
#include "installer/statusping_win.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "tests/support/testserver_win.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::LoggedPing;
using testutil::TestServer;

// 8-4-4-4-12 upper-case hexadecimal digits.
bool IsClientIdText(const std::wstring& id) {
  // The length is checked first, so the indexing below stays within range.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must be dashes and every other position a digit or an upper-case
    // A to F; lower-case hex fails.
    if (dash ? id[i] != L'-' : !(std::iswdigit(id[i]) || (id[i] >= L'A' && id[i] <= L'F'))) return false;
  }
  return true;
}

// A client-id key of the test's own, removed afterwards.
class ClientIdKey : public testing::Test {
 protected:
  // The key must exist before each test, because ReadOrCreateClientId never creates it.
  void SetUp() override { ASSERT_TRUE(registry.KeyExists(setup.clientIdKey, true)); }
  void TearDown() override {
    // gtest runs TearDown even after a failed expectation, so the test's value and key are removed
    // either way.
    registry.DeleteValue(setup.clientIdKey, L"UId");
    registry.DeleteKey(setup.clientIdKey);
  }
  std::wstring Stored() const {
    std::wstring id;
    return registry.ReadString(setup.clientIdKey, L"UId", id) ? id : L"<none>";
  }

  static PingSetup TestKey() {
    PingSetup setup;
    setup.clientIdRoot = HKEY_CURRENT_USER;
    // The process id in the name keeps test runs that happen at the same time from sharing a key.
    setup.clientIdKey = Basalt::FormatW(L"Software\\DownloadStubPingTests-%lu", ::GetCurrentProcessId());
    return setup;
  }

  const Basalt::Registry registry{HKEY_CURRENT_USER};
  PingSetup setup = TestKey();
};

TEST_F(ClientIdKey, MadeOnceStoredAndKept) {
  const std::wstring first = ReadOrCreateClientId(setup);
  EXPECT_TRUE(IsClientIdText(first)) << Basalt::WideToUtf8(first);
  EXPECT_EQ(Stored(), first);
  // The second call reads what the first one stored, so the id stays the same.
  EXPECT_EQ(ReadOrCreateClientId(setup), first);
  // An id some earlier version stored is used as it is.
  ASSERT_TRUE(registry.WriteString(setup.clientIdKey, L"UId", L"kept-as-it-is"));
  // Any non-empty text is returned unchanged; its format is not checked.
  EXPECT_EQ(ReadOrCreateClientId(setup), L"kept-as-it-is");
  // An empty one counts as none.
  ASSERT_TRUE(registry.WriteString(setup.clientIdKey, L"UId", L""));
  const std::wstring replaced = ReadOrCreateClientId(setup);
  EXPECT_TRUE(IsClientIdText(replaced));
  EXPECT_EQ(Stored(), replaced);
}

TEST_F(ClientIdKey, WithoutTheKeyEachCallMakesANewIdAndCreatesNothing) {
  PingSetup missing = setup;
  // A subkey that SetUp never created, so both the read and the write fail.
  missing.clientIdKey += L"\\absent";
  const std::wstring first = ReadOrCreateClientId(missing);
  const std::wstring second = ReadOrCreateClientId(missing);
  EXPECT_TRUE(IsClientIdText(first));
  EXPECT_TRUE(IsClientIdText(second));
  // Different ids show that nothing was stored between the two calls.
  EXPECT_NE(first, second);
  // The failed write did not create the key.
  EXPECT_FALSE(registry.KeyExists(missing.clientIdKey));
}

// The expected text depends on the version resource that the test program is built with.
TEST(RunningStubVersion, IsTheTestProgramsFileVersionDotted) { EXPECT_EQ(RunningStubVersion(), L"3.1.4.15"); }

// A manifest whose statistics address is `pingBase` on the test server.
std::wstring PingManifest(const std::wstring& pingBase) {
  // The manifest supplies the PartnerId, Revision and PingModuleEntries values that the pings must
  // carry; it has no LANGID element.
  return L"<?xml version=\"1.0\"?>\n<DownloadManager><ProductRelease><ReleaseType>Online</ReleaseType>"
         L"<PartnerId>4711</PartnerId><PingModuleEntries>" +
         pingBase +
         L"</PingModuleEntries></ProductRelease><ProductData><Name>Ping Product</Name><Id>7</Id>"
         L"<MajorRevision>2.0</MajorRevision><Revision>2.0.1.5</Revision></ProductData>"
         L"<FileList type=\"installer\"><File type=\"exe\"><URI>http://127.0.0.1/s.exe</URI></File></FileList>"
         L"</DownloadManager>";
}

class PingsToTheServer : public ClientIdKey {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the client-id key exists before any ping is prepared.
    ClientIdKey::SetUp();
    ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)";
    // XML text: the base's "&" is written as an entity.
    std::wstring escaped;
    // The manifest is XML, so a raw "&" in the base would break parsing; it is written as "&amp;".
    for (wchar_t c : TestServer::Get().url(base)) escaped += c == L'&' ? std::wstring(L"&amp;") : std::wstring(1, c);
    ASSERT_TRUE(manifest.Load(PingManifest(escaped)));
    // A pool of the test's own, so TearDown can shut it down without touching the product's pool.
    setup.pool = &pool;
  }
  void TearDown() override {
    // The pool is shut down before the base class removes the registry key.
    pool.shutdown(5000);
    ClientIdKey::TearDown();
  }

  static config_test::FakeEnvironment GermanUser() {
    config_test::FakeEnvironment environment;
    // Each ping's "language" value is expected to equal this id, since the manifest names none.
    environment.userLanguageId = L"0407";
    return environment;
  }

  // A unique path keeps this test's pings apart in the server's log; "&product=Ping" is the base's
  // own query, which must survive unchanged.
  const std::wstring base = testutil::Unique(L"/ping") + L"&product=Ping";
  config_test::FakeEnvironment environment = GermanUser();
  ProductManifest manifest{environment};
  CommsThreadPool pool;
};

TEST_F(PingsToTheServer, CarryTheManifestTheMachineTheTimeAndTheClientId) {
  // One ping goes through each entry point, so both reach the server the same way.
  QueueStatusPing(&manifest, kPingInstallerJobStarted, setup);
  SendStatusPing(&manifest, kPingInstallerLaunched, setup);
  std::vector<LoggedPing> pings = TestServer::Get().pings(base, 2);
  ASSERT_EQ(pings.size(), 2u);
  // The pool may send them in either order.
  if (pings[0].param("status") != "1") std::swap(pings[0], pings[1]);
  const Basalt::SystemInfo system;
  const std::string os = Basalt::WideToUtf8(PingOsText(system.VersionText(), system.ServicePackMajorText(),
                                                       system.ServicePackMinorText(), system.PlatformBitsText()));
  // Both pings must carry the id that the first Prepare stored.
  const std::string clientId = Basalt::WideToUtf8(Stored());
  for (size_t i = 0; i < pings.size(); ++i) {
    const LoggedPing& ping = pings[i];
    SCOPED_TRACE(testing::Message() << "ping " << i);
    EXPECT_EQ(ping.param("status"), i == 0 ? "1" : "3");
    EXPECT_EQ(ping.param("product"), "Ping") << "the base's own query stays";
    EXPECT_EQ(ping.param("module"), "9100");
    EXPECT_EQ(ping.param("version"), "2.0.1.5");
    EXPECT_EQ(ping.param("dm_version"), "3.1.4.15");
    EXPECT_EQ(ping.param("language"), "0407");
    EXPECT_EQ(ping.param("partnerid"), "4711");
    EXPECT_EQ(ping.param("os"), os);
    const std::string t1 = ping.param("t1");
    ASSERT_FALSE(t1.empty());
    // t2 is recomputed from the t1 the server received, which checks the pair as sent.
    EXPECT_EQ(ping.param("t2"), std::to_string(PingTimeCheck(std::stoll(t1))));
    EXPECT_EQ(ping.param("clientid"), clientId);
  }
  EXPECT_TRUE(IsClientIdText(Stored()));
}

TEST_F(PingsToTheServer, AfterThePoolShutDownPingsAreDroppedQuietly) {
  // With the pool already shut down, a dropped ping must not log an error.
  pool.shutdown(5000);
  testutil::TraceCapture trace(TRACE_ERROR);
  SendStatusPing(&manifest, kPingFirstPause, setup);
  // A null manifest prepares and sends nothing, also without an error.
  SendStatusPing(nullptr, kPingFirstPause, setup);
  EXPECT_TRUE(trace.Messages().empty());
  // Pings of the other tests reach the server meanwhile; none is this base's.
  EXPECT_TRUE(TestServer::Get().pings(base, 0).empty());
}

}  // namespace
