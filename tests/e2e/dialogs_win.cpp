/*
 * Finds another process's dialogs by enumerating the top-level windows into a shared state. It
 * then reads their text with timed messages and posts button commands to them.
 */
#include "tests/e2e/dialogs_win.h"

namespace e2e {

namespace {

// Carries the process filter in and the matches out through EnumWindows' LPARAM.
struct EnumState {
  DWORD process;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectDialogs(HWND window, LPARAM param) {
  auto* state = reinterpret_cast<EnumState*>(param);
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  wchar_t className[16] = {};
  ::GetClassNameW(window, className, 16);
  // A process id of 0 selects every window that belongs to a process other than this one.
  const bool wanted = state->process ? process == state->process : process != ::GetCurrentProcessId();
  if (wanted && std::wstring(className) == L"#32770") state->found.push_back(window);
  // Returning TRUE lets the enumeration visit every top-level window.
  return TRUE;
}

}  // namespace

std::vector<HWND> TopLevelDialogs(DWORD processId) {
  EnumState state{processId, {}};
  ::EnumWindows(CollectDialogs, reinterpret_cast<LPARAM>(&state));
  return state.found;
}

HWND DialogWithControl(const std::vector<HWND>& dialogs, int id) {
  for (HWND window : dialogs) {
    if (::GetDlgItem(window, id)) return window;
  }
  return nullptr;
}

std::wstring WindowText(HWND window) {
  // Text longer than the buffer comes back cut short.
  wchar_t text[4096] = {};
  DWORD_PTR copied = 0;
  // WM_GETTEXT is marshalled across processes; a hung program times out.
  if (!::SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                             &copied)) {
    return std::wstring();
  }
  // `copied` is the character count that WM_GETTEXT reports, so the terminator is left out.
  return std::wstring(text, copied);
}

std::wstring ControlText(HWND dialog, int id) {
  // A missing control gives an empty string instead of a message to a null window.
  HWND control = ::GetDlgItem(dialog, id);
  return control ? WindowText(control) : std::wstring();
}

// Posting returns at once, so the caller does not block while the dialog handles the click, for
// example if it opens a modal box.
void PressButton(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

}  // namespace e2e
