#include "ui/uitest_win.h"

#include <gtest/gtest.h>

#include "config/product_manifest.h"
#include "ui/dialog.h"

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
  static const std::wstring manifest = ProductManifest::LoadManifestResource(L"NORVIK_LANG_MANIFEST");
  std::wstring id = languageId;
  EXPECT_TRUE(strings_.Load(manifest, id)) << "language manifest resource";
  EXPECT_EQ(id, languageId) << "the manifest lacks this language";
}

namespace {

struct Script {
  int templateId;
  const std::function<void(HWND)>* body;
  DWORD started;
  bool ran;
};
Script* activeScript = nullptr;  // the test thread's only

constexpr DWORD kScriptTimeoutMs = 10000;

void CALLBACK ScriptTimer(HWND, UINT, UINT_PTR timer, DWORD) {
  Script* script = activeScript;
  if (!script || script->ran) {
    ::KillTimer(nullptr, timer);
    return;
  }
  HWND dialog = FindDialog(script->templateId);
  if (!dialog) {
    if (::GetTickCount() - script->started > kScriptTimeoutMs) {
      ::KillTimer(nullptr, timer);
      ADD_FAILURE() << "dialog " << script->templateId << " did not open";
    }
    return;
  }
  script->ran = true;
  ::KillTimer(nullptr, timer);
  (*script->body)(dialog);
  // A script that forgot to end the dialog must not hang the test.
  if (::IsWindow(dialog) && ::IsWindowVisible(dialog)) {
    ADD_FAILURE() << "the script left dialog " << script->templateId << " open";
    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
  }
}

}  // namespace

INT_PTR RunModalWithScript(int templateId, const std::function<INT_PTR()>& run,
                           const std::function<void(HWND)>& script) {
  Script state{templateId, &script, ::GetTickCount(), false};
  activeScript = &state;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, &ScriptTimer);
  const INT_PTR result = run();
  ::KillTimer(nullptr, timer);
  activeScript = nullptr;
  EXPECT_TRUE(state.ran) << "the script never ran";
  return result;
}

void PumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void TypeText(HWND edit, const std::wstring& text) {
  for (wchar_t c : text) ::SendMessageW(edit, WM_CHAR, c, 1);
}

}  // namespace testing
}  // namespace ui
