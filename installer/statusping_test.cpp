/*
 * Tests the pure parts of a ping: PingUrl's exact text and parameter order, the encoding that
 * keeps a value from adding a parameter, CRC-32 and the time check against fixed values, and the
 * OS, stub-version and client-id texts.
 */
#include "installer/statusping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "installer/queryvalue.h"

namespace {

// Every sample value uses only characters that EncodeQueryValue keeps, so the expected address can
// be written out literally.
PingFields SampleFields() {
  PingFields fields;
  fields.base = L"http://stats.example.com/ping?product=Sample&sub=Setup";
  fields.state = kPingInstallerJobStarted;
  fields.version = L"3.0.0.100";
  fields.stubVersion = L"1.0.0.0";
  fields.language = L"0409";
  fields.partner = L"100";
  fields.os = L"6.1.7601.1.0.1";
  fields.t1 = 1268650000;
  fields.clientId = L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  return fields;
}

TEST(PingUrl, CarriesEveryValueInItsPlace) {
  // t2 comes from PingTimeCheck rather than a literal, so this test checks where t2 goes, not the
  // checksum itself.
  EXPECT_EQ(PingUrl(SampleFields()),
            L"http://stats.example.com/ping?product=Sample&sub=Setup&module=9100&status=1&version=3.0.0.100"
            L"&dm_version=1.0.0.0&language=0409&partnerid=100&os=6.1.7601.1.0.1&t1=1268650000&t2=" +
                std::to_wstring(PingTimeCheck(1268650000)) +
                L"&clientid=0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
}

// A ping that ends a download carries what the download took after the
// usual values, which stay as they were; a failed resume shows its error.
TEST(PingUrl, ClosingPingCarriesTheDownloadsTimings) {
  struct Case {
    PingDownload download;
    const wchar_t* tail;
  };
  // The second case checks -1 printed with its sign, a byte count above 32 bits, and resumed true
  // written as 1.
  const Case cases[] = {
      {{120, 8400, 104857600, 12483047, 5, 0, 0, false, 0},
       L"&dl_first_ms=120&dl_ms=8400&dl_bytes=104857600&dl_speed=12483047&dl_conns=5&dl_retries=0&dl_busy=0"
       L"&dl_resume=0&dl_error=0"},
      {{-1, 30000, 5000000000ull, 166666, 2, 7, 3, true, 1007},
       L"&dl_first_ms=-1&dl_ms=30000&dl_bytes=5000000000&dl_speed=166666&dl_conns=2&dl_retries=7&dl_busy=3"
       L"&dl_resume=1&dl_error=1007"},
  };
  for (const Case& c : cases) {
    PingFields fields = SampleFields();
    fields.state = kPingInstallerLaunched;
    // The address without a download is built first, so the comparison shows that the tail is only
    // appended and nothing before it changes.
    const std::wstring plain = PingUrl(fields);
    fields.hasDownload = true;
    fields.download = c.download;
    EXPECT_EQ(plain + c.tail, PingUrl(fields));
  }
}

TEST(PingUrl, ABaseWithoutAQueryGetsTheParametersAppendedDirectly) {
  PingFields fields = SampleFields();
  fields.base = L"http://stats.example.com/ping";
  // rfind with position 0 finds only a match at the start, so comparing the result with 0 tests
  // that the address starts with this text.
  EXPECT_EQ(PingUrl(fields).rfind(L"http://stats.example.com/ping&module=9100&status=1&", 0), 0u);
}

TEST(PingUrl, AValueCannotAddOrEndAParameter) {
  PingFields fields = SampleFields();
  fields.partner = L"100&status=0";
  fields.version = L"3.0 beta#2";
  const std::wstring url = PingUrl(fields);
  // The encoded "&" and "=" keep the partner text as one value, and the following "&" shows that
  // the value ends where the next parameter starts.
  EXPECT_NE(url.find(L"&partnerid=100%26status%3D0&"), std::wstring::npos) << url;
  EXPECT_NE(url.find(L"&version=3.0%20beta%232&"), std::wstring::npos) << url;
  // The only "status=" left is the real "status=1", so no injected parameter got through.
  EXPECT_EQ(url.find(L"status=0"), std::wstring::npos);
}

TEST(QueryValue, KeepsWhatCannotStructureAQueryAndEncodesTheRest) {
  EXPECT_EQ(EncodeQueryValue(L"AZaz09-._~!$'()*,:@/?"), L"AZaz09-._~!$'()*,:@/?");
  EXPECT_EQ(EncodeQueryValue(L"a b&c=d+e;f#g%h"), L"a%20b%26c%3Dd%2Be%3Bf%23g%25h");
  // A character outside ASCII is encoded as its UTF-8 bytes, and a control character is
  // percent-encoded too.
  EXPECT_EQ(EncodeQueryValue(L"\x00e9\n"), L"%C3%A9%0A");
  EXPECT_EQ(EncodeQueryValue(L""), L"");
}

TEST(PingTimeCheck, IsTheStandardCrc32OfTheEightLittleEndianBytes) {
  // The check value every CRC-32 implementation publishes.
  const char* nine = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(nine), std::strlen(nine)), 0xCBF43926u);
  EXPECT_EQ(Crc32(nullptr, 0), 0u);
  // Eight zero bytes, and t1 = 1 (01 00 00 00 00 00 00 00), as zlib's crc32 gives them.
  EXPECT_EQ(PingTimeCheck(0), 0x6522DF69u);
  EXPECT_EQ(PingTimeCheck(1), 0xA988DFF7u);
  // The byte order is little-endian whatever the value: the high bytes count.
  const uint8_t big[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x0E};
  // big lists the value's bytes from the lowest to the highest.
  EXPECT_EQ(PingTimeCheck(0x0EDCBA9876543210LL), Crc32(big, 8));
  // The two values differ only in the fifth byte, which shows that the upper four bytes are part
  // of the check.
  EXPECT_NE(PingTimeCheck(0x100000000LL), PingTimeCheck(0));
}

TEST(PingOsText, JoinsVersionServicePackAndPlatform) {
  EXPECT_EQ(PingOsText(L"5.1.2600", L"3", L"0", L"32"), L"5.1.2600.3.0.0");
  EXPECT_EQ(PingOsText(L"6.1.7601", L"1", L"0", L"64"), L"6.1.7601.1.0.1");
}

TEST(PingStubVersion, CommaBlankBecomesADot) {
  EXPECT_EQ(PingStubVersion(L"3, 1, 4, 15"), L"3.1.4.15");
  EXPECT_EQ(PingStubVersion(L"1.0.0.0"), L"1.0.0.0");
  // A comma without a following blank stays as it is.
  EXPECT_EQ(PingStubVersion(L"1,2, 3"), L"1,2.3");
  EXPECT_EQ(PingStubVersion(L""), L"");
}

TEST(ClientId, IsTheGuidTextWithoutItsBraces) {
  EXPECT_EQ(ClientIdFromGuidText(L"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"), L"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  // A text shorter than two characters gives an empty id.
  EXPECT_EQ(ClientIdFromGuidText(L"{"), L"");
}

}  // namespace
