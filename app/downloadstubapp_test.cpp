#include "app/downloadstubapp.h"

#include <gtest/gtest.h>

#include "foundation/sync_win.h"
#include "tests/support/testutil_win.h"

namespace {

TEST(CommandLine, MinIsAPlainCaseSensitiveSubstring) {
  const struct {
    const wchar_t* line;
    int expected;
  } cases[] = {
      {L"", SW_SHOWNORMAL},
      {L"-min", SW_SHOWMINIMIZED},
      {L"/x -minimised", SW_SHOWMINIMIZED},
      {L"adomin-mint", SW_SHOWMINIMIZED},
      {L"-MIN", SW_SHOWNORMAL},
      {L"min", SW_SHOWNORMAL},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowCommandFor(c.line, SW_SHOWNORMAL), c.expected) << c.line;
  EXPECT_EQ(ShowCommandFor(nullptr, SW_SHOW), SW_SHOW);
}

std::wstring StubExe() { return testutil::BuildRoot() + L"\\app\\DownloadStub.exe"; }

TEST(SingleInstance, SecondInstanceExitsAndShowsTheFirstWindow) {
  // This process plays the first instance: it holds the mutex and a hidden
  // main window marked as such.
  Basalt::Mutex mutex(kSingleInstanceMutexName);
  HWND window = ::CreateWindowExW(0, L"STATIC", L"first instance", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, nullptr, nullptr);
  ASSERT_TRUE(window);
  ::SetPropW(window, kMainWindowProperty, reinterpret_cast<HANDLE>(1));
  EXPECT_FALSE(::IsWindowVisible(window));

  EXPECT_EQ(testutil::RunProcess(L"\"" + StubExe() + L"\"", 60000, true), -1);
  EXPECT_TRUE(::IsWindowVisible(window)) << "the second instance shows the first one's window";
  ::DestroyWindow(window);
}

}  // namespace
