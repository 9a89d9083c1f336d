// The application's status interfaces: what a worker's call becomes at the
// main window (a test window stands in for the dialogs), the language
// strings, and the logon restart entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/downloadstubapp.h"
#include "foundation/format.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/win.h"
#include "installer/runkey.h"
#include "records/dmerror.h"
#include "tests/support/recordingwindow_win.h"
#include "tests/support/testutil_win.h"
#include "ui/appmessages.h"

#include <shlobj.h>

namespace {

using testutil::RecordingWindow;

TEST(StatusInterface, InformingCallsArePostedQuestionsSentAndAnswered) {
  CDownloadStubApp app;
  RecordingWindow window;
  ASSERT_TRUE(window.hwnd());
  app.SetMainWindow(window.hwnd());
  // Queued replies in the order asked: Retry, Cancel and Ok answer the three retry questions, and
  // the final Ok answers the warning.
  window.Answer({kAnswerRetry, kAnswerCancel, kAnswerOk, kAnswerOk});
  // Atomic because the worker sets it while the main thread's pump reads it.
  std::atomic<bool> workerDone{false};
  // A question blocks its worker until the window has answered it.
  int blockedWhileAsked = 0;
  window.onMessage = [&](const RecordingWindow::Message& m) {
    // Counts the sent messages that arrive while the worker is still running, meaning while it
    // waits for an answer.
    if (m.sent && !workerDone) ++blockedWhileAsked;
  };

  std::vector<bool> retries;
  int32_t shown = -1;
  const std::wstring longTitle(200, L'T');
  std::thread worker([&] {
    // The calls go through the two interfaces from a thread other than the window's, as a worker's
    // calls would.
    IStatusUpdate& status = app;
    IDisplay& display = app;
    status.SetProgressRange(1022, 100);
    status.StepProgress(1022, 5);
    status.ResetProgress(1022);
    status.SetStatusText(1023, L"Downloading Norvik Suite...");
    // Sizes beyond 32 bits, 5 GiB in total with 3 GiB done, must reach the window intact.
    status.SetProgressBytes(1023, 5ull << 30, 3ull << 30);  // past 4 GiB
    retries.push_back(status.AskRetry(DM_ERR_NETWORK));
    retries.push_back(status.AskRetry(DM_ERR_NETWORK_DISCONNECTED | DM_ERR_TRANSIENT));
    // The third answer is Ok, not Retry, so this returns false.
    retries.push_back(status.AskRetry(DM_ERR_SERVER_NOT_AVAIL));
    status.ShowError(152);
    display.ShowMessage(longTitle.c_str(), L"Close the other installation first.", kMessageWarning, &shown);
    status.FinishInstall(0);
    workerDone = true;
  });
  // Eleven messages: five progress and status posts, three retry questions, the error, the warning
  // and the finish.
  const size_t expected = 11;
  // The main thread must pump messages, because the worker's sent questions wait until the window
  // answers them.
  EXPECT_TRUE(window.PumpUntil([&] { return workerDone && window.Messages().size() >= expected; }));
  worker.join();

  EXPECT_EQ(retries, (std::vector<bool>{true, false, false})) << "only Retry means retry";
  EXPECT_EQ(shown, kAnswerOk);
  // The five sent messages are the three retry questions, the error and the warning.
  EXPECT_EQ(blockedWhileAsked, 5);
  ASSERT_EQ(window.Messages().size(), expected);
  for (const RecordingWindow::Message& m : window.Messages()) {
    const bool question = m.id == EWM_SHOWERROR || m.id == EWM_SHOWMESSAGE;
    EXPECT_EQ(m.sent, question) << "message " << m.id;
  }

  const auto range = window.Of(EWM_PROGRESSRANGE);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].wParam, 1022u);
  EXPECT_EQ(HighWordOf(range[0].lParam), 100u);
  // The range of 100 sits in the high word, and the low word stays 0.
  EXPECT_EQ(range[0].lParam & 0xFFFF, 0);
  const auto step = window.Of(EWM_PROGRESSSTEP);
  ASSERT_EQ(step.size(), 1u);
  EXPECT_EQ(HighWordOf(step[0].lParam), 5u);
  ASSERT_EQ(window.Of(EWM_PROGRESSRESET).size(), 1u);
  const auto text = window.Of(EWM_STATUSTEXT);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].wParam, 1023u);
  EXPECT_EQ(text[0].text, L"Downloading Norvik Suite...");
  const auto bytes = window.Of(EWM_PROGRESSBYTES);
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].bytes.total, 5ull << 30);
  EXPECT_EQ(bytes[0].bytes.done, 3ull << 30);
  const auto error = window.Of(EWM_SHOWERROR);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].wParam, 152u);
  const auto finished = window.Of(EWM_INSTALLFINISHED);
  ASSERT_EQ(finished.size(), 1u);
  // A FinishInstall code of 0 reaches the window as wParam 1.
  EXPECT_EQ(finished[0].wParam, 1u);

  const auto questions = window.Of(EWM_SHOWMESSAGE);
  ASSERT_EQ(questions.size(), 4u);
  EXPECT_EQ(questions[0].request.kind, kMessageRetryError);
  EXPECT_EQ(questions[0].request.errorCode, DM_ERR_NETWORK);
  // An error-code question carries no title.
  EXPECT_EQ(questions[0].request.title[0], L'\0') << "the window picks the texts for an error code";
  EXPECT_EQ(questions[1].request.errorCode, DM_ERR_NETWORK_DISCONNECTED | DM_ERR_TRANSIENT);
  EXPECT_EQ(questions[3].request.kind, kMessageWarning);
  EXPECT_EQ(questions[3].request.errorCode, 0);
  // The 200-character title is cut to kMessageTitleUnits - 1 characters, which leaves room for its
  // terminator.
  EXPECT_EQ(std::wstring(questions[3].request.title), std::wstring(kMessageTitleUnits - 1, L'T')) << "cut to fit";
  EXPECT_EQ(std::wstring(questions[3].request.text), L"Close the other installation first.");
  // Detaching the window before it is destroyed keeps later calls from reaching a dead handle.
  app.SetMainWindow(nullptr);
}

TEST(StatusInterface, WithoutAWindowNothingIsAskedAndNothingLeaks) {
  CDownloadStubApp app;
  EXPECT_FALSE(app.AskRetry(DM_ERR_NETWORK));
  int32_t result = -1;
  EXPECT_EQ(app.ShowMessage(L"t", L"x", kMessageError, &result), 0);
  // The answer without a window is 0, and it is written into the result too.
  EXPECT_EQ(result, 0);
  // A snapshot of the payload count before the calls that would post payloads.
  const long outstanding = PayloadsOutstanding();
  app.SetStatusText(1023, L"nobody reads this");
  app.SetProgressBytes(1023, 1, 1);
  app.FinishInstall(0);
  EXPECT_EQ(PayloadsOutstanding(), outstanding) << "the payloads were freed";
  // A post without a window would become a message of this thread, its
  // payload never freed.
  MSG msg{};
  // A window handle of -1 makes PeekMessageW look only at messages posted to the thread itself.
  EXPECT_FALSE(::PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE))
      << "a thread message " << msg.message << " was left";
}

TEST(StatusInterface, MessageBoxStylesByKind) {
  EXPECT_EQ(MessageBoxStyleFor(kMessageWarning), static_cast<uint32_t>(MB_OKCANCEL | MB_ICONEXCLAMATION));
  EXPECT_EQ(MessageBoxStyleFor(kMessageError), static_cast<uint32_t>(MB_OK | MB_ICONHAND));
  EXPECT_EQ(MessageBoxStyleFor(kMessageRetryError), static_cast<uint32_t>(MB_RETRYCANCEL | MB_ICONHAND));
  // An unknown kind gives no style bits.
  EXPECT_EQ(MessageBoxStyleFor(7), 0u);
  EXPECT_EQ(kAnswerOk, IDOK);
  EXPECT_EQ(kAnswerCancel, IDCANCEL);
  EXPECT_EQ(kAnswerRetry, IDRETRY);
  // Pins the message number to WM_USER + 47.
  EXPECT_EQ(static_cast<uint32_t>(EWM_PROGRESSBYTES), static_cast<uint32_t>(WM_USER + 47));
}

TEST(LanguageStrings, ReadInTheChosenLanguageAndCopiedOnlyWhenTheyFit) {
  CDownloadStubApp app;
  app.SetLanguageId(L"0409");
  EXPECT_EQ(app.GetString(130), L"Pause");
  EXPECT_EQ(app.GetString(132), L"Error Norvik - Setup");
  // An id with no string gives an empty text.
  EXPECT_EQ(app.GetString(99999), L"");
  // The dialogs take the texts with their line breaks in place.
  ui::IAppHost& host = app;
  const std::wstring twoParagraphs = host.GetString(145);
  // The "#br#" markers come back replaced by CR LF pairs.
  EXPECT_EQ(twoParagraphs.find(L"#br#"), std::wstring::npos);
  EXPECT_NE(twoParagraphs.find(L"\r\n\r\n"), std::wstring::npos) << Basalt::WideToUtf8(twoParagraphs);

  wchar_t buffer[8];
  wmemset(buffer, L'#', 8);
  // "Pause" has 5 characters and needs 6 units with its terminator. A 5-unit buffer gets nothing
  // and the call returns the needed length. A null buffer also returns 5, and a 6-unit buffer
  // takes the copy and returns 0.
  EXPECT_EQ(app.CopyString(130, buffer, 5), 5) << "no room for the terminator";
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(app.CopyString(130, nullptr, 8), 5);
  EXPECT_EQ(app.CopyString(130, buffer, 6), 0);
  EXPECT_EQ(std::wstring(buffer), L"Pause");
  // An unknown id returns 0 and leaves an empty string in the buffer.
  EXPECT_EQ(app.CopyString(99999, buffer, 8), 0);
  EXPECT_EQ(std::wstring(buffer), L"");

  // A language the manifest lacks reads as English.
  CDownloadStubApp other;
  other.SetLanguageId(L"7777");
  EXPECT_EQ(other.GetString(131), L"Resume");
  other.SetInTray(true);
  EXPECT_TRUE(other.IsInTray());
}

// The logon restart in the current user's Run key, under a product name of
// the test's own; the entry and the desktop copy go afterwards.
class LogonRestart : public testing::Test {
 protected:
  // The process id in the name keeps concurrent runs from sharing a Run entry.
  LogonRestart() : name(Basalt::FormatW(L"Norvik Test %lu", ::GetCurrentProcessId())), registry(HKEY_CURRENT_USER) {}
  void TearDown() override {
    registry.DeleteValue(kRunKeyPath, name);
    ::DeleteFileW(DesktopCopy().c_str());
  }
  std::wstring Entry() const {
    std::wstring text;
    return registry.ReadString(kRunKeyPath, name, text) ? text : L"<none>";
  }
  static std::wstring Program() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
  }
  static std::wstring DesktopCopy() {
    wchar_t desktop[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop);
    const std::wstring program = Program();
    // The desktop copy keeps the running program's file name.
    return std::wstring(desktop) + L"\\" + program.substr(program.rfind(L'\\') + 1);
  }

  const std::wstring name;
  const Basalt::Registry registry;
};

TEST_F(LogonRestart, WrittenQuotedOverwrittenAndRemovedOnlyByACancel) {
  // An earlier start left its entry, pointing at a program that still exists.
  ASSERT_TRUE(registry.WriteString(kRunKeyPath, name, LogonCommand(Program()), true));
  CDownloadStubApp app;
  // Even with an entry under this name present, there is no removal option until this process
  // registers one.
  EXPECT_EQ(app.GetRunKeyRemovalCommandLineOption(), L"") << "no entry of this process yet";

  // Copies the program to the desktop and points the entry at that copy with "-min", replacing the
  // earlier value.
  app.RegisterLogonRestart(name);
  EXPECT_TRUE(testutil::FileExists(DesktopCopy()));
  EXPECT_EQ(Entry(), L"\"" + DesktopCopy() + L"\" -min");
  EXPECT_EQ(app.GetRunKeyRemovalCommandLineOption(), L" /REMOVERUNKEY=\"" + name + L"\"");
  std::vector<std::wstring> names;
  registry.EnumValueNames(kRunKeyPath, names);
  // Exactly one value with this name: the entry was overwritten, not added a second time.
  EXPECT_EQ(std::count(names.begin(), names.end(), name), 1);

  // Ended well or by an error, the entry stays for the next logon.
  app.FinishInstall(0);
  app.FinishInstall(DM_ERR_NETWORK);
  EXPECT_EQ(Entry(), L"\"" + DesktopCopy() + L"\" -min");
  // Cancelled: it goes, and the installer is told of no entry.
  app.FinishInstall(1);
  EXPECT_EQ(Entry(), L"<none>");
  EXPECT_EQ(app.GetRunKeyRemovalCommandLineOption(), L"");
}

}  // namespace
