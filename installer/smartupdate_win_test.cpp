// The update check against the local test server (tests/httpserver), which
// ctest starts before this exe: the query that goes out and what comes of
// the answers that come back.
#include "installer/smartupdate_win.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"

namespace {

using testutil::TestServer;
using testutil::Unique;

class SmartUpdateWinTest : public testing::Test {
 protected:
  // A test cannot run without the shared test server, so it stops here; the language id "0407" is
  // what makes the query carry "sulang=Deutsch".
  void SetUp() override {
    ASSERT_TRUE(server().ready());
    environment_.userLanguageId = L"0407";
  }
  static TestServer& server() { return TestServer::Get(); }

  // A retail manifest whose update address is `base`.
  std::unique_ptr<ProductManifest> Manifest(const std::wstring& base) {
    auto manifest = std::make_unique<ProductManifest>(environment_);
    // The ping and installer addresses point at port 1 on the loopback, so nothing in these tests
    // can reach a real download.
    EXPECT_TRUE(manifest->Load(
        L"<?xml version=\"1.0\"?>\n<DownloadManager><ProductRelease><ReleaseType>Retail</ReleaseType>"
        L"<PartnerId>100</PartnerId><PingModuleEntries>http://127.0.0.1:1/ping</PingModuleEntries>"
        L"</ProductRelease><ProductData><Name>Sample</Name><Id>1</Id><MajorRevision>3.0</MajorRevision>"
        L"<Revision>3.0.0.100</Revision></ProductData><FileList type=\"installer\"><File type=\"exe\">"
        L"<URI>http://127.0.0.1:1/SampleSetup.exe</URI></File></FileList>"
        L"<RetailCDInstallerExe>setup.exe</RetailCDInstallerExe><SmartUpdateURI>" +
        base + L"</SmartUpdateURI></DownloadManager>"));
    return manifest;
  }

  config_test::FakeEnvironment environment_;
};

// Written to the server's root as bytes; the "\r\n" after the declaration is dropped when the
// answer is read.
const char kNewer[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<smartupdate><retailupgrade><version>3.1</version>"
    "<releasedate>2010-03-15</releasedate><download>http://127.0.0.1:1/3.1/SampleSetup31.exe</download>"
    "</retailupgrade></smartupdate>\r\n";

TEST_F(SmartUpdateWinTest, AsksWithTheManifestsAndTheMachinesValues) {
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"su_newer.xml"), kNewer));
  const std::wstring base = Unique(L"/su_newer.xml");
  const auto manifest = Manifest(server().url(base));

  std::unique_ptr<SmartUpdateResponse> response;
  SmartUpdateOffer offer;
  EXPECT_TRUE(QuerySmartUpdate(*manifest, response, offer));
  EXPECT_EQ(offer.onlineVersion, L"3.1");
  EXPECT_EQ(offer.releaseDate, L"15 March, 2010");
  EXPECT_EQ(offer.downloadUrl, L"http://127.0.0.1:1/3.1/SampleSetup31.exe");

  const Basalt::SystemInfo system;
  // The expected query is built from the same SystemInfo calls as the code under test, so the test
  // holds on any Windows version, service pack and platform.
  const std::wstring query = base + L"&PID=100&sulang=Deutsch&osuserlangid=0x0407&version=3.0.0.100&osversion=" +
                             system.VersionText() + L".2&osspack=Service%20Pack%20" +
                             system.ServicePackMajorText() + L"&platform=" + system.PlatformBitsText();
  // Exactly one request with this path and query reached the server, so the address went out as
  // built and was not retried.
  EXPECT_EQ(server().requests(query).size(), 1u) << "expected " << Basalt::WideToUtf8(query);
}

TEST_F(SmartUpdateWinTest, AnAnswerThatIsNotOneOffersNothing) {
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"su_html.xml"), "<html><body>Hello</body></html>"));
  ASSERT_TRUE(testutil::WriteFileBytes(server().rootPath(L"su_newer.xml"), kNewer));
  // The server's error pages carry a body, which is read and refused too.
  for (const wchar_t* path : {L"/su_html.xml", L"/fault/status=503/su", L"/su_missing.xml",
                              L"/fault/drop=40/su_newer.xml"}) {
    SCOPED_TRACE(path);
    const auto manifest = Manifest(server().url(Unique(path)));
    std::unique_ptr<SmartUpdateResponse> response;
    SmartUpdateOffer offer;
    EXPECT_FALSE(QuerySmartUpdate(*manifest, response, offer));
    ASSERT_NE(response, nullptr);
  }
}

TEST_F(SmartUpdateWinTest, NoServerOrNoAddressOffersNothing) {
  // Port 1 on the loopback refuses the connection at once.
  for (const wchar_t* base : {L"http://127.0.0.1:1/su?product=Sample", L""}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(FetchSmartUpdateAnswer(std::wstring(base) + L"&PID=100").empty());
  }
  // A manifest with an empty SmartUpdateURI makes the whole check end with no offer.
  const auto manifest = Manifest(L"");
  std::unique_ptr<SmartUpdateResponse> response;
  SmartUpdateOffer offer;
  EXPECT_FALSE(QuerySmartUpdate(*manifest, response, offer));
}

}  // namespace
