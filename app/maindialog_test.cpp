// The main dialog with the application behind it and a real download from
// the local test server, on the display: the progress it shows, pause and
// resume from its button and from the tray menu, closing into the
// notification area and coming back, Exit, and the network error dialog
// whose proxy lets the download through.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/downloadstubapp.h"
#include "engine/enginetest_win.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "installer/runkey.h"
#include "installer/workflowtest_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/unixtime_win.h"
#include "ui/appmodule.h"
#include "ui/dialog.h"
#include "ui/guires.h"
#include "ui/maindlg.h"
#include "ui/res/resource.h"
#include "ui/uitest_win.h"
#include "ui/window.h"

#include <commctrl.h>
#include <stdlib.h>
#include <winhttp.h>

namespace {

using testutil::LoggedRequest;
using testutil::TestServer;
using ui::testing::ControlText;
using workflowtest::Workflow;

constexpr DWORD kGuardMs = 60000;  // a guard against hanging, not a measurement
// Where the server holds the installer's answer until the test releases it.
constexpr uint64_t kPinnedAt = 200000;
// What may be on its way to the engine when the server holds its answer: the
// engine shows what it has stored.
constexpr uint64_t kOnTheirWay = 65536;
// How long nothing may happen while the download is paused or stopped: many
// passes of the engine's scheduler and the manager's status thread.
constexpr DWORD kQuietMs = 1500;
// How long the server stays silent in the tests of controls that must not
// wait for it: well under WinHTTP's receive time-out, so a control that
// waited for the stalled read would return only once the server sends
// again, by which time it no longer holds its answer.
constexpr int kSilentSeconds = 20;
// Longer than the workflow's progress poll.
constexpr DWORD kSettleMs = 500;
// A transfer slow enough to be caught under way: about four seconds for the
// test installer, in small pieces, so the engine sees a pause or an exit at
// once (a stalled answer would hold it up to the receive time-out).
const wchar_t kSlowly[] = L"rate=100000";
constexpr uint64_t kUnderWay = 65536;
// Served in small pieces up to the held byte, so the engine hands on what
// arrived before the line stops (a single burst may wait in its read until
// the receive time-out).
const wchar_t kPaced[] = L"rate=200000";

// Runs `tick` every 20 ms on this thread from whatever loop runs there (the
// test's own, a modal dialog's, a menu's) while in scope. One at a time.
class EveryTick {
 public:
  explicit EveryTick(std::function<void()> tick) : tick_(std::move(tick)) {
    active_ = this;
    timer_ = ::SetTimer(nullptr, 0, 20, &EveryTick::OnTimer);
  }
  ~EveryTick() {
    ::KillTimer(nullptr, timer_);
    active_ = nullptr;
  }
  EveryTick(const EveryTick&) = delete;
  EveryTick& operator=(const EveryTick&) = delete;

 private:
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
    // A tick that opens a loop of its own must not run again inside it.
    if (!active_ || active_->running_) return;
    active_->running_ = true;
    active_->tick_();
    active_->running_ = false;
  }

  static EveryTick* active_;
  std::function<void()> tick_;
  UINT_PTR timer_ = 0;
  bool running_ = false;
};
EveryTick* EveryTick::active_ = nullptr;

BOOL CALLBACK MatchPopupMenu(HWND window, LPARAM found) {
  wchar_t name[16] = {};
  ::GetClassNameW(window, name, 16);
  if (lstrcmpW(name, L"#32768") == 0 && ::IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// The open popup menu of this thread, or null.
HWND FindPopupMenu() {
  HWND found = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), &MatchPopupMenu, reinterpret_cast<LPARAM>(&found));
  return found;
}

// What the dialog shows.
struct Shown {
  int bar = -1;
  std::wstring status;
  std::wstring pauseButton;
  bool visible = false;
};

// One run of the program: the application as the product has it (its
// module, this thread's loop, its installer jobs), with the main dialog over
// the installer workflow, which downloads the signed test installer from the
// local test server and starts it. The destructor is the program's end.
class DialogRun {
 public:
  DialogRun() {
    installer_ = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"));
    EXPECT_GT(installer_.size(), kPinnedAt);
    app_.SetLanguageId(L"0409");
    EXPECT_EQ(app_.ui::CAppModule::Init(::GetModuleHandleW(nullptr)), S_OK);
    app_.AddMessageLoop(&loop_);
  }
  ~DialogRun() {
    // A test that stopped early leaves no answer held for the program's end
    // to wait on.
    if (!hold_.empty()) Release();
    End();
    app_.RemoveMessageLoop();
    flow_.DumpTraceOnFailure();
  }
  // The program's end: the application stops its jobs.
  void End() {
    dialog_.reset();
    app_.Term();
  }
  DialogRun(const DialogRun&) = delete;
  DialogRun& operator=(const DialogRun&) = delete;

  // Faults that make the server stop its answers for the installer before
  // byte kPinnedAt until Release, or until `seconds` have passed.
  std::wstring Pinned(const std::wstring& more = L"", int seconds = 600) {
    hold_ = enginetest::NewHold();
    return more + (more.empty() ? L"" : L",") + L"stall=" + std::to_wstring(seconds) + L",stallfrom=" +
           std::to_wstring(kPinnedAt) + L",hold=" + hold_;
  }
  void Release() const { enginetest::ReleaseHold(hold_); }
  // How many answers the server holds at this moment.
  int Held() const { return enginetest::HeldBy(hold_); }

  // Publishes the test installer behind `faults` and opens the main dialog,
  // which starts the workflow.
  void Open(const std::wstring& faults = L"") {
    const std::wstring url = flow_.Publish(L"TestInstaller.exe", faults);
    path_ = url.substr(TestServer::Get().url(L"").size());
    ASSERT_TRUE(flow_.LoadManifest({url}));
    app_.runKey().Initialize(flow_.runValueName(), LogonCommand(Basalt::Application().Path()));
    app_.SetInstallerJobEnvironment(flow_.PrepareRun());
    ui::MainDlgEnvironment environment;
    environment.proxyServer = [] { return std::wstring(); };  // no browser proxy
    dialog_ = std::make_unique<ui::CMainDlg>(app_, flow_.manifest(), environment);
    window_ = dialog_->Create(nullptr);
    ASSERT_TRUE(window_);
    dialog_->ShowWindow(SW_SHOW);
  }

  // Runs this thread's messages through the loop's filters, as the
  // application's loop does, until `done` holds; false when the dialog ended
  // the loop first or the guard ran out.
  bool PumpUntil(const std::function<bool()>& done, DWORD guardMs = kGuardMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
      if (done()) return true;
      MSG msg;
      if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          ended_ = true;
          exitCode_ = static_cast<int>(msg.wParam);
          return done();
        }
        if (!loop_.PreTranslate(&msg)) {
          ::TranslateMessage(&msg);
          ::DispatchMessageW(&msg);
        }
        continue;
      }
      if (::GetTickCount() - start > guardMs) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
  }
  // Handles messages for `ms`; false when the loop ended meanwhile.
  bool PumpFor(DWORD ms) {
    const DWORD start = ::GetTickCount();
    PumpUntil([&] { return ::GetTickCount() - start >= ms; }, ms + 1000);
    return !ended_;
  }
  // Until the dialog ends the loop (the workflow finished, or Exit).
  bool RunToTheEnd() { return PumpUntil([this] { return ended_; }); }

  Shown Now() const {
    Shown shown;
    if (!::IsWindow(window_)) return shown;
    shown.bar = ui::CProgressBarCtrl(::GetDlgItem(window_, IDC_PROGRESS)).GetPos();
    shown.status = ControlText(window_, IDC_STATUS);
    // The label as it reads, without the access key's marker.
    shown.pauseButton = ControlText(window_, IDC_PAUSE);
    const size_t key = shown.pauseButton.find(L'&');
    if (key != std::wstring::npos) shown.pauseButton.erase(key, 1);
    shown.visible = ::IsWindowVisible(window_) != FALSE;
    return shown;
  }
  // The progress line under the status text, read back; done = -1 when
  // there is none.
  struct Line {
    int64_t doneKb = -1, totalKb = -1;
    int percent = -1;
  };
  Line ShownLine() const {
    Line line;
    const std::wstring status = Now().status;
    const size_t start = status.find(L"\r\n");
    const size_t close = status.rfind(L") ");
    if (start == std::wstring::npos || close == std::wstring::npos) return line;
    long long done = 0, total = 0;
    int percent = 0;
    if (swscanf(status.c_str() + start, L"\r\n%lld/%lld KB (", &done, &total) == 2 &&
        swscanf(status.c_str() + close, L") %d%%", &percent) == 1) {
      line = Line{done, total, percent};
    }
    return line;
  }
  // The server holds its answer, and the dialog shows the bytes up to there
  // (some may still be on their way between the server and the engine).
  bool WaitUntilPinned() {
    return PumpUntil([this] {
      const Line line = ShownLine();
      return line.doneKb >= static_cast<int64_t>((kPinnedAt - kOnTheirWay) / 1024) &&
             line.doneKb <= static_cast<int64_t>(kPinnedAt / 1024);
    });
  }

  // As WaitUntilPinned, and the server holds the answer now.
  bool WaitUntilHeld() {
    return WaitUntilPinned() && PumpUntil([this] { return Held() > 0; });
  }

  // Until the line shows at least `bytes`.
  bool WaitUntilShown(uint64_t bytes) {
    return PumpUntil([&] { return ShownLine().doneKb >= static_cast<int64_t>(bytes / 1024); });
  }

  // The server's log for the installer's address: waits for `atLeast` entries.
  std::vector<LoggedRequest> Requests(size_t atLeast) const { return TestServer::Get().requests(path_, atLeast); }

  // The installer arrived byte for byte and was started.
  void ExpectInstalled() const {
    EXPECT_TRUE(testutil::ReadFileBytes(flow_.InstallerPath()) == installer_) << "not the published installer";
    EXPECT_FALSE(flow_.WaitForRecord().empty()) << "the installer was not started";
  }

  // Opens the tray menu as a right click on the icon does and chooses
  // `command` with the keyboard, as a user can; returns the menu's items by
  // command, true for those shown grey.
  std::map<UINT, bool> ChooseFromTrayMenu(UINT command) {
    std::map<UINT, bool> grey;
    bool opened = false;
    // Other test programs share the display: one that takes the focus while
    // the menu opens closes it at once, so a menu that never showed is
    // opened again.
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
      EveryTick script([&] {
        HWND menuWindow = FindPopupMenu();
        if (opened || !menuWindow) return;
        opened = true;
        const HMENU menu = reinterpret_cast<HMENU>(::SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
        int downs = 0;  // the arrow keys that reach `command`; -1 once sent
        for (int i = 0, n = ::GetMenuItemCount(menu); i < n; ++i) {
          const UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
          if (state & MF_SEPARATOR) continue;
          const UINT id = ::GetMenuItemID(menu, i);
          grey[id] = (state & MF_GRAYED) != 0;
          if (downs < 0) continue;
          ++downs;
          if (id != command) continue;
          for (int k = 0; k < downs; ++k) ::PostMessageW(menuWindow, WM_KEYDOWN, VK_DOWN, 0);
          ::PostMessageW(menuWindow, WM_KEYDOWN, VK_RETURN, 0);
          downs = -1;
        }
        if (downs >= 0) ::PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
      });
      // The shell's callback for a right click on the icon; returns once
      // the menu has closed.
      dialog_->SendMessage(dialog_->callbackMessage(), IDR_TRAY_MENU, WM_RBUTTONUP);
    }
    EXPECT_TRUE(opened) << "the tray menu did not open";
    return grey;
  }

  CDownloadStubApp& app() { return app_; }
  Workflow& flow() { return flow_; }
  ui::CMainDlg& dialog() { return *dialog_; }
  HWND window() const { return window_; }
  const std::string& installer() const { return installer_; }
  bool ended() const { return ended_; }
  int exitCode() const { return exitCode_; }

 private:
  std::string installer_;
  Workflow flow_;  // outlives the application's jobs
  CDownloadStubApp app_;
  ui::CMessageLoop loop_;
  std::unique_ptr<ui::CMainDlg> dialog_;
  HWND window_ = nullptr;
  std::wstring path_;  // of the installer's address
  std::wstring hold_;
  bool ended_ = false;
  int exitCode_ = -1;
};

size_t ArrivedBetween(const std::vector<LoggedRequest>& requests, double from, double to) {
  size_t count = 0;
  for (const LoggedRequest& r : requests) count += r.time > from && r.time < to ? 1 : 0;
  return count;
}

class MainDialogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ui::GetGUIRes().Create(L"0409"); }
  void SetUp() override { ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)"; }
};

TEST_F(MainDialogTest, ShowsTheDownloadMoving) {
  DialogRun run;
  ASSERT_NO_FATAL_FAILURE(run.Open(run.Pinned(kPaced)));
  // The server holds the answer at a known byte: the dialog shows the bytes
  // up to there, and the bar the same percentage as the line.
  ASSERT_TRUE(run.WaitUntilPinned()) << Basalt::WideToUtf8(run.Now().status);
  const Shown pinned = run.Now();
  const DialogRun::Line pinnedLine = run.ShownLine();
  EXPECT_EQ(pinnedLine.totalKb, static_cast<int64_t>(run.installer().size() / 1024));
  EXPECT_EQ(pinned.bar, pinnedLine.percent);
  EXPECT_NEAR(pinnedLine.percent, pinnedLine.doneKb * 100.0 / pinnedLine.totalKb, 1.0);
  EXPECT_EQ(pinned.status.substr(0, pinned.status.find(L"\r\n")),
            ui::FillPlaceholders(run.app().GetString(139), {run.flow().productName()}));
  // While nothing arrives the line stops showing a rate and a time left.
  ASSERT_TRUE(run.PumpUntil([&] { return run.Now().status.find(L" (0 KB/s) ") != std::wstring::npos; }))
      << Basalt::WideToUtf8(run.Now().status);
  EXPECT_LE(run.ShownLine().doneKb, static_cast<int64_t>(kPinnedAt / 1024));
  EXPECT_GT(run.Held(), 0) << "the server still holds its answer";

  // Let go, the next report moves the bar and the line on.
  run.Release();
  ASSERT_TRUE(run.PumpUntil([&] {
    return run.Now().bar > pinned.bar && run.ShownLine().doneKb > pinnedLine.doneKb;
  })) << Basalt::WideToUtf8(run.Now().status);
  const DialogRun::Line moved = run.ShownLine();
  EXPECT_LE(moved.doneKb, moved.totalKb);
  EXPECT_GT(moved.percent, pinnedLine.percent);
  EXPECT_LE(moved.percent, 100);

  ASSERT_TRUE(run.RunToTheEnd());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(::IsWindow(run.window()));
  run.ExpectInstalled();
}

struct PauseWay {
  const char* name;
  bool trayMenu;  // else the dialog's button
};

TEST_F(MainDialogTest, PauseAndResumeStopAndRestartTheTransfer) {
  for (const PauseWay& way : {PauseWay{"the button", false}, PauseWay{"the tray menu", true}}) {
    SCOPED_TRACE(way.name);
    DialogRun run;
    const auto pauseOrResume = [&](UINT trayCommand) {
      std::map<UINT, bool> grey;
      if (way.trayMenu) {
        grey = run.ChooseFromTrayMenu(trayCommand);
      } else {
        ui::CButtonCtrl(::GetDlgItem(run.window(), IDC_PAUSE)).Click();
      }
      return grey;
    };
    ASSERT_NO_FATAL_FAILURE(run.Open(kSlowly));
    ASSERT_TRUE(run.WaitUntilShown(kUnderWay)) << Basalt::WideToUtf8(run.Now().status);

    const double pausedAt = testutil::UnixNow();
    const std::map<UINT, bool> runningMenu = pauseOrResume(ID_TRAY_PAUSE);
    ASSERT_TRUE(run.PumpUntil([&] { return run.Now().pauseButton == run.app().GetString(131); }))
        << "the button offers Resume";
    EXPECT_FALSE(run.app().IsRunning());
    const std::wstring prefix = run.app().GetString(150) + L" : ";
    EXPECT_EQ(run.Now().status.substr(0, prefix.size()), prefix);

    // The transfer under way ends, nothing new is asked for, and the line
    // stands still. The installer is under a MiB: its one request brought
    // its size and is bringing all its bytes.
    const size_t held = 1;
    ASSERT_EQ(run.Requests(held).size(), held) << "the transfer under way ended";
    // (A report the workflow read just before the pause may still arrive.)
    ASSERT_TRUE(run.PumpFor(kSettleMs));
    const int64_t pausedKb = run.ShownLine().doneKb;
    ASSERT_TRUE(run.PumpFor(kQuietMs));
    EXPECT_EQ(run.ShownLine().doneKb, pausedKb);
    const double resumedAt = testutil::UnixNow();
    const std::vector<LoggedRequest> whilePaused = run.Requests(held);
    EXPECT_EQ(whilePaused.size(), held);
    EXPECT_EQ(ArrivedBetween(whilePaused, pausedAt, resumedAt), 0u) << "no request while paused";
    EXPECT_LT(whilePaused.back().bytesSent, static_cast<int64_t>(run.installer().size()));
    EXPECT_FALSE(testutil::FileExists(run.flow().InstallerPath()));

    const std::map<UINT, bool> pausedMenu = pauseOrResume(ID_TRAY_RESUME);
    ASSERT_TRUE(run.PumpUntil([&] { return run.Now().pauseButton == run.app().GetString(130); }))
        << "the button offers Pause";
    EXPECT_TRUE(run.app().IsRunning());
    EXPECT_NE(run.Now().status.substr(0, prefix.size()), prefix);
    if (way.trayMenu) {
      // Restore is grey while the dialog is on the screen.
      EXPECT_EQ(runningMenu, (std::map<UINT, bool>{
                                 {ID_TRAY_PAUSE, false}, {ID_TRAY_RESUME, true}, {ID_TRAY_RESTORE, true}, {ID_TRAY_EXIT, false}}));
      EXPECT_EQ(pausedMenu, (std::map<UINT, bool>{
                                {ID_TRAY_PAUSE, true}, {ID_TRAY_RESUME, false}, {ID_TRAY_RESTORE, true}, {ID_TRAY_EXIT, false}}));
    }

    // The rest arrives: the file is the published one, and only what was
    // not stored yet was asked for again.
    ASSERT_TRUE(run.RunToTheEnd());
    EXPECT_EQ(run.exitCode(), 0);
    run.ExpectInstalled();
    const std::vector<LoggedRequest> all = run.Requests(held + 1);
    ASSERT_GT(all.size(), held);
    EXPECT_GT(all.back().time, resumedAt);
    EXPECT_EQ(all.back().range.rfind("bytes=", 0), 0u) << all.back().range;
    EXPECT_NE(all.back().range.rfind("bytes=0-", 0), 0u) << "resumed, not started again: " << all.back().range;
  }
}

TEST_F(MainDialogTest, ClosesIntoTheTrayAndALeftClickBringsItBack) {
  DialogRun run;
  ASSERT_NO_FATAL_FAILURE(run.Open(run.Pinned(kPaced)));
  ASSERT_TRUE(run.WaitUntilPinned()) << Basalt::WideToUtf8(run.Now().status);
  ASSERT_TRUE(run.Now().visible);
  EXPECT_FALSE(run.app().IsInTray());

  // The caption's close box.
  run.dialog().SendMessage(WM_CLOSE);
  EXPECT_FALSE(run.Now().visible);
  EXPECT_TRUE(::IsWindow(run.window())) << "the dialog lives on";
  EXPECT_TRUE(run.app().IsInTray());

  // The download goes on meanwhile, and the window keeps up with it.
  run.Release();
  const int pinnedBar = run.Now().bar;
  ASSERT_TRUE(run.PumpUntil([&] { return run.Now().bar > pinnedBar; }));
  EXPECT_FALSE(run.Now().visible);

  // The shell's callback for a left click on the icon.
  run.dialog().SendMessage(run.dialog().callbackMessage(), IDR_TRAY_MENU, WM_LBUTTONUP);
  EXPECT_TRUE(run.Now().visible);
  EXPECT_FALSE(run.app().IsInTray());

  ASSERT_TRUE(run.RunToTheEnd());
  run.ExpectInstalled();
}

TEST_F(MainDialogTest, ExitEndsTheDialogAndStopsTheDownload) {
  DialogRun run;
  ASSERT_NO_FATAL_FAILURE(run.Open(kSlowly));
  ASSERT_TRUE(run.WaitUntilShown(kUnderWay)) << Basalt::WideToUtf8(run.Now().status);
  const size_t underWay = 1;  // the one request that brings the size and every byte

  // No question is asked: the dialog ends at once.
  const double exitAt = testutil::UnixNow();
  ui::CButtonCtrl(::GetDlgItem(run.window(), IDC_EXIT)).Click();
  bool asked = false;
  ASSERT_TRUE(run.PumpUntil([&] {
    asked = asked || ui::testing::FindMessageBox() || ui::FindDialog(IDD_NETWORK_ERROR);
    return run.ended();
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_FALSE(::IsWindow(run.window()));

  // The jobs take nothing more: the transfer under way ends short and no
  // request follows it. The download stays unfinished and the installer
  // unstarted; the logon entry stays while the program runs on.
  ASSERT_EQ(run.Requests(underWay).size(), underWay);
  ::Sleep(kQuietMs);
  const std::vector<LoggedRequest> after = run.Requests(underWay);
  EXPECT_EQ(after.size(), underWay);
  EXPECT_EQ(ArrivedBetween(after, exitAt, testutil::UnixNow()), 0u);
  EXPECT_LT(after.back().bytesSent, static_cast<int64_t>(run.installer().size()));
  EXPECT_FALSE(testutil::FileExists(run.flow().InstallerPath()));
  EXPECT_FALSE(testutil::FileExists(run.flow().InstallerRecord()));
  EXPECT_TRUE(run.flow().RunValueExists());

  // The program's end stops the jobs; a run the user ended leaves no logon
  // entry behind.
  run.End();
  EXPECT_FALSE(run.flow().RunValueExists());
  EXPECT_FALSE(testutil::FileExists(run.flow().InstallerRecord()));
}

// Pausing gives up the read the server stalls and returns at once: the
// server still holds its answer when the click returns and when the dialog
// shows the pause. Resumed after the server lets go, the download ends with
// the published file.
TEST_F(MainDialogTest, PauseDoesNotWaitForASilentServer) {
  DialogRun run;
  ASSERT_NO_FATAL_FAILURE(run.Open(run.Pinned(kPaced, kSilentSeconds)));
  ASSERT_TRUE(run.WaitUntilHeld()) << Basalt::WideToUtf8(run.Now().status);

  ui::CButtonCtrl(::GetDlgItem(run.window(), IDC_PAUSE)).Click();
  EXPECT_GT(run.Held(), 0) << "the click waited for the server";
  ASSERT_TRUE(run.PumpUntil([&] { return run.Now().pauseButton == run.app().GetString(131); }))
      << "the button offers Resume";
  const std::wstring prefix = run.app().GetString(150) + L" : ";
  EXPECT_EQ(run.Now().status.substr(0, prefix.size()), prefix);
  EXPECT_FALSE(run.app().IsRunning());
  EXPECT_GT(run.Held(), 0) << "the paused state waited for the server";

  run.Release();
  ui::CButtonCtrl(::GetDlgItem(run.window(), IDC_PAUSE)).Click();
  ASSERT_TRUE(run.RunToTheEnd());
  EXPECT_EQ(run.exitCode(), 0);
  run.ExpectInstalled();
}

struct EndWay {
  const char* name;
  std::function<void(DialogRun&)> end;
  bool entryStays;  // the logon entry outlives the program
};

// Exit, from the button or the tray menu, and the end of the session end the
// loop, and then the program, while the server still holds its answer: none
// of them waits for the stalled read. The download stays unfinished.
TEST_F(MainDialogTest, ExitAndTheSessionsEndDoNotWaitForASilentServer) {
  const EndWay ways[] = {
      {"the Exit button", [](DialogRun& run) { ui::CButtonCtrl(::GetDlgItem(run.window(), IDC_EXIT)).Click(); },
       false},
      {"the tray menu's Exit", [](DialogRun& run) { run.ChooseFromTrayMenu(ID_TRAY_EXIT); }, false},
      {"the end of the session",
       [](DialogRun& run) {
         EXPECT_TRUE(run.dialog().SendMessage(WM_QUERYENDSESSION, 0, 0)) << "the session may end";
         run.dialog().SendMessage(WM_ENDSESSION, TRUE, 0);
       },
       true},
  };
  for (const EndWay& way : ways) {
    SCOPED_TRACE(way.name);
    DialogRun run;
    ASSERT_NO_FATAL_FAILURE(run.Open(run.Pinned(kPaced, kSilentSeconds)));
    ASSERT_TRUE(run.WaitUntilHeld()) << Basalt::WideToUtf8(run.Now().status);

    way.end(run);
    ASSERT_TRUE(run.RunToTheEnd());
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_GT(run.Held(), 0) << "the loop waited for the server";
    run.End();
    EXPECT_GT(run.Held(), 0) << "the program's end waited for the server";
    EXPECT_FALSE(testutil::FileExists(run.flow().InstallerPath()));
    EXPECT_FALSE(testutil::FileExists(run.flow().InstallerRecord()));
    // A user's Exit takes the logon restart away; the end of the session
    // leaves it, so the next logon resumes the download.
    EXPECT_EQ(run.flow().RunValueExists(), way.entryStays);
  }
}

// This process reaches the test server only through a proxy: its own route
// leads to a closed port. Wine's WinHTTP takes the default proxy of a
// session that names none from http_proxy when the machine sets none, read
// through its C runtime's copy of the environment, so the variable is set
// there too. It is this process's alone: the tests running beside it keep
// their direct route, which the machine-wide setting would take from them.
class OnlyThroughAProxy {
 public:
  OnlyThroughAProxy() { Set("http_proxy=http://127.0.0.1:1"); }
  ~OnlyThroughAProxy() { Set("http_proxy="); }
  OnlyThroughAProxy(const OnlyThroughAProxy&) = delete;
  OnlyThroughAProxy& operator=(const OnlyThroughAProxy&) = delete;

  // Whether sessions without a proxy of their own now go to the closed port.
  static bool ready() {
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetDefaultProxyConfiguration(&info)) return false;
    const bool closed = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy &&
                        std::wstring(info.lpszProxy).find(L"127.0.0.1:1") != std::wstring::npos;
    if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
    return closed;
  }

 private:
  static void Set(const char* assignment) {
    _putenv(assignment);
    using PutEnv = int(__cdecl*)(const char*);
    const auto runtimePutEnv = reinterpret_cast<PutEnv>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ucrtbase.dll"), "_putenv")));
    if (runtimePutEnv) runtimePutEnv(assignment);
  }
};

TEST_F(MainDialogTest, ANetworkErrorIsAnsweredWithAProxyAndTheDownloadGoesThrough) {
  OnlyThroughAProxy route;
  ASSERT_TRUE(route.ready()) << "the route without a proxy is open";
  DialogRun run;
  const TestServer& server = TestServer::Get();
  int questions = 0;
  std::wstring caption, message;
  // Each time the network error dialog asks: the first time the user
  // switches on the proxy and types its address, port and credentials;
  // then Retry.
  EveryTick user([&] {
    HWND network = ui::FindDialog(IDD_NETWORK_ERROR);
    if (!network) return;
    if (questions++ == 0) {
      caption = ui::CWindow(network).GetWindowText();
      message = ControlText(network, IDC_MESSAGE);
      ui::CCheckBoxCtrl useProxy(::GetDlgItem(network, IDC_USE_PROXY));
      if (!useProxy.IsChecked()) useProxy.Click();
      const std::pair<int, std::wstring> fields[] = {{IDC_PROXY_ADDRESS, L"localhost"},
                                                     {IDC_PROXY_PORT, server.portText()},
                                                     {IDC_PROXY_USER, server.proxyUser()},
                                                     {IDC_PROXY_PASSWORD, server.proxyPass()}};
      for (const auto& field : fields) {
        ::SetWindowTextW(::GetDlgItem(network, field.first), L"");
        ui::testing::TypeText(::GetDlgItem(network, field.first), field.second);
      }
    }
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(network, IDC_RETRY)));
    ui::CButtonCtrl(::GetDlgItem(network, IDC_RETRY)).Click();
  });
  ASSERT_NO_FATAL_FAILURE(run.Open());
  ASSERT_TRUE(run.RunToTheEnd());
  EXPECT_EQ(run.exitCode(), 0);

  EXPECT_GE(questions, 1);
  const std::wstring product = run.flow().productName();
  EXPECT_EQ(caption, ui::FillEveryPlaceholder(run.app().GetString(140), product));
  EXPECT_TRUE(message == ui::FillEveryPlaceholder(run.app().GetString(154), product) ||
              message == ui::FillEveryPlaceholder(run.app().GetString(168), product))
      << Basalt::WideToUtf8(message);
  run.ExpectInstalled();

  // The installer came through the proxy, which took the credentials.
  ASSERT_EQ(server.proxyUser() + L":" + server.proxyPass(), L"proxyuser:s3cr:et");
  const std::string credentials = "Basic cHJveHl1c2VyOnMzY3I6ZXQ=";
  size_t throughTheProxy = 0;
  for (const LoggedRequest& r : run.Requests(2)) {
    // WinHTTP sends the credentials once the proxy asks for them.
    if (!r.proxied || r.status == 407) continue;
    ++throughTheProxy;
    EXPECT_EQ(r.proxyAuthorization, credentials);
  }
  EXPECT_GE(throughTheProxy, 1u);
  for (const std::wstring& line : run.flow().trace().Messages()) {
    EXPECT_EQ(line.find(server.proxyPass()), std::wstring::npos) << "the password is never logged";
  }
}


TEST_F(MainDialogTest, ExitWhileTheNetworkErrorDialogAsksClosesItFirst) {
  OnlyThroughAProxy route;
  ASSERT_TRUE(route.ready()) << "the route without a proxy is open";
  DialogRun run;
  int questions = 0;
  // Exit from the tray menu while the question is open.
  EveryTick user([&] {
    if (!ui::FindDialog(IDD_NETWORK_ERROR) || questions++ > 0) return;
    ::SendMessageW(run.window(), WM_COMMAND, ID_TRAY_EXIT, 0);
  });
  ASSERT_NO_FATAL_FAILURE(run.Open());
  ASSERT_TRUE(run.RunToTheEnd());
  EXPECT_EQ(run.exitCode(), 0);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(ui::FindDialog(IDD_NETWORK_ERROR), nullptr) << "the question closed with the dialog";
  EXPECT_FALSE(::IsWindow(run.window()));
  run.End();
  EXPECT_FALSE(testutil::FileExists(run.flow().InstallerPath()));
  EXPECT_FALSE(run.flow().RunValueExists());
}

}  // namespace
