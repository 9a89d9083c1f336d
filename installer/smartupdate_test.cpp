/*
 * Tests the pure half of the update check: the query address from SmartUpdateQuery and the
 * manifest, how ReadSmartUpdateAnswer and IsNewer turn server text into an offer or none, the
 * release date text, the UTC calendar conversion, QuerySmartUpdate with a fetch lambda in place of
 * the network, and what AcceptSmartUpdate changes in a loaded manifest. Answer wraps items in a
 * declaration line and one retailupgrade element. FixedNow pins the clock to a leap day, so any
 * date that falls back shows "29 February, 2024" and cannot be mistaken for a date that was read.
 */
#include "installer/smartupdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/exception.h"
#include "foundation/strings.h"
#include "installer/installerjobrules.h"
#include "installer/trustpolicy.h"
#include "tests/support/tracecapture.h"

namespace {

using config_test::FakeEnvironment;
using testutil::TraceCapture;

// The installer file's URI and the SmartUpdateURI here are the values the query and
// AcceptSmartUpdate expectations compare against; the manifest names no language, so the query's
// language comes from the environment each test sets up.
const wchar_t* const kRetailManifest =
    L"<?xml version=\"1.0\"?>\n<DownloadManager><ProductRelease><ReleaseType>Retail</ReleaseType>"
    L"<PartnerId>100</PartnerId><PingModuleEntries>http://stats/ping?p=1</PingModuleEntries></ProductRelease>"
    L"<ProductData><Name>Sample Product</Name><Id>1</Id><MajorRevision>3.0</MajorRevision>"
    L"<Revision>3.0.0.100</Revision></ProductData>"
    L"<FileList type=\"installer\"><File type=\"exe\"><URI>http://mirror/3.0/SampleSetup.exe</URI></File></FileList>"
    L"<RetailCDInstallerExe>setup.exe</RetailCDInstallerExe>"
    L"<SmartUpdateURI>http://su.example.com/check?product=Sample</SmartUpdateURI></DownloadManager>";

// 29 February 2024, 12:00:00 UTC.
UtcTime FixedNow() { return UtcTime{2024, 2, 29, 12, 0, 0}; }

// The declaration line ends in "\r\n", so ReadSmartUpdateAnswer drops everything through the line
// feed and parses from "<smartupdate>"; the stray carriage return never reaches the parser.
std::wstring Answer(const std::wstring& items) {
  return L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<smartupdate><retailupgrade>" + items +
         L"</retailupgrade></smartupdate>";
}

const wchar_t* const kNewerItems =
    L"<version>3.1</version><releasedate>2010-03-15</releasedate>"
    L"<download>http://mirror/3.1/SampleSetup31.exe</download>";

SmartUpdateQuery SampleQuery() {
  SmartUpdateQuery query;
  query.baseUri = L"http://su.example.com/check?product=Sample";
  query.partnerId = L"100";
  query.language = L"EnglishBritish";
  query.languageId = L"0809";
  query.revision = L"3.0.0.100";
  query.windowsVersion = L"5.1.2600";
  query.servicePack = L"3";
  query.platformBits = L"32";
  return query;
}

// A worked trace of Url(): the language id "0809" gains a "0x" prefix, the Windows version gains
// ".2", and service pack "3" becomes "Service%20Pack%203" because its blanks are encoded.
TEST(SmartUpdateQuery, TheAddressCarriesEveryValueInItsPlace) {
  EXPECT_EQ(SampleQuery().Url(),
            L"http://su.example.com/check?product=Sample&PID=100&sulang=EnglishBritish&osuserlangid=0x0809"
            L"&version=3.0.0.100&osversion=5.1.2600.2&osspack=Service%20Pack%203&platform=32");
}

// Only the environment's language id "0809" is set, yet sulang comes out as "EnglishBritish", so
// MakeSmartUpdateQuery takes LANG from the manifest, which derives it from that id.
TEST(SmartUpdateQuery, TakesTheManifestsValues) {
  FakeEnvironment environment;
  environment.userLanguageId = L"0809";
  ProductManifest manifest(environment);
  ASSERT_TRUE(manifest.Load(kRetailManifest));
  const SmartUpdateQuery query = MakeSmartUpdateQuery(manifest, L"6.1.7601", L"1", L"64");
  EXPECT_EQ(query.Url(),
            L"http://su.example.com/check?product=Sample&PID=100&sulang=EnglishBritish&osuserlangid=0x0809"
            L"&version=3.0.0.100&osversion=6.1.7601.2&osspack=Service%20Pack%201&platform=64");
}

// One value for partnerId and the exact text it must become between "&PID=" and "&sulang=".
struct EncodingCase {
  const wchar_t* value;
  const wchar_t* inUrl;
};

class SmartUpdateQueryValue : public testing::TestWithParam<EncodingCase> {};

// A value can neither add a parameter, end the query nor break the request
// line; ordinary values stand as given.
TEST_P(SmartUpdateQueryValue, CannotChangeTheAddresssStructure) {
  SmartUpdateQuery query = SampleQuery();
  query.partnerId = GetParam().value;
  const std::wstring url = query.Url();
  // Matching the neighbours on both sides proves the value neither ended the parameter early nor
  // added one: "100&PID=666" must appear whole as "100%26PID%3D666".
  EXPECT_NE(url.find(std::wstring(L"&PID=") + GetParam().inUrl + L"&sulang="), std::wstring::npos) << url;
}

// Unreserved characters and "/", ":", "@" and "?" stand as given; the empty value leaves
// "&PID=&sulang="; carriage return and line feed become %0D%0A; the non-ASCII letter is written as
// its two UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, SmartUpdateQueryValue,
    testing::Values(EncodingCase{L"100", L"100"}, EncodingCase{L"A-1_b.c~", L"A-1_b.c~"},
                    EncodingCase{L"a/b:c@d?e", L"a/b:c@d?e"}, EncodingCase{L"", L""},
                    EncodingCase{L"100&PID=666", L"100%26PID%3D666"}, EncodingCase{L"1#frag", L"1%23frag"},
                    EncodingCase{L"1 2", L"1%202"}, EncodingCase{L"1+2;3", L"1%2B2%3B3"},
                    EncodingCase{L"50%", L"50%25"}, EncodingCase{L"\r\nHost: x", L"%0D%0AHost:%20x"},
                    EncodingCase{L"\x00C4rger", L"%C3%84rger"}));

TEST(SmartUpdateAnswer, ANewerVersionIsOffered) {
  const auto response = ReadSmartUpdateAnswer(Answer(kNewerItems));
  SmartUpdateOffer offer;
  EXPECT_TRUE(response->IsNewer(L"3.0.0.100", offer, FixedNow));
  EXPECT_EQ(offer.onlineVersion, L"3.1");
  EXPECT_EQ(offer.releaseDate, L"15 March, 2010");
  EXPECT_EQ(offer.downloadUrl, L"http://mirror/3.1/SampleSetup31.exe");
}

TEST(SmartUpdateAnswer, TheSameOrAnOlderVersionIsNoOfferButIsReported) {
  for (const wchar_t* version : {L"3.0.0.100", L"3.0", L"2.9.9"}) {
    const auto response = ReadSmartUpdateAnswer(
        Answer(std::wstring(L"<version>") + version +
               L"</version><releasedate>2010-03-15</releasedate><download>http://m/s.exe</download>"));
    SmartUpdateOffer offer;
    EXPECT_FALSE(response->IsNewer(L"3.0.0.100", offer, FixedNow)) << version;
    EXPECT_EQ(offer.onlineVersion, version);
  }
}

// Each of the three keys is left out in turn; the offer is prefilled with "before" to prove
// IsNewer leaves it untouched when a key is missing.
TEST(SmartUpdateAnswer, EachKeyIsRequired) {
  const std::vector<std::wstring> items = {L"<version>3.1</version>", L"<releasedate>2010-03-15</releasedate>",
                                           L"<download>http://m/s.exe</download>"};
  for (size_t missing = 0; missing < items.size(); ++missing) {
    std::wstring present;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != missing) present += items[i];
    }
    const auto response = ReadSmartUpdateAnswer(Answer(present));
    SmartUpdateOffer offer{L"before", L"before", L"before"};
    EXPECT_FALSE(response->IsNewer(L"3.0", offer, FixedNow)) << items[missing];
    EXPECT_EQ(offer.onlineVersion, L"before");
    EXPECT_EQ(offer.releaseDate, L"before");
    EXPECT_EQ(offer.downloadUrl, L"before");
  }
}

TEST(SmartUpdateAnswer, ReadsTheChildrenOfTheFirstRetailUpgrade) {
  const auto response = ReadSmartUpdateAnswer(
      L"<r><other><version>9.9</version></other>"
      L"<retailupgrade>\r\n  <!-- newest -->\r\n  <version>3.1</version><notes>n</notes><version>3.2</version>"
      L"</retailupgrade><retailupgrade><download>http://m/x.exe</download></retailupgrade></r>");
  // Only the first retailupgrade counts: the "other" element's version and the second
  // retailupgrade's download are ignored, the comment and white space give no value, an unknown
  // key is kept, and a repeated key keeps its last value ("3.2").
  const std::map<std::wstring, std::wstring> expected = {{L"version", L"3.2"}, {L"notes", L"n"}};
  EXPECT_EQ(response->Values(), expected);
}

TEST(SmartUpdateAnswer, TheDeclarationLineIsDropped) {
  // A declaration with an attribute the parser cannot read would fail the
  // whole answer if it were parsed.
  const auto response = ReadSmartUpdateAnswer(L"<?xml version=\"1.0\" x?>\n<r><retailupgrade>" +
                                              std::wstring(kNewerItems) + L"</retailupgrade></r>");
  // The declaration's unreadable attribute is never parsed, so all three values of kNewerItems
  // arrive.
  EXPECT_EQ(response->Values().size(), 3u);
  // Without "<?xml version=" the trailing line feed is not treated as the end of a declaration,
  // and nothing is cut.
  const auto plain = ReadSmartUpdateAnswer(L"<r><retailupgrade><version>1</version></retailupgrade></r>\n");
  EXPECT_EQ(plain->Values().size(), 1u) << "without a declaration nothing is dropped";
}

// An answer with no retailupgrade parses cleanly; being up to date is no error, so nothing is
// logged at TRACE_ERROR.
TEST(SmartUpdateAnswer, WithoutRetailUpgradeThereIsNoOfferAndNoParseError) {
  TraceCapture trace(TRACE_ERROR);
  const auto response = ReadSmartUpdateAnswer(L"<smartupdate><uptodate/></smartupdate>");
  SmartUpdateOffer offer;
  EXPECT_FALSE(response->IsNewer(L"3.0", offer, FixedNow));
  EXPECT_TRUE(trace.Messages().empty());
}

// Whatever the server or a man in the middle sends: no offer, no crash.
TEST(SmartUpdateAnswer, BrokenAndHostileAnswersOfferNothing) {
  // 100000 nested elements, an answer one space block past kMaxSmartUpdateAnswer, 200000 "<" and
  // an empty download element: none of them may crash or offer anything.
  std::wstring deep;
  for (int i = 0; i < 100000; ++i) deep += L"<retailupgrade>";
  std::wstring huge = Answer(kNewerItems);
  huge += std::wstring(kMaxSmartUpdateAnswer, L' ');
  const std::vector<std::wstring> answers = {
      L"", L"Service Unavailable", L"<html><body>404</body></html>", L"<r><retailupgrade><version>3.1",
      L"<r a>", L"<r><retailupgrade></wrong></r>", deep, huge, std::wstring(200000, L'<'),
      Answer(L"<version>3.1</version><releasedate>2010-03-15</releasedate><download/>")};
  TraceCapture trace(TRACE_ERROR);
  for (const std::wstring& answer : answers) {
    const auto response = ReadSmartUpdateAnswer(answer);
    SmartUpdateOffer offer;
    EXPECT_FALSE(response->IsNewer(L"3.0", offer, FixedNow)) << answer.substr(0, 60);
  }
  // At least one of these answers was logged as a parse failure, and the oversized one was refused
  // by its length before being parsed.
  EXPECT_TRUE(trace.Any(L"Error: Failed to Parse Smart Update Response"));
  EXPECT_TRUE(trace.Any(L"characters is too long"));
}

struct UnusableCase {
  const wchar_t* version;
  const wchar_t* download;
};

class SmartUpdateUnusableAnswer : public testing::TestWithParam<UnusableCase> {};

// An offer the stub could not show sensibly or would have to write outside
// the product folder is no offer.
TEST_P(SmartUpdateUnusableAnswer, OffersNothing) {
  const auto response = ReadSmartUpdateAnswer(Answer(std::wstring(L"<version>") + GetParam().version +
                                                     L"</version><releasedate>2010-03-15</releasedate><download>" +
                                                     GetParam().download + L"</download>"));
  SmartUpdateOffer offer;
  EXPECT_FALSE(response->IsNewer(L"3.0", offer, FixedNow)) << GetParam().version << " " << GetParam().download;
  // An unusable answer leaves the offer empty; IsNewer does not fill it and then say false.
  EXPECT_TRUE(offer.downloadUrl.empty());
}

// Versions: empty, starting with a letter or a dot, holding a control character, or a digit string
// over kMaxOnlineVersion. Addresses: other schemes, no file name, backslashes and dots, a query, a
// device name, user info, no scheme, and file names not ending in ".exe".
INSTANTIATE_TEST_SUITE_P(
    Answers, SmartUpdateUnusableAnswer,
    testing::Values(UnusableCase{L"", L"http://m/s.exe"}, UnusableCase{L"new", L"http://m/s.exe"},
                    UnusableCase{L".5", L"http://m/s.exe"}, UnusableCase{L"4.0\x0007", L"http://m/s.exe"},
                    UnusableCase{L"40000000000000000000000000000000000000000000000000000000000000001", L"http://m/s.exe"},
                    UnusableCase{L"4.0", L"ftp://m/s.exe"}, UnusableCase{L"4.0", L"file:///C:/s.exe"},
                    UnusableCase{L"4.0", L"http://m/dir/"}, UnusableCase{L"4.0", L"http://m/..\\..\\evil.exe"},
                    UnusableCase{L"4.0", L"http://m/s.exe?x=1"}, UnusableCase{L"4.0", L"http://m/CON"},
                    UnusableCase{L"4.0", L"http://user:pw@m/s.exe"}, UnusableCase{L"4.0", L"s.exe"},
                    // Only a program: a package, script or document would run through its handler.
                    UnusableCase{L"4.0", L"http://m/Setup.msi"}, UnusableCase{L"4.0", L"http://m/setup.bat"},
                    UnusableCase{L"4.0", L"http://m/setup.exe.js"}, UnusableCase{L"4.0", L"http://m/setup"},
                    UnusableCase{L"4.0", L"http://m/setupexe"}, UnusableCase{L"4.0", L"http://m/setup.ex_"}));

// The answer's SHA-256 is kept for the install step; one that is not a
// hash spoils the offer.
TEST(SmartUpdateAnswer, AnOffersHashAndItsProgramsName) {
  const std::wstring lower = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::wstring upper = L"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::wstring items;  // besides version and date
    bool offered;
    std::wstring sha256;
  };
  // ".exe" is accepted in any case; a lower-case hash is stored upper-case; white space around the
  // digits is trimmed; no "sha256" element means an empty hash and still an offer. An empty
  // element, 63 or 65 digits, a non-hex digit, an inner blank or a prefix refuse the offer, and so
  // does ".msi" even with a valid hash.
  const Case cases[] = {
      {L"<download>http://m/s.exe</download>", true, L""},
      {L"<download>http://m/SETUP.EXE</download>", true, L""},
      {L"<download>http://m/Setup.Exe</download><sha256>" + lower + L"</sha256>", true, upper},
      {L"<download>http://m/s.exe</download><sha256>\r\n  " + upper + L" \n</sha256>", true, upper},
      {L"<download>http://m/s.exe</download><sha256/>", false, L""},
      {L"<download>http://m/s.exe</download><sha256>" + lower.substr(1) + L"</sha256>", false, L""},
      {L"<download>http://m/s.exe</download><sha256>" + lower + L"0</sha256>", false, L""},
      {L"<download>http://m/s.exe</download><sha256>" + lower.substr(1) + L"g</sha256>", false, L""},
      {L"<download>http://m/s.exe</download><sha256>" + lower.substr(0, 32) + L" " + lower.substr(32) + L"</sha256>",
       false, L""},
      {L"<download>http://m/s.exe</download><sha256>sha256:" + lower + L"</sha256>", false, L""},
      {L"<download>http://m/s.msi</download><sha256>" + lower + L"</sha256>", false, L""},
  };
  for (const Case& c : cases) {
    // The items are converted to UTF-8 so a failure names the case that failed.
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.items));
    const auto response =
        ReadSmartUpdateAnswer(Answer(L"<version>3.1</version><releasedate>2010-03-15</releasedate>" + c.items));
    SmartUpdateOffer offer;
    EXPECT_EQ(response->IsNewer(L"3.0", offer, FixedNow), c.offered);
    EXPECT_EQ(offer.sha256, c.sha256);
    // The download address is empty exactly when the offer is refused, so a refusal never leaves a
    // half-filled offer.
    EXPECT_EQ(offer.downloadUrl.empty(), !c.offered);
  }
}

TEST(SmartUpdateAnswer, AVersionOfMaximalLengthIsStillRead) {
  // "9" and 63 zeros make exactly kMaxOnlineVersion characters, which is still read; the
  // unreadable release date "x" only falls back to today's date and does not spoil the offer.
  const std::wstring version = L"9" + std::wstring(kMaxOnlineVersion - 1, L'0');
  const auto response = ReadSmartUpdateAnswer(
      Answer(L"<version>" + version + L"</version><releasedate>x</releasedate><download>http://m/s.exe</download>"));
  SmartUpdateOffer offer;
  EXPECT_TRUE(response->IsNewer(L"3.0", offer, FixedNow));
  EXPECT_EQ(offer.onlineVersion, version);
}

struct DateCase {
  const wchar_t* releaseDate;
  const wchar_t* shown;
};

class ReleaseDate : public testing::TestWithParam<DateCase> {};

TEST_P(ReleaseDate, ShowsDayMonthAndYear) {
  EXPECT_EQ(ReleaseDateText(GetParam().releaseDate, FixedNow), GetParam().shown) << GetParam().releaseDate;
}

// The month and day are padded to two digits ("05"); whatever follows the day, including
// "T00:00:00Z", is ignored; a leading blank before the year is accepted but a blank before the "-"
// is not; 2012 has a 29 February and 2010 does not; year 1 shows as "0001". Years 0 and 10000, a
// minus sign, a doubled "-", a missing day and 20-digit numbers that would overflow all fall back.
INSTANTIATE_TEST_SUITE_P(
    Dates, ReleaseDate,
    testing::Values(
        DateCase{L"2010-03-15", L"15 March, 2010"}, DateCase{L"2010-03-15 10:20:30", L"15 March, 2010"},
        DateCase{L"2010-3-5", L"05 March, 2010"}, DateCase{L"2010-01-01T00:00:00Z", L"01 January, 2010"},
        DateCase{L" 2010-12-31", L"31 December, 2010"}, DateCase{L"2012-02-29", L"29 February, 2012"},
        DateCase{L"1-01-01", L"01 January, 0001"}, DateCase{L"9999-12-31", L"31 December, 9999"},
        // Unreadable or impossible dates show today's date.
        DateCase{L"", L"29 February, 2024"}, DateCase{L"15.03.2010", L"29 February, 2024"},
        DateCase{L"2010-03", L"29 February, 2024"}, DateCase{L"2010 -03-15", L"29 February, 2024"},
        DateCase{L"2010-13-01", L"29 February, 2024"}, DateCase{L"2010-00-10", L"29 February, 2024"},
        DateCase{L"2010-02-29", L"29 February, 2024"}, DateCase{L"2010-04-31", L"29 February, 2024"},
        DateCase{L"0-01-01", L"29 February, 2024"}, DateCase{L"10000-01-01", L"29 February, 2024"},
        DateCase{L"-2010-03-15", L"29 February, 2024"}, DateCase{L"2010--3-15", L"29 February, 2024"},
        DateCase{L"99999999999999999999-01-01", L"29 February, 2024"},
        DateCase{L"2010-99999999999999999999-01", L"29 February, 2024"},
        DateCase{L"March 15, 2010", L"29 February, 2024"}));

// 2000 is a leap year and 2100 is not, so 4107542400 lands on 1 March; 253402300799 is the last
// second of year 9999, and seconds outside that range are clamped rather than wrapped.
TEST(UtcTimeFromUnixSeconds, CalendarDates) {
  struct {
    int64_t seconds;
    UtcTime time;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1709208000, {2024, 2, 29, 12, 0, 0}},
      {1735689599, {2024, 12, 31, 23, 59, 59}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {253402300799, {9999, 12, 31, 23, 59, 59}},
      // Outside the four-digit years the time stops at the nearest end.
      {-1, {1970, 1, 1, 0, 0, 0}},
      {INT64_MAX, {9999, 12, 31, 23, 59, 59}},
  };
  for (const auto& c : cases) {
    const UtcTime t = UtcTimeFromUnixSeconds(c.seconds);
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int>({c.time.year, c.time.month, c.time.day, c.time.hour, c.time.minute, c.time.second}))
        << c.seconds;
  }
}

TEST(QuerySmartUpdate, AsksTheQueryAddressAndKeepsTheAnswer) {
  std::vector<std::wstring> asked;
  // The lambda records each address asked, proving exactly one fetch with the query's Url().
  const SmartUpdateFetch fetch = [&](const std::wstring& url) {
    asked.push_back(url);
    return Answer(kNewerItems);
  };
  std::unique_ptr<SmartUpdateResponse> response;
  SmartUpdateOffer offer;
  EXPECT_TRUE(QuerySmartUpdate(SampleQuery(), fetch, FixedNow, response, offer));
  EXPECT_EQ(asked, std::vector<std::wstring>{SampleQuery().Url()});
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->Values().at(L"version"), L"3.1");
  EXPECT_EQ(offer.downloadUrl, L"http://mirror/3.1/SampleSetup31.exe");
}

TEST(QuerySmartUpdate, NothingArrivedIsNoOffer) {
  std::unique_ptr<SmartUpdateResponse> response;
  SmartUpdateOffer offer;
  TraceCapture trace(TRACE_ERROR);
  // An empty fetch still leaves a non-null, empty response, and the empty text is logged as a
  // failed parse.
  EXPECT_FALSE(QuerySmartUpdate(SampleQuery(), [](const std::wstring&) { return std::wstring(); }, FixedNow,
                                response, offer));
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(response->Values().empty());
  EXPECT_TRUE(trace.Has(L"Error: Failed to Parse Smart Update Response\n"));
}

// environment_ is declared before manifest_, so it is constructed first; manifest_ is given it in
// the constructor and would see an unbuilt object if the order were swapped.
class AcceptSmartUpdateTest : public testing::Test {
 protected:
  AcceptSmartUpdateTest() : manifest_(environment_) { EXPECT_TRUE(manifest_.Load(kRetailManifest)); }
  // The first file of the "installer" list is the download AcceptSmartUpdate redirects.
  std::wstring InstallerUri() { return manifest_.FindFileList(L"installer")->files[0].uri; }

  FakeEnvironment environment_;
  ProductManifest manifest_;
  int pings_ = 0;
};

SmartUpdateOffer OfferOf(const std::wstring& url, const std::wstring& sha256 = L"") {
  return SmartUpdateOffer{L"3.1", L"15 March, 2010", url, sha256};
}

TEST_F(AcceptSmartUpdateTest, PingsAndRedirectsTheInstallerDownloadAndMarksItAsTheOffer) {
  const std::wstring oldHash(64, L'a');
  const std::wstring offerHash(64, L'B');
  struct Case {
    std::wstring sha256;
    std::wstring setting;
  };
  // Each case loads a fresh manifest: an upper-case hash is stored as given, an empty hash
  // replaces the "left over" value with empty text, and a lower-case hash is stored upper-case.
  // The manifest's own installer hash pin stays in every case.
  for (const Case& c : {Case{offerHash, offerHash}, Case{L"", L""}, Case{std::wstring(64, L'c'), std::wstring(64, L'C')}}) {
    ProductManifest manifest(environment_);
    ASSERT_TRUE(manifest.Load(kRetailManifest));
    manifest.SetSetting(kInstallerHashSetting, oldHash);
    manifest.SetSetting(kOfferHashSetting, L"left over");
    int pings = 0;
    EXPECT_TRUE(AcceptSmartUpdate(manifest, OfferOf(L"http://mirror/3.1/SampleSetup31.exe", c.sha256), [&] { ++pings; }));
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(manifest.FindFileList(L"installer")->files[0].uri, L"http://mirror/3.1/SampleSetup31.exe");
    EXPECT_EQ(manifest.GetSetting(L"InstallerExe"), L"SampleSetup31.exe");
    EXPECT_EQ(manifest.GetSetting(kOfferTakenSetting), L"1");
    EXPECT_EQ(manifest.GetSetting(kOfferHashSetting), c.setting);
    EXPECT_EQ(manifest.GetSetting(kInstallerHashSetting), oldHash) << "the manifest's own pin stays";
  }
}

TEST_F(AcceptSmartUpdateTest, TheAddressIsTakenLiterally) {
  // Percent signs are the address's own escapes, never format directives.
  const std::wstring url = L"http://mirror/a%20b/%s%%25/Setup%2031.exe";
  // A null sendPing still lets the offer be taken; the file name is the last path segment left
  // escaped, not "Setup 31.exe".
  EXPECT_TRUE(AcceptSmartUpdate(manifest_, OfferOf(url), nullptr));
  EXPECT_EQ(InstallerUri(), url);
  EXPECT_EQ(manifest_.GetSetting(L"InstallerExe"), L"Setup%2031.exe");
}

TEST_F(AcceptSmartUpdateTest, AFailedPingIsLoggedAndTheOfferStillTaken) {
  TraceCapture trace(TRACE_ERROR);
  // The thrown message "no network" appears after "Ping for State 4 : " in the log, and the
  // installer address still changes.
  EXPECT_TRUE(AcceptSmartUpdate(manifest_, OfferOf(L"http://mirror/3.1/S.exe"),
                                [] { throw Basalt::BaseException(L"test", 1, L"no network", 5); }));
  EXPECT_TRUE(trace.Has(L"Error: Ping for State 4 : no network"));
  EXPECT_EQ(InstallerUri(), L"http://mirror/3.1/S.exe");
}

TEST_F(AcceptSmartUpdateTest, AnAddressThatWouldNotBeOfferedChangesNothing) {
  const std::wstring hash(64, L'a');
  // An empty address, a directory, a name starting with dots, ftp, ".msi" and ".cmd" even with a
  // hash, a 63-digit hash and plain text as hash are all refused.
  for (const SmartUpdateOffer& offer :
       {OfferOf(L""), OfferOf(L"http://mirror/dir/"), OfferOf(L"http://mirror/..evil.exe"),
        OfferOf(L"ftp://mirror/S.exe"), OfferOf(L"http://mirror/S.msi", hash), OfferOf(L"http://mirror/S.cmd"),
        OfferOf(L"http://mirror/S.exe", hash.substr(1)), OfferOf(L"http://mirror/S.exe", L"not a hash")}) {
    EXPECT_FALSE(AcceptSmartUpdate(manifest_, offer, [&] { ++pings_; })) << Basalt::WideToUtf8(offer.downloadUrl);
  }
  // After eight refusals no setting was added, no ping was sent, and the installer address and
  // InstallerExe are the manifest's own.
  EXPECT_FALSE(manifest_.HasSetting(kOfferTakenSetting));
  EXPECT_EQ(pings_, 0);
  EXPECT_EQ(InstallerUri(), L"http://mirror/3.0/SampleSetup.exe");
  EXPECT_EQ(manifest_.GetSetting(L"InstallerExe"), L"SampleSetup.exe");
}

}  // namespace
