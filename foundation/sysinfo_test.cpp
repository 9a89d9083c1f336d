/*
 * Tests SystemInfo's version predicates and OS names on hand-built version records passed to the
 * test constructor. It then checks the live machine's folders, language id and bitness, and how
 * the test executable's own path splits into folder and file name. The table-driven test builds
 * one record per release with Version. Each Case row gives the expected name and six predicate
 * results, and a failure is reported under the row's label.
 */
#include "foundation/sysinfo.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace {

// Sets only the fields the predicates and texts read. The build number is fixed at 1234 so
// VersionText has a known result, and productType 1 is VER_NT_WORKSTATION unless a row passes
// another.
OSVERSIONINFOEXW Version(DWORD platform, DWORD major, DWORD minor, WORD spMajor = 0, BYTE productType = 1,
                         const wchar_t* spText = L"") {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  v.dwPlatformId = platform;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.dwBuildNumber = 1234;
  v.wServicePackMajor = spMajor;
  v.wProductType = productType;
  // At most 127 characters are copied into the 128-character field, which v{} zeroed, so the text
  // always stays terminated.
  wcsncpy(v.szCSDVersion, spText, 127);
  return v;
}

constexpr DWORD NT = VER_PLATFORM_WIN32_NT;
constexpr DWORD W9X = VER_PLATFORM_WIN32_WINDOWS;

struct Case {
  const char* label;
  OSVERSIONINFOEXW version;
  const wchar_t* name;
  // Aggregate initialisation fills these six in order, so each row's booleans must follow this
  // order exactly.
  bool xpsp2OrLater, vistaOrLater, vistaSp1OrLater, ntUpToVista, win9x, w2003sp;
};

TEST(SystemInfoVersions, PredicatesAndNames) {
  // OSName ignores the product type, so the 5.0 workstation row still expects "Windows 2000
  // Server" and Server 2008 (6.0, type 3) expects "Windows Vista". It has no branch past 6.0, so
  // Windows 7 and 10 expect an empty name.
  const Case cases[] = {
      {"NT4", Version(NT, 4, 0, 6), L"Windows NT4", false, false, false, true, false, false},
      {"2000 workstation", Version(NT, 5, 0, 4, 1), L"Windows 2000 Server", false, false, false, true, false, false},
      {"XP SP1", Version(NT, 5, 1, 1), L"Windows XP", false, false, false, true, false, false},
      {"XP SP2", Version(NT, 5, 1, 2), L"Windows XP", true, false, false, true, false, false},
      {"2003 SP2", Version(NT, 5, 2, 2, 3, L"Service Pack 2"), L"Windows 2003 Server", false, false, false, true,
       false, true},
      {"2003 no SP", Version(NT, 5, 2, 0, 3, L""), L"Windows 2003 Server", false, false, false, true, false, false},
      {"Vista", Version(NT, 6, 0, 0), L"Windows Vista", false, true, false, true, false, false},
      {"Vista SP1", Version(NT, 6, 0, 1), L"Windows Vista", false, true, true, true, false, false},
      {"Server 2008", Version(NT, 6, 0, 1, 3), L"Windows Vista", false, true, true, true, false, false},
      {"Windows 7", Version(NT, 6, 1, 0), L"", false, true, true, true, false, false},
      {"Windows 10", Version(NT, 10, 0, 0), L"", false, true, true, false, false, false},
      {"Windows 98", Version(W9X, 4, 10), L"", false, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    Basalt::SystemInfo info(c.version);
    EXPECT_EQ(info.OSName(), c.name) << c.label;
    EXPECT_EQ(info.IsXPSP2OrLater(), c.xpsp2OrLater) << c.label;
    EXPECT_EQ(info.IsVistaOrLater(), c.vistaOrLater) << c.label;
    EXPECT_EQ(info.IsVistaSP1OrLater(), c.vistaSp1OrLater) << c.label;
    EXPECT_EQ(info.IsNTUpToVista(), c.ntUpToVista) << c.label;
    EXPECT_EQ(info.IsWin9x(), c.win9x) << c.label;
    EXPECT_EQ(info.Is2003WithServicePack(), c.w2003sp) << c.label;
  }
}

TEST(SystemInfoVersions, InvalidRecordAnswersFalse) {
  // With valid false, every predicate fails before the version numbers are compared, so even an XP
  // SP2 record answers false and has no name.
  Basalt::SystemInfo info(Version(NT, 5, 1, 2), false);
  EXPECT_FALSE(info.IsXP());
  EXPECT_FALSE(info.IsXPSP2OrLater());
  EXPECT_FALSE(info.IsVistaOrLater());
  EXPECT_EQ(info.OSName(), L"");
}

TEST(SystemInfoVersions, Texts) {
  Basalt::SystemInfo info(Version(NT, 5, 1, 3));
  // Major 5, minor 1 and Version's fixed build 1234 are joined with dots; the service pack minor
  // was left at 0.
  EXPECT_EQ(info.VersionText(), L"5.1.1234");
  EXPECT_EQ(info.ServicePackMajorText(), L"3");
  EXPECT_EQ(info.ServicePackMinorText(), L"0");
}

TEST(SystemInfoMachine, FoldersAndLanguage) {
  // Reads the real machine, so only shapes are checked. The temp folder comes back without a
  // trailing backslash, the language id is LOCALE_ILANGUAGE's four hex digits, and the bitness is
  // one of two texts.
  Basalt::SystemInfo info;
  EXPECT_TRUE(info.valid());
  const std::wstring temp = info.TempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), L'\\');
  EXPECT_FALSE(info.CommonAppDataFolder().empty());
  EXPECT_FALSE(info.WindowsFolder().empty());
  const std::wstring lang = info.UserLanguageId();
  ASSERT_EQ(lang.size(), 4u);
  for (wchar_t c : lang) EXPECT_TRUE(iswxdigit(c)) << lang;
  const std::wstring bits = info.PlatformBitsText();
  EXPECT_TRUE(bits == L"32" || bits == L"64");
}

TEST(ApplicationPaths, FolderAndExeName) {
  Basalt::Application app;
  // Depends on the test binary being built as foundation_tests.exe. Folder keeps the trailing
  // backslash, so the two parts concatenate back into Path.
  EXPECT_EQ(app.ExeName(), L"foundation_tests.exe");
  EXPECT_EQ(app.Folder() + app.ExeName(), app.Path());
  EXPECT_EQ(app.Folder().back(), L'\\');
}

}  // namespace
