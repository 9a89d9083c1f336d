/*
 * Tests the pure font rules at several resolutions and language ids. It also tests how
 * DialogTextValue fills placeholders for each Fill kind.
 */
#include "ui/fontrules.h"

#include <gtest/gtest.h>

#include "ui/dialogtexts.h"

namespace ui {
namespace {

TEST(FontRules, TextFontPointsByResolution) {
  EXPECT_EQ(TextFontPoints(72), 8);
  EXPECT_EQ(TextFontPoints(96), 8);
  // 96 DPI is the last resolution that gets 8 points, and 97 the first that gets 7.
  EXPECT_EQ(TextFontPoints(97), 7);
  EXPECT_EQ(TextFontPoints(120), 7);
  EXPECT_EQ(TextFontPoints(144), 7);
}

TEST(FontRules, HeadingGrowsWithTheScreen) {
  const struct {
    int dpi;
    int height;
  } cases[] = {{96, 24}, {120, 30}, {144, 36}, {192, 48}, {72, 18}};
  for (const auto& c : cases) EXPECT_EQ(TitleFontCellHeight(c.dpi), c.height) << c.dpi;
}

// Each expected value is points × DPI / 72 rounded to the nearest pixel and negated. For example,
// 7 points at 120 DPI is 11.67, which becomes -12.
TEST(FontRules, HeightsRoundToTheNearestPixel) {
  EXPECT_EQ(FontHeightForPoints(8, 96), -11);   // 10.67
  EXPECT_EQ(FontHeightForPoints(7, 120), -12);  // 11.67
  EXPECT_EQ(FontHeightForPoints(8, 120), -13);  // 13.33
  EXPECT_EQ(FontHeightForPoints(9, 96), -12);   // exactly 12
  EXPECT_EQ(FontHeightForPoints(7, 144), -14);
}

// Each character set in the table is checked at least once. Unknown ids and ids in a different
// case both fall back to 1.
TEST(FontRules, CharsetsOfTheScripts) {
  EXPECT_EQ(CharsetForLanguage(L"0409"), 0);
  EXPECT_EQ(CharsetForLanguage(L"0411"), 128);
  EXPECT_EQ(CharsetForLanguage(L"0412"), 129);
  EXPECT_EQ(CharsetForLanguage(L"0804"), 134);
  EXPECT_EQ(CharsetForLanguage(L"0404"), 136);
  EXPECT_EQ(CharsetForLanguage(L"041e"), 222);
  EXPECT_EQ(CharsetForLanguage(L"0408"), 161);
  EXPECT_EQ(CharsetForLanguage(L"0419"), 204);
  EXPECT_EQ(CharsetForLanguage(L"0405"), 238);
  EXPECT_EQ(CharsetForLanguage(L"041f"), 162);
  EXPECT_EQ(CharsetForLanguage(L"0401"), 1);  // not a language of the manifest
  EXPECT_EQ(CharsetForLanguage(L"041E"), 1);  // ids are compared exactly
}

// The Fill kind decides which values go into the %s slots, in order. ProductName uses the name;
// NameAndRevision uses the name and then "3.0"; VersionAndDate uses the third and fourth values.
// Fill::None returns the string untouched, "%s" included.
TEST(DialogTexts, FillsEachTextsPlaceholders) {
  const DialogValues values{L"Sample", L"3.0", L"3.1", L"2026-12-01"};
  const DialogText title{1027, 155, TextFont::Title, Fill::ProductName};
  const DialogText line{1028, 156, TextFont::Text, Fill::NameAndRevision};
  const DialogText version{1038, 161, TextFont::Text, Fill::VersionAndDate};
  const DialogText plain{1029, 157, TextFont::Text, Fill::None};
  EXPECT_EQ(DialogTextValue(title, L"Welcome to %s", values), L"Welcome to Sample");
  EXPECT_EQ(DialogTextValue(line, L"%s %s here", values), L"Sample 3.0 here");
  EXPECT_EQ(DialogTextValue(version, L"%s\r\n%s", values), L"3.1\r\n2026-12-01");
  EXPECT_EQ(DialogTextValue(plain, L"100%s", values), L"100%s");
}

}  // namespace
}  // namespace ui
