/*
 * Tests the window layer: a small modeless dialog over the main template runs on a registered
 * thread loop, destroying its object closes its window, a template id without a resource makes
 * DoModal return -1, centring lands in the middle of the work area, subclassing takes over and
 * gives back a window procedure, and the progress bar and window-text wrappers keep their values.
 */
#include "ui/window.h"

#include <gtest/gtest.h>

#include "ui/appmodule.h"
#include "ui/dialog.h"
#include "ui/res/resource.h"
#include "ui/uitest_win.h"

namespace ui {
namespace {

// The main dialog's template, driven by a minimal modeless dialog class.
class PlainDialog : public CDialogImpl<PlainDialog>, public CMessageFilter, public CIdleHandler {
 public:
  enum { IDD = IDD_MAIN };
  int commands = 0;
  int lastCommand = 0;
  int idleCalls = 0;
  int filtered = 0;
  bool finalMessage = false;

  BOOL PreTranslateMessage(MSG* msg) override {
    // Counts the WM_APP that passes through the filter on its way to the dialog.
    if (msg->hwnd == hwnd_ && msg->message == WM_APP) ++filtered;
    return PreTranslateDialogMessage(hwnd_, msg);
  }
  // The first idle moment sends the test's messages.
  BOOL OnIdle() override {
    // Only the first idle call posts, so the three messages go out once: WM_APP for the filter,
    // IDC_PAUSE as a plain command, then IDC_EXIT to end.
    if (++idleCalls == 1) {
      PostMessage(WM_APP);
      PostMessage(WM_COMMAND, IDC_PAUSE);
      PostMessage(WM_COMMAND, IDC_EXIT);
    }
    return FALSE;
  }

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    switch (message) {
      case WM_INITDIALOG:
        result = TRUE;
        return true;
      case WM_COMMAND:
        ++commands;
        lastCommand = Command::From(wParam, lParam).id;
        // IDC_EXIT destroys the window and posts 7 as the loop's exit code.
        if (lastCommand == IDC_EXIT) {
          DestroyWindow();
          ::PostQuitMessage(7);
        }
        result = 0;
        return true;
      default:
        return false;
    }
  }
  void OnFinalMessage(HWND) override { finalMessage = true; }
};

TEST(Dialog, ModelessDialogRunsOnTheThreadsLoop) {
  CAppModule module;
  ASSERT_EQ(module.Init(::GetModuleHandleW(nullptr)), S_OK);
  CMessageLoop loop;
  // Ties this loop to the module for the current thread; another thread id finds none.
  ScopedMessageLoop registration(module, loop);
  EXPECT_EQ(module.GetMessageLoop(), &loop);
  EXPECT_EQ(module.GetMessageLoop(::GetCurrentThreadId() + 1), nullptr);

  PlainDialog dialog;
  ASSERT_NE(dialog.Create(nullptr), nullptr);
  loop.AddMessageFilter(&dialog);
  loop.AddIdleHandler(&dialog);
  EXPECT_EQ(FindDialog(IDD_MAIN), nullptr) << "not shown yet";
  dialog.ShowWindow(SW_SHOW);
  EXPECT_EQ(FindDialog(IDD_MAIN), dialog.hwnd());

  // Run returns the 7 posted by the IDC_EXIT command.
  EXPECT_EQ(loop.Run(), 7);
  loop.RemoveMessageFilter(&dialog);
  loop.RemoveIdleHandler(&dialog);

  // WM_APP passed the filter once; only IDC_PAUSE and IDC_EXIT were commands.
  EXPECT_EQ(dialog.filtered, 1);
  EXPECT_EQ(dialog.commands, 2);
  EXPECT_EQ(dialog.lastCommand, IDC_EXIT);
  EXPECT_GE(dialog.idleCalls, 1);
  EXPECT_TRUE(dialog.finalMessage);
  // After its final message the dialog object holds no window.
  EXPECT_EQ(dialog.hwnd(), nullptr);
  module.Term();
}

TEST(Dialog, DestroyingTheObjectClosesItsWindow) {
  HWND window = nullptr;
  {
    PlainDialog dialog;
    window = dialog.Create(nullptr);
    ASSERT_NE(window, nullptr);
  }
  EXPECT_FALSE(::IsWindow(window));
}

TEST(Dialog, DoModalWithoutTemplateGivesMinusOne) {
  class Missing : public CDialogBase {
   public:
    // An id with no dialog template in the resources.
    Missing() : CDialogBase(4242) {}

   protected:
    bool ProcessWindowMessage(UINT, WPARAM, LPARAM, LRESULT&) override { return false; }
  } missing;
  EXPECT_EQ(missing.DoModal(nullptr), -1);
}

TEST(Dialog, CentresOnTheWorkArea) {
  PlainDialog dialog;
  ASSERT_NE(dialog.Create(nullptr), nullptr);
  dialog.CentreOnWorkArea();
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const Rect placed = dialog.WindowRect();
  // Equal margins on both sides, within a pixel for an odd difference.
  EXPECT_NEAR(placed.left - work.left, work.right - placed.right, 1);
  EXPECT_NEAR(placed.top - work.top, work.bottom - placed.bottom, 1);
  dialog.DestroyWindow();
}

// Counts the messages it sees and swallows WM_USER.
class Counter : public CSubclassedWindow {
 public:
  int seen = 0;
  bool final = false;

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM, LPARAM, LRESULT& result) override {
    ++seen;
    // Every other message goes on to the edit control's own procedure.
    if (message != WM_USER) return false;
    result = 42;
    return true;
  }
  void OnFinalMessage(HWND) override { final = true; }
};

TEST(SubclassedWindow, TakesOverAndGivesBack) {
  HWND edit = ::CreateWindowExW(0, L"EDIT", L"text", WS_POPUP, 0, 0, 100, 20, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(edit, nullptr);
  const LONG_PTR original = ::GetWindowLongPtrW(edit, GWLP_WNDPROC);
  {
    Counter counter;
    ASSERT_TRUE(counter.SubclassWindow(edit));
    Counter second;
    // The window's property already names the first object, so the second is refused.
    EXPECT_FALSE(second.SubclassWindow(edit)) << "one owner at a time";
    EXPECT_EQ(::SendMessageW(edit, WM_USER, 0, 0), 42);
    EXPECT_EQ(CWindow(edit).GetWindowText(), L"text") << "the rest reaches the edit control";
    // At least WM_USER and the text query passed through the counter.
    EXPECT_GE(counter.seen, 2);
  }
  EXPECT_EQ(::GetWindowLongPtrW(edit, GWLP_WNDPROC), original) << "the destructor gives the procedure back";
  Counter counter;
  ASSERT_TRUE(counter.SubclassWindow(edit));
  ::DestroyWindow(edit);
  // DestroyWindow sends WM_NCDESTROY, which gives the procedure back and then calls
  // OnFinalMessage.
  EXPECT_TRUE(counter.final);
  EXPECT_FALSE(counter.IsSubclassed());
}

TEST(Controls, ProgressBarKeepsItsState) {
  PlainDialog dialog;
  ASSERT_NE(dialog.Create(nullptr), nullptr);
  const CProgressBarCtrl bar(dialog.GetDlgItem(IDC_PROGRESS));
  // Range 0 to 200 with step 50: two steps move the position from 0 to 100.
  bar.SetRange(0, 200);
  bar.SetStep(50);
  bar.StepIt();
  bar.StepIt();
  EXPECT_EQ(bar.GetPos(), 100);
  // No state has been set yet, so none is stored and Normal is reported.
  EXPECT_EQ(bar.GetState(), CProgressBarCtrl::State::Normal);
  bar.SetState(CProgressBarCtrl::State::Paused);
  EXPECT_EQ(bar.GetState(), CProgressBarCtrl::State::Paused);
  bar.SetState(CProgressBarCtrl::State::Normal);
  EXPECT_EQ(bar.GetState(), CProgressBarCtrl::State::Normal);

  const CWindow status = dialog.GetDlgItem(IDC_STATUS);
  status.SetWindowText(std::wstring(2000, L'x'));
  // A limit of 1024 cuts the 2000-character text; a limit of 0 returns all of it.
  EXPECT_EQ(status.GetWindowText(1024).size(), 1024u);
  EXPECT_EQ(status.GetWindowText().size(), 2000u);
  dialog.DestroyWindow();
}

}  // namespace
}  // namespace ui
