/*
 * Tests the tray icon logic through a real hidden dialog whose shell is a RecordingShell, so each
 * notification-area request is captured instead of reaching the taskbar. TrayDialog hands its
 * window to the tray code on WM_INITDIALOG, records each WM_COMMAND id, and passes every other
 * message to ProcessTrayMessage. Its timer overrides record each id and interval and then start or
 * stop the real window timer. The fixture builds one dialog and the non-9x icon set for each test.
 * Separate tests cover the tray menu's states and strings, the 9x icon sizes and GetTrayRect.
 */
#include "ui/trayicon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ui/dialog.h"
#include "ui/res/resource.h"
#include "ui/uitest_win.h"

namespace ui {
namespace {

using testing::RecordingShell;

// A window for the icon: a dialog that passes messages to the tray icon and
// records the commands it receives.
class TrayDialog : public CDialogImpl<TrayDialog>, public TrayIconImpl {
 public:
  enum { IDD = IDD_MAIN };
  explicit TrayDialog(IShellNotify& shell) : TrayIconImpl(shell) {}
  std::vector<int> commands;
  struct Timer {
    UINT_PTR id;
    UINT intervalMs;
  };
  // Every SetTrayTimer call in order, recorded even when the base class starts no timer because it
  // has no window.
  std::vector<Timer> timersSet;
  std::vector<UINT_PTR> timersKilled;

 protected:
  // Recorded, and passed on: the window's timers stay real.
  void SetTrayTimer(UINT_PTR id, UINT intervalMs) override {
    timersSet.push_back({id, intervalMs});
    TrayIconImpl::SetTrayTimer(id, intervalMs);
  }
  void KillTrayTimer(UINT_PTR id) override {
    timersKilled.push_back(id);
    TrayIconImpl::KillTrayTimer(id);
  }
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    if (message == WM_INITDIALOG) {
      // Gives the tray code this window before any test calls AddIcon, so the icon record and its
      // timers have a window to use.
      SetTrayWindow(hwnd_);
      result = TRUE;
      return true;
    }
    if (message == WM_COMMAND) {
      // Only the id is kept, so tests can compare the whole sequence of commands the tray sent.
      commands.push_back(Command::From(wParam, lParam).id);
      result = 0;
      return true;
    }
    // Returns false for messages the tray does not own, so the dialog's default handling still
    // applies.
    return ProcessTrayMessage(message, wParam, lParam, result);
  }
};

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog_.reset(new TrayDialog(shell_));
    // Created without a parent and not shown; the retry test relies on the window starting hidden.
    ASSERT_NE(dialog_->Create(nullptr), nullptr);
    icons_ = LoadTrayIconSet(false);
    ASSERT_TRUE(icons_.active);
    ASSERT_TRUE(icons_.paused);
    // The tests index frames 0 to 9.
    ASSERT_EQ(icons_.frames.size(), 10u);
  }
  void TearDown() override {
    if (dialog_) dialog_->DestroyWindow();
  }

  // Declared before dialog_, so it is destroyed after it: TrayIconImpl's destructor calls
  // RemoveIcon, which can still call Notify here.
  RecordingShell shell_;
  std::unique_ptr<TrayDialog> dialog_;
  TrayIconSet icons_;
};

TEST_F(TrayIconTest, AddsAndRemovesTheIcon) {
  ASSERT_TRUE(dialog_->AddIcon(L"Setup - Sample", icons_.active.get(), IDR_TRAY_MENU));
  ASSERT_EQ(shell_.calls.size(), 1u);
  const auto& add = shell_.calls[0];
  EXPECT_EQ(add.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(add.flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(add.icon, icons_.active.get());
  EXPECT_EQ(add.tip, L"Setup - Sample");
  EXPECT_EQ(add.id, static_cast<UINT>(IDR_TRAY_MENU));
  // RegisterWindowMessageW returns the same value for the same string, so the test can compare
  // against its own call.
  EXPECT_EQ(add.callback, ::RegisterWindowMessageW(L"WM_LT_TRAYICON"));
  EXPECT_TRUE(dialog_->RemoveIcon());
  EXPECT_EQ(shell_.calls.back().message, static_cast<DWORD>(NIM_DELETE));
  // added_ was cleared by the first call, so this one returns false without asking the shell; the
  // call count stays at 2.
  EXPECT_FALSE(dialog_->RemoveIcon()) << "only once";
  EXPECT_EQ(shell_.calls.size(), 2u);
}

TEST_F(TrayIconTest, WithoutAShellNothingIsRemoved) {
  shell_.succeed = false;
  // A refused add leaves added_ false; RemoveIcon then only stops the retries and sends no
  // NIM_DELETE, so the single NIM_ADD is the only call.
  EXPECT_FALSE(dialog_->AddIcon(L"tip", icons_.active.get(), IDR_TRAY_MENU));
  EXPECT_FALSE(dialog_->isAdded());
  EXPECT_FALSE(dialog_->RemoveIcon());
  EXPECT_EQ(shell_.calls.size(), 1u);
}

TEST_F(TrayIconTest, ANewTaskbarGetsTheIconAsItLastWas) {
  ASSERT_TRUE(dialog_->AddIcon(L"Setup - Sample", icons_.active.get(), IDR_TRAY_MENU));
  // ModifyIcon edits the stored record in place, so the later re-add carries the paused icon and
  // this tooltip.
  dialog_->ModifyIcon(icons_.paused.get(), L"50% : Installation Paused");
  shell_.calls.clear();
  // The shell restarted (or the taskbar came up late): it broadcasts this.
  dialog_->SendMessage(dialog_->taskbarCreatedMessage());
  ASSERT_EQ(shell_.calls.size(), 1u);
  EXPECT_EQ(shell_.calls[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(shell_.calls[0].flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(shell_.calls[0].icon, icons_.paused.get());
  EXPECT_EQ(shell_.calls[0].tip, L"50% : Installation Paused");
  EXPECT_EQ(shell_.calls[0].id, static_cast<UINT>(IDR_TRAY_MENU));
  EXPECT_TRUE(dialog_->isAdded());

  // Once removed, a new taskbar brings nothing back.
  EXPECT_TRUE(dialog_->RemoveIcon());
  shell_.calls.clear();
  // RemoveIcon cleared wanted_, so the TaskbarCreated handler skips the re-add.
  dialog_->SendMessage(dialog_->taskbarCreatedMessage());
  EXPECT_TRUE(shell_.calls.empty());
  EXPECT_FALSE(dialog_->isAdded());
}

struct AddRetryCase {
  const char* name;
  int failedAdds;      // adds the shell refuses, the first one included
  bool added;          // the icon exists in the end
  bool windowShown;    // the hidden window was shown
};

// With R retries, case 1 traces as: first add refused (call 1), tick 0 refused (call 2), tick 1
// accepted (call 3) and StopAddRetries sets the count to 0. For R+1 refusals every add fails, and
// after the R-th retry the window is shown. For R refusals the R-th retry succeeds.
TEST_F(TrayIconTest, AFailedAddIsTriedAgainAndThenTheWindowIsShown) {
  const int retries = TrayIconImpl::kAddRetries;
  const AddRetryCase cases[] = {
      {"the notification area comes up at the second retry", 2, true, false},
      {"it never comes up", retries + 1, false, true},
      {"it comes up at the last retry", retries, true, false},
  };
  for (const AddRetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_.reset(new TrayDialog(shell_));
    ASSERT_NE(dialog_->Create(nullptr), nullptr);
    ASSERT_FALSE(dialog_->IsWindowVisible()) << "started minimised: hidden";
    shell_.calls.clear();
    int refusals = c.failedAdds;
    // No case has zero refusals, so the first add is always refused here.
    shell_.succeed = refusals == 0;
    EXPECT_EQ(dialog_->AddIcon(L"tip", icons_.active.get(), IDR_TRAY_MENU), shell_.succeed);
    // StartAddRetries reset the count to kAddRetries after the refused add.
    EXPECT_EQ(dialog_->addRetriesLeft(), retries);
    ASSERT_EQ(dialog_->timersSet.size(), 1u);
    EXPECT_EQ(dialog_->timersSet[0].id, TrayIconImpl::kAddRetryTimer);
    EXPECT_EQ(dialog_->timersSet[0].intervalMs, 2000u) << "tried again every two seconds";
    // The retry timer's ticks, as many as it ever gets.
    for (int tick = 0; tick < retries + 3; ++tick) {
      // On tick t the count is failedAdds - 1 - t, so the shell accepts from the tick where every
      // refusal is used up.
      shell_.succeed = --refusals <= 0;
      dialog_->SendMessage(WM_TIMER, TrayIconImpl::kAddRetryTimer);
    }
    EXPECT_EQ(dialog_->isAdded(), c.added);
    EXPECT_EQ(dialog_->addRetriesLeft(), 0);
    EXPECT_EQ(dialog_->IsWindowVisible(), c.windowShown);
    // Each refused add plus the one that succeeded, capped at the first add plus R retries. With
    // failedAdds 2 this is min(3, R+1) = 3. With R+1 refusals it is min(R+1, R+1).
    const size_t adds = std::min(c.failedAdds + (c.added ? 1 : 0), retries + 1);
    EXPECT_EQ(shell_.calls.size(), adds) << "no add after the icon is there or the tries are used up";
    for (const auto& call : shell_.calls) EXPECT_EQ(call.message, static_cast<DWORD>(NIM_ADD));
    // KillTimer fails because StopAddRetries already killed the retry timer.
    EXPECT_EQ(::KillTimer(dialog_->hwnd(), TrayIconImpl::kAddRetryTimer), FALSE) << "the timer is gone";
    dialog_->DestroyWindow();
  }
  // Restores the shared shell for the fixture's teardown.
  shell_.succeed = true;
}

TEST_F(TrayIconTest, TooltipIsCutToWhatTheShellHolds) {
  dialog_->AddIcon(L"tip", icons_.active.get(), IDR_TRAY_MENU);
  const std::wstring longTip(300, L'x');
  dialog_->ModifyIcon(nullptr, longTip.c_str());
  const auto& modify = shell_.calls.back();
  EXPECT_EQ(modify.message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(modify.flags, static_cast<UINT>(NIF_MESSAGE | NIF_TIP));
  // lstrcpynW copies at most the buffer size minus one character and then a terminator, so 300
  // characters become 127.
  EXPECT_EQ(modify.tip.size(), 127u);
  // With a null tooltip NIF_TIP is left out, so the shell keeps the old tip.
  dialog_->ModifyIcon(icons_.paused.get(), nullptr);
  EXPECT_EQ(shell_.calls.back().flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON));
  EXPECT_EQ(shell_.calls.back().icon, icons_.paused.get());
}

TEST_F(TrayIconTest, AnimationCyclesTheFrames) {
  dialog_->AddIcon(L"tip", icons_.active.get(), IDR_TRAY_MENU);
  for (const auto& frame : icons_.frames) dialog_->AddAnimationFrame(frame.get());
  dialog_->StartAnimation();
  shell_.calls.clear();
  // Eleven ticks of timer 1: frames 1 to 10, then frame 1 again.
  for (int tick = 0; tick < 11; ++tick) {
    LRESULT result = 0;
    EXPECT_TRUE(dialog_->ProcessTrayMessage(WM_TIMER, TrayIconImpl::kAnimationTimer, 0, result));
  }
  ASSERT_EQ(shell_.calls.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(shell_.calls[i].icon, icons_.frames[i].get()) << i;
  EXPECT_EQ(shell_.calls[10].icon, icons_.frames[0].get());
  EXPECT_EQ(shell_.calls[0].flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON)) << "the tooltip stays";
  dialog_->StopAnimation();
  // StopAnimation always rests on the last frame, whichever frame was showing.
  EXPECT_EQ(shell_.calls.back().icon, icons_.frames.back().get());
  // Another timer is not the animation's.
  LRESULT result = 0;
  // An id the tray does not own returns false, so the dialog can handle it.
  EXPECT_FALSE(dialog_->ProcessTrayMessage(WM_TIMER, 2, 0, result));
}

TEST_F(TrayIconTest, TheTimerRunsEvery110Milliseconds) {
  dialog_->AddIcon(L"tip", icons_.active.get(), IDR_TRAY_MENU);
  dialog_->StartAnimation();
  // StartAnimation sets no timer while hasFrames_ is false.
  EXPECT_TRUE(dialog_->timersSet.empty()) << "no frames, no timer";
  for (const auto& frame : icons_.frames) dialog_->AddAnimationFrame(frame.get());
  shell_.calls.clear();
  dialog_->StartAnimation();
  ASSERT_EQ(dialog_->timersSet.size(), 1u);
  EXPECT_EQ(dialog_->timersSet[0].id, TrayIconImpl::kAnimationTimer);
  EXPECT_EQ(dialog_->timersSet[0].intervalMs, 110u);

  // The real timer reaches the window: its first tick shows the first frame.
  const DWORD began = ::GetTickCount();
  // DWORD subtraction keeps the elapsed time right across a GetTickCount wrap; each pass waits up
  // to 100 ms for input and then dispatches it.
  while (shell_.calls.empty() && ::GetTickCount() - began < 60000) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    testing::PumpMessages();
  }
  ASSERT_FALSE(shell_.calls.empty()) << "gave up after 60 s waiting for the animation timer's first tick";
  EXPECT_EQ(shell_.calls[0].icon, icons_.frames[0].get());

  dialog_->timersKilled.clear();
  dialog_->StopAnimation();
  ASSERT_EQ(dialog_->timersKilled.size(), 1u);
  EXPECT_EQ(dialog_->timersKilled[0], TrayIconImpl::kAnimationTimer);
  EXPECT_EQ(::KillTimer(dialog_->hwnd(), TrayIconImpl::kAnimationTimer), FALSE) << "the timer is gone";
}

TEST_F(TrayIconTest, LeftClickSendsTheDefaultCommand) {
  dialog_->AddIcon(L"tip", icons_.active.get(), IDR_TRAY_MENU);
  const UINT callback = dialog_->callbackMessage();
  // Without a default command: the menu's first item (Pause).
  dialog_->SendMessage(callback, IDR_TRAY_MENU, WM_LBUTTONUP);
  dialog_->SetDefaultCommand(ID_TRAY_RESTORE);
  dialog_->SendMessage(callback, IDR_TRAY_MENU, WM_LBUTTONDBLCLK);
  // Another icon's messages and other mouse messages do nothing.
  dialog_->SendMessage(callback, IDR_TRAY_MENU + 1, WM_LBUTTONUP);
  dialog_->SendMessage(callback, IDR_TRAY_MENU, WM_MOUSEMOVE);
  EXPECT_EQ(dialog_->commands, (std::vector<int>{ID_TRAY_PAUSE, ID_TRAY_RESTORE}));
}

struct MenuCase {
  const char* name;
  bool running;
  bool inTray;
  bool pause;
  bool resume;
  bool restore;
};

TEST(TrayMenu, PreparedFromTheApplicationsState) {
  const MenuCase cases[] = {
      {"running, visible", true, false, true, false, false},
      {"running, in tray", true, true, true, false, true},
      {"paused, visible", false, false, false, true, false},
      {"paused, in tray", false, true, false, true, true},
  };
  testing::TestHost host(L"0407");
  for (const MenuCase& c : cases) {
    // Loaded anew for each case, since PrepareTrayMenu only grays items and never enables them
    // again.
    Basalt::ScopedMenu menu(::LoadMenuW(ResourceInstance(), MAKEINTRESOURCEW(IDR_TRAY_MENU)));
    ASSERT_TRUE(menu);
    HMENU popup = ::GetSubMenu(menu.get(), 0);
    host.running = c.running;
    host.inTray = c.inTray;
    PrepareTrayMenu(popup, host);
    auto enabled = [popup](UINT id) { return !(::GetMenuState(popup, id, MF_BYCOMMAND) & MF_GRAYED); };
    EXPECT_EQ(enabled(ID_TRAY_PAUSE), c.pause) << c.name;
    EXPECT_EQ(enabled(ID_TRAY_RESUME), c.resume) << c.name;
    EXPECT_EQ(enabled(ID_TRAY_RESTORE), c.restore) << c.name;
    EXPECT_TRUE(enabled(ID_TRAY_EXIT)) << c.name;
    wchar_t text[64] = {};
    ::GetMenuStringW(popup, ID_TRAY_RESTORE, text, 64, MF_BYCOMMAND);
    // PrepareTrayMenu replaces the item texts with the host's strings 133 and 149.
    EXPECT_EQ(std::wstring(text), host.GetString(133)) << c.name;
    ::GetMenuStringW(popup, ID_TRAY_EXIT, text, 64, MF_BYCOMMAND);
    EXPECT_EQ(std::wstring(text), host.GetString(149)) << c.name;
  }
}

TEST(TrayIcons, NinexPlatformUsesSmallIcons) {
  // With the 9x flag both icon sizes are 16 pixels.
  const TrayIconSet icons = LoadTrayIconSet(true);
  ASSERT_TRUE(icons.active);
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(icons.active.get(), &info));
  BITMAP mask{};
  ::GetObjectW(info.hbmMask, sizeof(mask), &mask);
  EXPECT_EQ(mask.bmWidth, 16);
  // GetIconInfo creates bitmaps the caller must delete; a monochrome icon has no colour bitmap.
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  EXPECT_EQ(icons.frames.size(), 10u);
  for (const auto& frame : icons.frames) EXPECT_TRUE(frame);
}

TEST(TrayRect, AlwaysGivesARectangle) {
  Rect taskbar;
  Rect area;
  // Each branch of GetTrayRect returns true, down to the work-area corner.
  ASSERT_TRUE(GetTrayRect(taskbar, area));
  EXPECT_GT(area.width(), 0);
  EXPECT_GT(area.height(), 0);
}

}  // namespace
}  // namespace ui
