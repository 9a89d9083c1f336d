/*
 * Helpers shared by the UI tests: a host backed by the embedded language manifest, a recording
 * shell's tooltip lookup, dialog text and colour checks, and a way to drive a modal window from
 * inside its own loop. RunWithScript publishes a Script through one file-level pointer and starts
 * a 20 ms thread timer. Each tick, dispatched by whatever loop the window runs, looks for the
 * window and runs the script once it appears, or fails after ten seconds. Because the pointer is
 * single, only one script can run at a time on the thread.
 */
#include "ui/uitest_win.h"

#include <gtest/gtest.h>

#include "config/product_manifest.h"
#include "ui/appmessages.h"
#include "ui/dialog.h"
#include "ui/dialogchrome.h"
#include "ui/guires.h"
#include "ui/res/resource.h"

namespace ui {
namespace testing {

const std::vector<std::wstring>& ManifestLanguages() {
  static const std::vector<std::wstring> ids = {
      L"0402", L"0804", L"0404", L"041a", L"0405", L"0406", L"0407", L"0413", L"0409", L"0809",
      L"040b", L"040c", L"0408", L"040e", L"0410", L"0411", L"0412", L"0414", L"0415", L"0816",
      L"0416", L"0418", L"0419", L"041b", L"0c0a", L"041d", L"041e", L"041f"};
  return ids;
}

TestHost::TestHost(const std::wstring& languageId) : languageId_(languageId) {
  // Static, so the manifest is loaded once for all hosts.
  static const std::wstring manifest = ProductManifest::LoadManifestResource(L"NORVIK_LANG_MANIFEST");
  std::wstring id = languageId;
  EXPECT_TRUE(strings_.Load(manifest, id)) << "language manifest resource";
  // Load may change id when the language is missing, so comparing it with the request detects
  // that.
  EXPECT_EQ(id, languageId) << "the manifest lacks this language";
}

ThreadLoop::ThreadLoop() {
  // The module must be initialised before a loop is added; the destructor undoes both in reverse
  // order.
  EXPECT_EQ(module_.Init(::GetModuleHandleW(nullptr)), S_OK);
  module_.AddMessageLoop(&loop_);
}

ThreadLoop::~ThreadLoop() {
  module_.RemoveMessageLoop();
  module_.Term();
}

std::wstring RecordingShell::tip() const {
  // Scans from the newest call, since calls without NIF_TIP left the tooltip unchanged; empty if
  // none set one.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->flags & NIF_TIP) return it->tip;
  }
  return std::wstring();
}

std::wstring ControlText(HWND dialog, int id) { return CWindow(::GetDlgItem(dialog, id)).GetWindowText(); }

void ExpectDialogTexts(HWND dialog, const std::wstring& caption, int titleId, const std::vector<ExpectedText>& texts) {
  EXPECT_EQ(CWindow(dialog).GetWindowText(), caption);
  const GUIRes& resources = GetGUIRes();
  for (const ExpectedText& expected : texts) {
    const CWindow control(::GetDlgItem(dialog, expected.id));
    EXPECT_EQ(control.GetWindowText(), expected.text) << expected.id;
    // Only the control with titleId must use the title font.
    EXPECT_EQ(control.GetFont(), expected.id == titleId ? resources.titleFont() : resources.textFont()) << expected.id;
  }
}

void TestHost::SetRunning(bool value) {
  running = value;
  setRunningCalls.push_back(value);
  const WPARAM flag = value ? 1 : 0;
  // Running: tray state first, then animation and pause button; pausing: animation and pause
  // first, tray state last. All are posted, so they take effect only when the queue is pumped.
  if (value) {
    ::PostMessageW(mainWindow, EWM_TRAYSTATE, flag, 0);
    ::PostMessageW(mainWindow, EWM_TRAYANIMATE, 1, 0);
    ::PostMessageW(mainWindow, EWM_PAUSESTATE, 1, 0);
  } else {
    ::PostMessageW(mainWindow, EWM_TRAYANIMATE, 0, 0);
    ::PostMessageW(mainWindow, EWM_PAUSESTATE, 0, 0);
    ::PostMessageW(mainWindow, EWM_TRAYSTATE, flag, 0);
  }
}

bool TestHost::StartInstallerJob(ProductManifest* manifest, std::shared_ptr<ProgressControls> started) {
  ++jobsStarted;
  controls = std::move(started);
  // The call is counted and its controls kept even when the manifest is null.
  return manifest != nullptr;
}

namespace {

// Points at the caller's functions, so it is valid only while RunWithScript is on the stack.
struct Script {
  std::string what;
  const std::function<HWND()>* find;
  const std::function<void(HWND)>* body;
  DWORD started;
  bool ran;
};
Script* activeScript = nullptr;  // the test thread's only

constexpr DWORD kScriptTimeoutMs = 10000;

void CALLBACK ScriptTimer(HWND, UINT, UINT_PTR timer, DWORD) {
  Script* script = activeScript;
  // A tick after the script ran or ended only kills its timer.
  if (!script || script->ran) {
    ::KillTimer(nullptr, timer);
    return;
  }
  HWND dialog = (*script->find)();
  if (!dialog) {
    if (::GetTickCount() - script->started > kScriptTimeoutMs) {
      ::KillTimer(nullptr, timer);
      ADD_FAILURE() << script->what << " did not open";
    }
    return;
  }
  // Marked as run and the timer killed before the body, so loops the body starts cannot run it
  // again.
  script->ran = true;
  ::KillTimer(nullptr, timer);
  (*script->body)(dialog);
  // A script that forgot to end the dialog must not hang the test.
  if (::IsWindow(dialog) && ::IsWindowVisible(dialog)) {
    ADD_FAILURE() << "the script left " << script->what << " open";
    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
  }
}

BOOL CALLBACK MatchMessageBox(HWND window, LPARAM param) {
  wchar_t name[16] = {};
  ::GetClassNameW(window, name, 16);
  // A dialog of the system's class that is none of this program's.
  if (lstrcmpW(name, L"#32770") == 0 && ::IsWindowVisible(window) &&
      !::GetPropW(window, CDialogBase::kTemplateProperty)) {
    *reinterpret_cast<HWND*>(param) = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

INT_PTR RunModalWithScript(int templateId, const std::function<INT_PTR()>& run,
                           const std::function<void(HWND)>& script) {
  return RunWithScript("dialog " + std::to_string(templateId), [templateId] { return FindDialog(templateId); }, run,
                       script);
}

HWND FindMessageBox() {
  HWND found = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), &MatchMessageBox, reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring MessageBoxText(HWND box) {
  // The message box's text control.
  constexpr int kMessageTextId = 0xFFFF;
  // Longer texts are cut to the buffer.
  wchar_t text[1024] = {};
  ::GetDlgItemTextW(box, kMessageTextId, text, 1024);
  return text;
}

INT_PTR RunWithScript(const std::string& what, const std::function<HWND()>& find,
                      const std::function<INT_PTR()>& run, const std::function<void(HWND)>& script) {
  Script state{what, &find, &script, ::GetTickCount(), false};
  activeScript = &state;
  // A thread timer with a null window gets its id from the system and is dispatched by any message
  // loop on this thread, including the modal loop inside run.
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, &ScriptTimer);
  const INT_PTR result = run();
  ::KillTimer(nullptr, timer);
  // Cleared before returning, since state lives on this stack frame.
  activeScript = nullptr;
  EXPECT_TRUE(state.ran) << "the script never ran";
  return result;
}

void PumpMessages() {
  MSG msg;
  // Drains the queue without waiting for more.
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void ExpectPanelColoursFollowContrast(HWND dialog, int panelText) {
  const int elements[] = {COLOR_WINDOW, COLOR_WINDOWTEXT};
  const COLORREF saved[] = {::GetSysColor(COLOR_WINDOW), ::GetSysColor(COLOR_WINDOWTEXT)};
  const COLORREF blackScheme[] = {RGB(0, 0, 0), RGB(255, 255, 255)};
  ASSERT_TRUE(::SetSysColors(2, elements, blackScheme));
  // The panel behind the texts answers to the same colours.
  EXPECT_EQ(::GetWindowLongPtrW(::GetDlgItem(dialog, IDC_PANEL_BACKGROUND), GWL_STYLE) & SS_TYPEMASK, SS_LEFT);
  HWND control = ::GetDlgItem(dialog, panelText);
  HDC dc = ::CreateCompatibleDC(nullptr);
  for (bool highContrast : {true, false}) {
    SCOPED_TRACE(highContrast ? "high contrast" : "normal colours");
    if (highContrast) {
      OverrideHighContrast(true);
    } else {
      ResetHighContrast();
    }
    PumpMessages();
    // No paint may be pending, so an invalid area afterwards can only come from the setting
    // change.
    ASSERT_FALSE(::GetUpdateRect(control, nullptr, FALSE)) << "drawn before the change";
    ::SendMessageW(dialog, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
    EXPECT_TRUE(::GetUpdateRect(control, nullptr, FALSE)) << "to be drawn again";
    // Sent directly with a memory DC, so the colours the dialog sets can be read back from it.
    const auto brush = reinterpret_cast<HBRUSH>(
        ::SendMessageW(dialog, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    if (highContrast) {
      EXPECT_EQ(::GetTextColor(dc), RGB(255, 255, 255));
      EXPECT_EQ(::GetBkColor(dc), RGB(0, 0, 0));
      EXPECT_EQ(brush, ::GetSysColorBrush(COLOR_WINDOW));
    } else {
      EXPECT_EQ(::GetTextColor(dc), RGB(0, 0, 0));
      EXPECT_EQ(::GetBkColor(dc), RGB(255, 255, 255));
      EXPECT_EQ(brush, GetGUIRes().whiteBrush());
    }
  }
  ::DeleteDC(dc);
  ResetHighContrast();
  ::SetSysColors(2, elements, saved);
  PumpMessages();
}

void TypeText(HWND edit, const std::wstring& text) {
  // An lParam of 1 is a repeat count of one per character.
  for (wchar_t c : text) ::SendMessageW(edit, WM_CHAR, c, 1);
}

}  // namespace testing
}  // namespace ui
