#include "app/downloadstubapp.h"

#include <gtest/gtest.h>

#include "foundation/handle.h"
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

// How a child process ended: RunProcess's -1 alone cannot tell "exited with
// -1" from "never started" or "still running at the bound".
struct ChildEnd {
  bool started = false;
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
};

// Runs `exe` while this thread's windows keep answering, for at most a
// minute; a child still running then is ended and reported as not ended.
ChildEnd RunPumping(const std::wstring& exe) {
  ChildEnd end;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe + L"\"";
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return end;
  end.started = true;
  Basalt::ScopedHandle process(pi.hProcess), thread(pi.hThread);
  const DWORD began = ::GetTickCount();
  HANDLE h = process.get();
  while (!end.ended && ::GetTickCount() - began < 60000) {
    if (::MsgWaitForMultipleObjects(1, &h, FALSE, 100, QS_ALLINPUT) == WAIT_OBJECT_0) end.ended = true;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  if (!end.ended) {
    ::TerminateProcess(h, 1);
    ::WaitForSingleObject(h, 10000);
    return end;
  }
  ::GetExitCodeProcess(h, &end.exitCode);
  return end;
}

TEST(SingleInstance, SecondInstanceExitsAndShowsTheFirstWindow) {
  // This process plays the first instance: it holds the mutex and a hidden
  // main window marked as such.
  Basalt::Mutex mutex(kSingleInstanceMutexName);
  HWND window = ::CreateWindowExW(0, L"STATIC", L"first instance", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, nullptr, nullptr);
  ASSERT_TRUE(window);
  ::SetPropW(window, kMainWindowProperty, reinterpret_cast<HANDLE>(1));
  EXPECT_FALSE(::IsWindowVisible(window));

  const ChildEnd second = RunPumping(StubExe());
  ASSERT_TRUE(second.started) << "the stub did not start";
  ASSERT_TRUE(second.ended) << "gave up after 60 s waiting for the second instance to end by itself";
  EXPECT_EQ(second.exitCode, static_cast<DWORD>(-1)) << "the start-up failure's exit code";
  EXPECT_TRUE(::IsWindowVisible(window)) << "the second instance shows the first one's window";
  ::DestroyWindow(window);
}

}  // namespace

namespace {

// The exe carries both manifests as UTF-16LE resources of type 24.
TEST(EmbeddedResources, ExeCarriesBothManifests) {
  Basalt::ScopedModule exe(::LoadLibraryExW(StubExe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(exe);
  for (const wchar_t* name : {L"NORVIK_MANIFEST", L"NORVIK_LANG_MANIFEST"}) {
    HRSRC found = ::FindResourceW(exe.get(), name, MAKEINTRESOURCEW(24));
    ASSERT_TRUE(found) << name;
    const DWORD size = ::SizeofResource(exe.get(), found);
    const auto* text = static_cast<const wchar_t*>(::LockResource(::LoadResource(exe.get(), found)));
    ASSERT_TRUE(text);
    const std::wstring content(text, size / sizeof(wchar_t));
    EXPECT_NE(content.find(L"<?xml"), std::wstring::npos) << name;
  }
  HRSRC lang = ::FindResourceW(exe.get(), L"NORVIK_LANG_MANIFEST", MAKEINTRESOURCEW(24));
  const auto* units = static_cast<const wchar_t*>(::LockResource(::LoadResource(exe.get(), lang)));
  EXPECT_EQ(units[0], 0xFEFF) << "the language manifest starts with a byte-order mark";
}

}  // namespace
