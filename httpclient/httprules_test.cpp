/*
 * Tests the pure HTTP rules natively, mostly as tables in which each row feeds one rule and names
 * the result it must give, with SCOPED_TRACE naming the row when a check fails. The Content-Range
 * test also captures error-level trace messages, to show which inputs log and with what text. The
 * CheckIsFinished test builds a StatusReport holding two files, so that one file can see an error
 * set through another. The Utf8Stream tests decode the same bytes cut at every offset through the
 * Decode helper, showing that the text does not depend on where a body was cut.
 */
#include "httpclient/httprules.h"

#include <gtest/gtest.h>

#include "tests/support/tracecapture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

using HttpRules::RangeAnswer;


// One row of the Content-Range table: the value read, then the total returned, the start and size
// it must leave, and whether the read logs the error.
struct ContentRangeCase {
  const wchar_t* value;
  int64_t total;
  int64_t start;
  int64_t size;  // -7: left untouched
  bool logged;   // "Unable to read bytes from Content Range"
};

// Sizes are inclusive: "bytes 100-199/1000" gives start 100 and size 199 - 100 + 1 = 100. The 5
// GiB and 4294967296 rows need all 64 bits, and the "trailing" row shows that text after the total
// is ignored.
TEST(ContentRange, ReadsTotalStartAndSize) {
  const int64_t k5GiB = 5368709120LL;
  const ContentRangeCase cases[] = {
      {L"bytes 0-1/5000", 5000, 0, 2, false},
      {L"bytes 0-1/0", 0, 0, 2, false},  // the server says the file is empty
      {L"bytes 100-199/1000", 1000, 100, 100, false},
      {L"bytes  7-7/8", 8, 7, 1, false},
      {L"bytes 5368708120-5368709119/5368709120", k5GiB, k5GiB - 1000, 1000, false},
      {L"bytes 4294967296-4294967299/9000000000", 9000000000LL, 4294967296LL, 4, false},
      {L"bytes 0-1/5000 trailing", 5000, 0, 2, false},
      {L"", -1, 0, -7, false},                  // no header: size untouched, nothing logged
      {L"bytes */1000", -1, 0, 0, true},        // unsatisfied range: total unknown
      {L"bytes 0-1", -1, 0, 0, true},
      {L"Bytes 0-1/10", -1, 0, 0, true},        // the unit is read as written
      {L"bytes 0 -1/10", -1, 0, 0, true},
      {L"bytes 5-3/10", -1, 0, 0, true},        // last before first
      {L"bytes -5-3/10", -1, 0, 0, true},
      {L"bytes 0-1/-10", -1, 0, 0, true},
      {L"bytes 0-1/99999999999999999999", -1, 0, 0, true},  // does not fit in 64 bits
  };
  // The capture is made inside the loop, so it holds only this row's messages, and a logging row
  // cannot make a later, silent row fail.
  for (const ContentRangeCase& c : cases) {
    SCOPED_TRACE(c.value);
    testutil::TraceCapture errors(TRACE_ERROR);
    // No row expects -9, so every read must write start; -7 is the size a row expects when the
    // value leaves size untouched, which only the empty value does.
    int64_t start = -9, size = -7;
    EXPECT_EQ(HttpRules::ParseContentRange(c.value, start, size), c.total);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(size, c.size);
    // The exact text is part of what is checked; it names GetBytesFromRange, the member that
    // forwards to this parser.
    const std::vector<std::wstring> expected =
        c.logged ? std::vector<std::wstring>{L"HttpClient::GetBytesFromRange() - Unable to read bytes from Content Range"}
                 : std::vector<std::wstring>{};
    EXPECT_EQ(errors.Messages(), expected);
  }
}

TEST(ContentRange, UnsatisfiedRangeNamesTheTotal) {
  EXPECT_EQ(HttpRules::ParseUnsatisfiedRange(L"bytes */0"), 0);
  EXPECT_EQ(HttpRules::ParseUnsatisfiedRange(L"bytes */5368709120"), 5368709120LL);
  EXPECT_EQ(HttpRules::ParseUnsatisfiedRange(L"bytes 0-1/10"), -1);
  EXPECT_EQ(HttpRules::ParseUnsatisfiedRange(L"bytes */"), -1);
  EXPECT_EQ(HttpRules::ParseUnsatisfiedRange(L""), -1);
}

// A body in a Content-Encoding is not the file's bytes.
TEST(AnswerHeaders, OnlyIdentityEncodingIsTheFile) {
  // Blanks around the value are ignored and so is letter case, so " Identity " counts as no
  // encoding.
  EXPECT_TRUE(HttpRules::IsIdentityEncoding(L""));
  EXPECT_TRUE(HttpRules::IsIdentityEncoding(L" Identity "));
  EXPECT_FALSE(HttpRules::IsIdentityEncoding(L"gzip"));
  // A list that names identity together with another coding is still refused, because some coding
  // has been applied to the body.
  EXPECT_FALSE(HttpRules::IsIdentityEncoding(L"identity, gzip"));
  EXPECT_FALSE(HttpRules::IsIdentityEncoding(L"br"));
}

// A strong ETag is a quoted tag; a weak "W/" tag and an unquoted value both fall back to the
// Last-Modified date.
TEST(AnswerHeaders, ValidatorIsAStrongEtagElseTheDate) {
  const wchar_t kDate[] = L"Thu, 01 Jan 2015 00:00:00 GMT";
  EXPECT_EQ(HttpRules::ChooseValidator(L"\"gen-5000\"", kDate), L"\"gen-5000\"");
  EXPECT_EQ(HttpRules::ChooseValidator(L"W/\"weak\"", kDate), kDate) << "If-Range takes no weak tag";
  EXPECT_EQ(HttpRules::ChooseValidator(L"unquoted", kDate), kDate);
  EXPECT_EQ(HttpRules::ChooseValidator(L"", kDate), kDate);
  EXPECT_EQ(HttpRules::ChooseValidator(L"", L""), L"");
  // A non-ASCII ETag and a date holding a tab are both rejected, so with neither usable the result
  // is empty.
  EXPECT_EQ(HttpRules::ChooseValidator(L"\"a\u00e9\"", L"x\ty"), L"") << "nothing that could not go back in a header";
}

TEST(AnswerHeaders, RetryAfterInSecondsOrAsADate) {
  // The Unix seconds of the date used in the rows below; each date row gives the date minus now,
  // never below 0.
  const int64_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const wchar_t* value;
    int64_t now;
    int64_t seconds;
  } cases[] = {
      {L"120", 0, 120},
      {L" 5 ", 0, 5},
      {L"0", 0, 0},
      {L"Sun, 06 Nov 1994 08:49:37 GMT", kNov6 - 30, 30},
      {L"Sun, 06 Nov 1994 08:49:37 GMT", kNov6 + 30, 0},  // already past
      {L"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599 - 1, 1},
      {L"soon", 0, -1},
      {L"-5", 0, -1},
      {L"", 0, -1},
      {L"99999999999999999999", 0, -1},
      {L"Sun, 06 Nov 1994 08:49:37 PST", 0, -1},
      {L"Sun, 36 Nov 1994 08:49:37 GMT", 0, -1},
  };
  // The 2028 row checks that 29 February in a leap year is read: now is one second before the
  // date, so the wait is 1. A zone other than GMT, day 36, a negative number and a 20-digit number
  // are all refused with -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HttpRules::ParseRetryAfter(c.value, c.now), c.seconds);
  }
}

// "12abc" stops at the first non-digit and gives 12, "abc" gives 0; INT64_MAX still fits but one
// more gives -1, and "-0" gives 0 because it is not below zero.
TEST(ContentLength, ReadsLikeTheRuntimeButSixtyFourBit) {
  const struct {
    const wchar_t* value;
    int64_t size;
  } cases[] = {
      {L"1000", 1000},
      {L"0", 0},
      {L"  42", 42},
      {L"+42", 42},
      {L"12abc", 12},
      {L"abc", 0},
      {L"", 0},
      {L"2147483648", 2147483648LL},  // beyond 32 bits
      {L"5368709120", 5368709120LL},
      {L"9223372036854775807", INT64_MAX},
      {L"9223372036854775808", -1},  // does not fit
      {L"-5", -1},                   // a negative length is not usable
      {L"-0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HttpRules::ParseContentLength(c.value), c.size);
  }
}

// The last byte is start + size - 1: 489344 + 559232 - 1 = 1048575, and 2147483647 + 2 - 1 =
// 2147483648 crosses the 31-bit boundary without wrapping.
TEST(RangeHeader, AsksForInclusiveSixtyFourBitBounds) {
  EXPECT_EQ(HttpRules::RangeHeader(0, 2), L"Range: bytes=0-1");
  EXPECT_EQ(HttpRules::RangeHeader(489344, 559232), L"Range: bytes=489344-1048575");
  EXPECT_EQ(HttpRules::RangeHeader(5368709120ULL - 1000, 1000), L"Range: bytes=5368708120-5368709119");
  EXPECT_EQ(HttpRules::RangeHeader(2147483647ULL, 2), L"Range: bytes=2147483647-2147483648");
}

// The row {5001, 0, 5000, 100} differs in both total and start yet gives kFileChanged, so the
// total is checked first; a total of -1 skips both checks.
TEST(RangeAnswerCheck, ChangedFileAndMovedStartAreRefused) {
  const struct {
    int64_t parsedTotal, parsedStart;
    uint64_t knownTotal, requestedStart;
    RangeAnswer answer;
  } cases[] = {
      {5000, 100, 5000, 100, RangeAnswer::kAccept},
      {-1, 0, 5000, 100, RangeAnswer::kAccept},  // unreadable header: nothing to check against
      {5001, 100, 5000, 100, RangeAnswer::kFileChanged},
      {5001, 0, 5000, 100, RangeAnswer::kFileChanged},
      {5000, 0, 5000, 100, RangeAnswer::kStartMoved},  // e.g. a 200 with the whole body
      {5000, 0, 5000, 0, RangeAnswer::kAccept},
      {5368709120LL, 5368708120LL, 5368709120ULL, 5368708120ULL, RangeAnswer::kAccept},
      {5368709120LL, 1073741824LL, 5368709120ULL, 5368708120ULL, RangeAnswer::kStartMoved},  // 32-bit wrap
      {1073741824LL, 0, 5368709120ULL, 0, RangeAnswer::kFileChanged},
  };
  for (const auto& c : cases) {
    // The wrap rows use 5368708120 and 5368709120 taken modulo 2^32, which both give 1073741824,
    // so a start or total truncated to 32 bits is caught.
    SCOPED_TRACE(testing::Message() << c.parsedTotal << " " << c.parsedStart << " " << c.knownTotal << " "
                                    << c.requestedStart);
    EXPECT_EQ(HttpRules::CheckRangeAnswer(c.parsedTotal, c.parsedStart, c.knownTotal, c.requestedStart), c.answer);
  }
}

// The ASSERTs stop the test when the flag values change, since every expected result below is
// built from these two constants.
TEST(TranslateError, MapsStatusCodesToDownloadErrors) {
  const int32_t kServerBusy = DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT;  // 0x11005
  const int32_t kNetworkTransient = DM_ERR_NETWORK | DM_ERR_TRANSIENT;      // 0x11007
  ASSERT_EQ(kServerBusy, 0x11005);
  ASSERT_EQ(kNetworkTransient, 0x11007);
  const struct {
    int32_t code;
    int32_t result;
  } cases[] = {
      {0, 0},
      {100, kServerBusy}, {300, kServerBusy}, {304, kServerBusy}, {307, kServerBusy},
      {402, kServerBusy}, {408, kServerBusy}, {409, kServerBusy}, {410, kServerBusy},
      {415, kServerBusy}, {449, kServerBusy}, {500, kServerBusy}, {502, kServerBusy},
      {503, kServerBusy},
      {416, DM_ERR_NETWORK},
      {404, kNetworkTransient}, {200, kNetworkTransient}, {206, kNetworkTransient},
      {301, kNetworkTransient}, {302, kNetworkTransient}, {401, kNetworkTransient},
      {403, kNetworkTransient}, {407, kNetworkTransient}, {501, kNetworkTransient},
      {504, kNetworkTransient}, {1, kNetworkTransient}, {3, kNetworkTransient},
      {static_cast<int32_t>(0x80072F00), kNetworkTransient},
      {static_cast<int32_t>(0x80004005), kNetworkTransient},
  };
  // The code is streamed into the failure message, so a failing row shows which status it was.
  for (const auto& c : cases) {
    EXPECT_EQ(HttpRules::TranslateError(c.code), c.result) << c.code;
  }
}

// A refused certificate or downgrade is its own error, never transient and
// never the network's; near codes stay what they were.
TEST(ServerIdentity, RefusedCertificatesAndDowngradesAreTheirOwnError) {
  // The first ten rows are server identity failures; each later row differs from one of them only
  // slightly, in code, facility or HRESULT form, and must stay an ordinary result.
  struct Case {
    uint32_t result;
    bool identity;
    const wchar_t* name;
  } cases[] = {
      {0x80072F8F, true, L"ERROR_WINHTTP_SECURE_FAILURE"},  // 12175: the flags tell more
      {0x80072F05, true, L"ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
      {0x80072F06, true, L"ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
      {0x80072F0D, true, L"ERROR_WINHTTP_SECURE_INVALID_CA"},
      {0x80072F19, true, L"ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
      {0x80072F7C, true, L"ERROR_WINHTTP_REDIRECT_FAILED"},  // https -> http refused
      {0x80072F7D, true, L"ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
      {0x80072F89, true, L"ERROR_WINHTTP_SECURE_INVALID_CERT"},
      {0x80072F8A, true, L"ERROR_WINHTTP_SECURE_CERT_REVOKED"},
      {0x80072F93, true, L"ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE"},
      {0x80072EFD, false, L""},  // 12029 cannot connect: the network
      {0x80072F00, false, L""},  // 12032 the engine's changed file
      {0x80072F78, false, L""},  // 12152 invalid server response
      {0x00002F8F, false, L""},  // the bare Win32 code is no request result
      {0x80042F8F, false, L""},  // another facility
      {503, false, L""},
  };
  // Each identity failure must translate to exactly DM_ERR_SERVER_IDENTITY; for the other results
  // only the base code is compared, because flags such as the transient one may be added.
  for (const Case& c : cases) {
    const int32_t result = static_cast<int32_t>(c.result);
    EXPECT_EQ(HttpRules::IsServerIdentityFailure(result), c.identity) << std::hex << c.result;
    EXPECT_EQ(std::wstring(HttpRules::ServerIdentityFailureName(result)), c.name) << std::hex << c.result;
    const int32_t code = HttpRules::TranslateError(result);
    if (c.identity) {
      EXPECT_EQ(code, DM_ERR_SERVER_IDENTITY) << std::hex << c.result;
    } else {
      EXPECT_NE(BaseErrorCode(code), DM_ERR_SERVER_IDENTITY) << std::hex << c.result;
    }
    // An identity failure must never come back with the transient flag set.
    EXPECT_FALSE(IsTransientError(HttpRules::TranslateError(result)) && c.identity);
  }
}

// Known flags are named from the lowest bit up, and unknown bits follow as one hex number: 0x2002
// is 0x2 (INVALID_CERT) and then 0x2000.
TEST(ServerIdentity, FailureFlagsAreNamedForTheLog) {
  EXPECT_EQ(HttpRules::SecureFailureFlagNames(0), L"none");
  EXPECT_EQ(HttpRules::SecureFailureFlagNames(0x20), L"CERT_DATE_INVALID");
  EXPECT_EQ(HttpRules::SecureFailureFlagNames(0x18), L"INVALID_CA|CERT_CN_INVALID");
  EXPECT_EQ(HttpRules::SecureFailureFlagNames(0x80000008), L"INVALID_CA|SECURITY_CHANNEL_ERROR");
  EXPECT_EQ(HttpRules::SecureFailureFlagNames(0x2000), L"0x2000");
  EXPECT_EQ(HttpRules::SecureFailureFlagNames(0x2002), L"INVALID_CERT|0x2000");
}

// Done, every paused state and any job error stop a transfer; so does the
// error of another file of the same job.
TEST(CheckIsFinished, StopsOnDoneOrPausedStateOrAJobError) {
  // Two files share one report, so an error recorded through either file reaches the job that both
  // belong to.
  StatusReport report;
  FileStatus* file = report.AddFile(std::make_unique<FileStatus>(L"http://h/a", L"C:\\t\\a", L"job", L"C:\\e\\a.dat", 10, 0));
  FileStatus* other = report.AddFile(std::make_unique<FileStatus>(L"http://h/b", L"C:\\t\\b", L"job", L"C:\\e\\b.dat", 10, 0));
  // CheckIsFinished reads the job error through the file's Report pointer, which is pointed at the
  // report here.
  file->Report = &report;
  other->Report = &report;
  // Every state 0 to 7 is crossed with no error, a transient error and a disk error; a transfer
  // must stop when the state is 3 or more, or when there is any error.
  for (uint32_t state = 0; state <= 7; ++state) {
    for (int32_t error : {DM_ERR_OK, DM_ERR_NETWORK | DM_ERR_TRANSIENT, DM_ERR_DISK_SPACE}) {
      SCOPED_TRACE(testing::Message() << "state " << state << " error " << error);
      file->State = state;
      report.Error = error;
      EXPECT_EQ(HttpRules::CheckIsFinished(*file), state >= 3 || error != 0);
    }
  }
  // A running state and no error, so the job error set through the other file is the only cause
  // left to stop.
  file->State = FileStatus::GetRanges;
  report.Error = DM_ERR_OK;
  other->Report->SetError(DM_ERR_NETWORK);  // another file of the job failed
  EXPECT_TRUE(HttpRules::CheckIsFinished(*file));

  // With no report there is no job error to read, so only the file's own state can stop it, as the
  // paused state does.
  FileStatus orphan(L"http://h/c", L"C:\\t\\c", L"job", L"C:\\e\\c.dat", 10, 0);  // no report
  EXPECT_FALSE(HttpRules::CheckIsFinished(orphan));
  orphan.State = FileStatus::PausedGetWhole;
  EXPECT_TRUE(HttpRules::CheckIsFinished(orphan));
}

// Every non-empty credential gives the same "***", so neither its text nor its length reaches the
// log.
TEST(MaskCredential, NeverShowsTheCredential) {
  EXPECT_EQ(HttpRules::MaskCredential(L""), L"");
  EXPECT_EQ(HttpRules::MaskCredential(L"x"), L"***");
  EXPECT_EQ(HttpRules::MaskCredential(L"a much longer s3cr:et"), L"***");
}

// Feeds `bytes` cut at the given offsets and returns the text.
std::wstring Decode(const std::string& bytes, const std::vector<size_t>& cuts) {
  HttpRules::Utf8Stream stream;
  std::wstring text;
  size_t from = 0;
  for (size_t cut : cuts) {
    text += stream.Feed(bytes.data() + from, cut - from);
    from = cut;
  }
  text += stream.Feed(bytes.data() + from, bytes.size() - from);
  return text + stream.Flush();
}

// The string is 1 + 2 + 3 + 4 + 1 = 11 bytes; each single cut from 1 to 10 is tried, and then
// every byte is fed as a piece of its own.
TEST(Utf8Stream, CharactersCutBetweenPiecesSurvive) {
  // "aé€😀b": 1, 2, 3 and 4-byte characters.
  const std::string bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  // The emoji is a surrogate pair where wchar_t holds 2 bytes and a single code point where it
  // holds 4, as in a native non-Windows build.
  const std::wstring expected = std::wstring(L"a\u00E9\u20AC") +
                                (sizeof(wchar_t) == 2 ? std::wstring(L"\xD83D\xDE00") : std::wstring(1, wchar_t(0x1F600))) +
                                L"b";
  EXPECT_EQ(Decode(bytes, {}), expected);
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Decode(bytes, {cut}), expected);
  }
  std::vector<size_t> everyByte;
  for (size_t cut = 1; cut < bytes.size(); ++cut) everyByte.push_back(cut);
  EXPECT_EQ(Decode(bytes, everyByte), expected);
}

// After Flush the same stream keeps decoding, so a stray continuation byte fed afterwards becomes
// one U+FFFD and 'z' is read normally.
TEST(Utf8Stream, PieceStopsAtItsFirstZeroByteAndBrokenTailIsReplaced) {
  HttpRules::Utf8Stream stream;
  const char piece[] = {'o', 'k', '\0', 'x', 'y'};
  EXPECT_EQ(stream.Feed(piece, sizeof(piece)), L"ok");
  EXPECT_EQ(stream.Feed("\xE2\x82", 2), L"");  // held back
  EXPECT_EQ(stream.Flush(), L"\uFFFD\uFFFD");  // the body ended inside a character
  EXPECT_EQ(stream.Feed("\x80z", 2), L"\uFFFDz");  // a stray continuation byte
  // Broken sequences: each bad byte is replaced and the next one is read on
  // its own, the same wherever the pieces were cut.
  const std::string broken = "\xE2" "A" "\xC3\xC3\xA9" "\xF0\x80\x80\x80" "\xED\xA0\x80" "\xF4\x90\x80\x80" "B";
  const std::wstring expected = std::wstring(L"\uFFFDA\uFFFD\u00E9") + std::wstring(4, L'\uFFFD') +
                                std::wstring(3, L'\uFFFD') + std::wstring(4, L'\uFFFD') + L"B";
  // The cut runs from 0 to the full size, so empty pieces at either end are fed too. A lead byte
  // followed by a byte that cannot continue it, such as 'A' or a second C3, costs only that lead
  // byte.
  for (size_t cut = 0; cut <= broken.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Decode(broken, {cut}), expected);
  }
}

}  // namespace
