// Shared pieces of the ui tests: an application host with the real language
// strings, and a way to drive a modal dialog from its own message loop.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/language.h"
#include "ui/apphost.h"
#include "ui/dialog.h"

namespace ui {
namespace testing {

// The 28 languages of the embedded language manifest, in its order.
const std::vector<std::wstring>& ManifestLanguages();

class TestHost : public IAppHost {
 public:
  // Strings of `languageId` from the language manifest this exe embeds.
  explicit TestHost(const std::wstring& languageId = L"0409");
  std::wstring GetString(int32_t id) override { return strings_.GetString(id); }
  bool IsRunning() override { return running; }
  bool IsInTray() override { return inTray; }
  void SetInTray(bool value) override { inTray = value; }
  void SetMainWindow(HWND window) override { mainWindow = window; }

  bool running = true;
  bool inTray = false;
  HWND mainWindow = nullptr;
  const std::wstring& languageId() const { return languageId_; }

 private:
  std::wstring languageId_;
  LanguageManifest strings_;
};

// Runs `run` (which shows a modal dialog and returns its result); once the
// dialog with `templateId` is up, `script` is called with it on the same
// thread, inside the dialog's loop. The script ends the dialog (or the
// test fails after a timeout, closing it).
INT_PTR RunModalWithScript(int templateId, const std::function<INT_PTR()>& run,
                           const std::function<void(HWND)>& script);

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

// Lets the thread's windows handle what is queued for them.
void PumpMessages();

// Types text into an edit control as keystrokes would (WM_CHAR per character).
void TypeText(HWND edit, const std::wstring& text);

}  // namespace testing
}  // namespace ui
