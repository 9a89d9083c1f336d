/*
 * Checks that FormatW and FormatA read format strings with the Windows runtime's rules for string
 * width, size prefixes and padding, and that bad formats give empty text.
 */
#include "foundation/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Basalt::FormatA;
using Basalt::FormatW;

// One line of each kind the system's format strings use, read with the
// Windows runtime's rules.
TEST(FormatWide, StringsFollowTheRuntimeRules) {
  EXPECT_EQ(FormatW(L"[%s]", L"wide"), L"[wide]");
  // %S in a wide format takes a narrow argument.
  EXPECT_EQ(FormatW(L"[%S]", "narrow"), L"[narrow]");
  EXPECT_EQ(FormatW(L"[%hs|%ls|%ws]", "a", L"b", L"c"), L"[a|b|c]");
  EXPECT_EQ(FormatW(L"[%c%C]", L'x', 'y'), L"[xy]");
  EXPECT_EQ(FormatW(L"[%-6s|%6s|%.2s]", L"ab", L"cd", L"efgh"), L"[ab    |    cd|ef]");
  EXPECT_EQ(FormatW(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)");
}

TEST(FormatWide, IntegerSizesFollowTheRuntimeRules) {
  EXPECT_EQ(FormatW(L"%I64d", static_cast<int64_t>(5368709120LL)), L"5368709120");
  EXPECT_EQ(FormatW(L"%I64u|%llu", static_cast<uint64_t>(1) << 40, 7ULL), L"1099511627776|7");
  EXPECT_EQ(FormatW(L"%ld|%lu", static_cast<long>(-2147483647L - 1), 4294967295UL), L"-2147483648|4294967295");
  EXPECT_EQ(FormatW(L"%I32d|%d|%i", -1, 2, 3), L"-1|2|3");
  // h cuts to 16 bits: 70000 - 65536 = 4464, for both signed and unsigned.
  EXPECT_EQ(FormatW(L"%hd|%hu", 70000, 70000), L"4464|4464");
  EXPECT_EQ(FormatW(L"%05d|%-4d|%+d|%x|%X|%#x|%o", 42, 7, 3, 255, 255, 255, 8), L"00042|7   |+3|ff|FF|0xff|10");
  // * takes width 4 for the 1, and .* takes precision 3 for the 2, which pads that number to 002.
  EXPECT_EQ(FormatW(L"%*d|%.*d", 4, 1, 3, 2), L"   1|002");
  EXPECT_EQ(FormatW(L"%04d/%02d/%02d %05d: ", 2026, 1, 2, 345), L"2026/01/02 00345: ");
}

TEST(FormatWide, FloatsAndPercent) {
  EXPECT_EQ(FormatW(L"%.2f%%", 12.345), L"12.35%");
  EXPECT_EQ(FormatW(L"%g", 0.5), L"0.5");
}

TEST(FormatNarrow, StringsAreTheOtherWayRound) {
  // In a narrow format %s is narrow and %S wide, the reverse of the wide case.
  EXPECT_EQ(FormatA("[%s|%S]", "narrow", L"wide"), "[narrow|wide]");
  EXPECT_EQ(FormatA("Thread::stop %d\n", 12), "Thread::stop 12\n");
  EXPECT_EQ(FormatA("%I64d", static_cast<int64_t>(-9000000000LL)), "-9000000000");
}

TEST(Format, InvalidFormatsAreRefused) {
  // A dangling %, an unknown conversion, %n and a size prefix without a conversion are each
  // refused, so each result is empty.
  for (const wchar_t* bad : {L"%", L"abc %y", L"%n", L"%I64"}) {
    EXPECT_EQ(FormatW(bad), L"") << bad;
  }
}

}  // namespace
