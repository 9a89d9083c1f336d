/*
 * Pure font rules: heading and text font sizes derived from the screen's DPI with integer
 * rounding, and a lookup from manifest language ids to Windows character set numbers.
 */
#include "ui/fontrules.h"

#include <map>

namespace ui {

namespace {

// The Windows character set numbers, without the Windows header.
enum Charset {
  kAnsi = 0,
  kDefault = 1,
  kShiftJis = 128,
  kHangul = 129,
  kGb2312 = 134,
  kBig5 = 136,
  kGreek = 161,
  kTurkish = 162,
  kThai = 222,
  kEastEurope = 238,
  kRussian = 204,
};

}  // namespace

// Adding 48, half of 96, rounds to the nearest pixel with halves going down. At 72 DPI, (1728 +
// 48) / 96 = 18 rather than 18.5.
int TitleFontCellHeight(int verticalDpi) { return (24 * verticalDpi + 48) / 96; }

int TextFontPoints(int horizontalDpi) { return horizontalDpi <= 96 ? 8 : 7; }

// Example: 8 points at 96 DPI gives (768 + 36) / 72 = 11, returned as -11 so the height is the
// character height, not the cell height.
int FontHeightForPoints(int points, int verticalDpi) {
  // As MulDiv rounds: half away from zero.
  return -((points * verticalDpi + 36) / 72);
}

// Ids are matched exactly, case included. Any id missing from the table, such as "041E", gets
// kDefault (1).
int CharsetForLanguage(const std::wstring& languageId) {
  static const std::map<std::wstring, int> charsets = {
      {L"0402", kRussian},     {L"0804", kGb2312},     {L"0404", kBig5},       {L"041a", kEastEurope},
      {L"0405", kEastEurope},  {L"0406", kAnsi},       {L"0407", kAnsi},       {L"0413", kAnsi},
      {L"0409", kAnsi},        {L"0809", kAnsi},       {L"040b", kAnsi},       {L"040c", kAnsi},
      {L"0408", kGreek},       {L"040e", kEastEurope}, {L"0410", kAnsi},       {L"0411", kShiftJis},
      {L"0412", kHangul},      {L"0414", kAnsi},       {L"0415", kEastEurope}, {L"0816", kAnsi},
      {L"0416", kAnsi},        {L"0418", kEastEurope}, {L"0419", kRussian},    {L"041b", kEastEurope},
      {L"0c0a", kAnsi},        {L"041d", kAnsi},       {L"041e", kThai},       {L"041f", kTurkish},
  };
  const auto it = charsets.find(languageId);
  return it == charsets.end() ? kDefault : it->second;
}

}  // namespace ui
