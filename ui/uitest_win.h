// Shared pieces of the ui tests: an application host with the real language
// strings, and a way to drive a modal dialog from its own message loop.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/language.h"
#include "installer/progresscontrols.h"
#include "ui/appmodule.h"
#include "ui/apphost.h"
#include "ui/dialog.h"
#include "ui/trayicon.h"

namespace ui {
namespace testing {

// The 28 languages of the embedded language manifest, in its order.
const std::vector<std::wstring>& ManifestLanguages();

// The application as the dialogs see it: real language strings, and a
// record of what the dialogs asked of it.
class TestHost : public IAppHost {
 public:
  // Strings of `languageId` from the language manifest this exe embeds.
  explicit TestHost(const std::wstring& languageId = L"0409");
  std::wstring GetString(int32_t id) override { return strings_.GetString(id); }
  bool IsRunning() override { return running; }
  // As the application does: the flag, then the main window hears the new
  // state (tray tooltip, animation, pause button) in the application's order.
  void SetRunning(bool value) override;
  bool IsInTray() override { return inTray; }
  void SetInTray(bool value) override { inTray = value; }
  void SetMainWindow(HWND window) override { mainWindow = window; }
  bool StartInstallerJob(ProductManifest* manifest, std::shared_ptr<ProgressControls> controls) override;
  void CancelJobs() override { ++cancels; }
  void KeepLogonRestart() override { ++keeps; }
  void SendPing(const std::wstring& state) override { pings.push_back(state); }

  bool running = true;
  bool inTray = false;
  HWND mainWindow = nullptr;
  std::vector<bool> setRunningCalls;
  int jobsStarted = 0;
  std::shared_ptr<ProgressControls> controls;  // of the last job started
  int cancels = 0;
  int keeps = 0;  // KeepLogonRestart calls
  std::vector<std::wstring> pings;
  const std::wstring& languageId() const { return languageId_; }

 private:
  std::wstring languageId_;
  LanguageManifest strings_;
};

// The application module with a message loop registered for this thread,
// as the application runs its dialogs.
class ThreadLoop {
 public:
  ThreadLoop();
  ~ThreadLoop();
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;
  // Runs until a quit message; its exit code.
  int Run() { return loop_.Run(); }
  // Whether a registered filter takes `msg`.
  bool Filters(MSG msg) { return loop_.PreTranslate(&msg); }

 private:
  CAppModule module_;
  CMessageLoop loop_;
};

// Records what the shell is asked to show in the notification area.
class RecordingShell : public IShellNotify {
 public:
  struct Call {
    DWORD message;
    UINT flags;
    HICON icon;
    std::wstring tip;
    UINT id;
    UINT callback;
    bool windowVisible;  // the icon's window, at the time of the call
  };
  bool Notify(DWORD message, NOTIFYICONDATAW& data) override {
    calls.push_back({message, data.uFlags, data.hIcon, data.szTip, data.uID, data.uCallbackMessage,
                     data.hWnd && ::IsWindowVisible(data.hWnd)});
    return succeed;
  }
  // The tooltip set last.
  std::wstring tip() const;

  std::vector<Call> calls;
  bool succeed = true;
};

// The text of a dialog's control.
std::wstring ControlText(HWND dialog, int id);

// Expects the dialog's caption and each control's text; `titleId` in the
// heading font, the others in the text font.
struct ExpectedText {
  int id;
  std::wstring text;
};
void ExpectDialogTexts(HWND dialog, const std::wstring& caption, int titleId, const std::vector<ExpectedText>& texts);

// Runs `run` (which shows a modal dialog and returns its result); once the
// dialog with `templateId` is up, `script` is called with it on the same
// thread, inside the dialog's loop. The script ends the dialog (or the
// test fails after a timeout, closing it).
INT_PTR RunModalWithScript(int templateId, const std::function<INT_PTR()>& run,
                           const std::function<void(HWND)>& script);

// The same for any window `find` finds (null while there is none).
INT_PTR RunWithScript(const std::string& what, const std::function<HWND()>& find,
                      const std::function<INT_PTR()>& run, const std::function<void(HWND)>& script);

// A visible message box of this thread (null if none).
HWND FindMessageBox();
// The text a message box shows.
std::wstring MessageBoxText(HWND box);

// A dialog with a template and nothing else: tests set up its controls.
template <int Template>
class TemplateDialog : public CDialogImpl<TemplateDialog<Template>> {
 public:
  enum { IDD = Template };

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM, LPARAM, LRESULT& result) override {
    if (message != WM_INITDIALOG) return false;
    result = TRUE;
    return true;
  }
};

// Checks how a dialog with white text panels colours its static control
// `panelText`, with high contrast off and on (the system's colours set to a
// black scheme meanwhile, then restored): black on white with the shared
// brush, or the user's window text and window colours with the system's
// brush. Each change of setting, told to the open dialog, redraws it.
void ExpectPanelColoursFollowContrast(HWND dialog, int panelText);

// Lets the thread's windows handle what is queued for them.
void PumpMessages();

// Types text into an edit control as keystrokes would (WM_CHAR per character).
void TypeText(HWND edit, const std::wstring& text);

}  // namespace testing
}  // namespace ui
