#include "config/file_name.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNameFromUri, TextAfterTheLastSlash) {
  EXPECT_EQ(FileNameFromUri(L"http://127.0.0.1:8765/download/Setup.exe"), L"Setup.exe");
  EXPECT_EQ(FileNameFromUri(L"Setup.exe"), L"Setup.exe");
  EXPECT_EQ(FileNameFromUri(L"http://host/dir/"), L"");
  EXPECT_EQ(FileNameFromUri(L""), L"");
  EXPECT_EQ(FileNameFromUri(L"http://host/a\\..\\b.exe"), L"a\\..\\b.exe");
}

struct NameCase {
  const wchar_t* name;
  bool safe;
};

class SafeFileName : public testing::TestWithParam<NameCase> {};

TEST_P(SafeFileName, AcceptsOnlyPlainNames) {
  EXPECT_EQ(IsSafeFileName(GetParam().name), GetParam().safe) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, SafeFileName,
    testing::Values(
        NameCase{L"SampleProductSetup.exe", true}, NameCase{L"setup_en-GB (2).exe", true},
        NameCase{L"\x0423\x0441\x0442\x0430\x043D\x043E\x0432\x043A\x0430.exe", true},
        NameCase{L"noextension", true}, NameCase{L".hidden", true}, NameCase{L"CONSOLE.exe", true},
        NameCase{L"COM10.exe", true}, NameCase{L"LPT0", true},
        // Leaving the folder or naming another one.
        NameCase{L"", false}, NameCase{L".", false}, NameCase{L"..", false}, NameCase{L"..\\evil.exe", false},
        NameCase{L"a..b.exe", false}, NameCase{L"dir\\setup.exe", false}, NameCase{L"dir/setup.exe", false},
        NameCase{L"C:setup.exe", false}, NameCase{L"setup.exe:stream", false},
        // Characters Windows refuses in a file name.
        NameCase{L"a<b.exe", false}, NameCase{L"a>b.exe", false}, NameCase{L"a\"b.exe", false},
        NameCase{L"a|b.exe", false}, NameCase{L"setup.exe?x=1", false}, NameCase{L"*.exe", false},
        NameCase{L"tab\t.exe", false}, NameCase{L"nl\n.exe", false}, NameCase{L"del\x7f.exe", false},
        // Names Windows changes or maps to devices.
        NameCase{L"setup.exe.", false}, NameCase{L"setup.exe ", false}, NameCase{L"CON", false},
        NameCase{L"con.exe", false}, NameCase{L"Nul.txt", false}, NameCase{L"aux", false}, NameCase{L"PRN.x.y", false},
        NameCase{L"COM1", false}, NameCase{L"com9.exe", false}, NameCase{L"LPT3.dll", false},
        NameCase{L"CON .exe", false}, NameCase{L"CONOUT$", false}, NameCase{L"COM\x00B9", false}));

TEST(SafeFileNameLength, AtMost255Characters) {
  EXPECT_TRUE(IsSafeFileName(std::wstring(251, L'a') + L".exe"));
  EXPECT_FALSE(IsSafeFileName(std::wstring(252, L'a') + L".exe"));
}

}  // namespace
