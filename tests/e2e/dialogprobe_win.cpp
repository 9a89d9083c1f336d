// DialogProbe.exe: the demo's hands on the program's dialogs under Wine.
//
//   DialogProbe.exe wait CONTROL [PERCENT]  waits (up to 120 s) for a shown
//       dialog with control CONTROL, and with PERCENT for its progress bar
//       to stand at PERCENT or more; prints the dialog's caption, then its
//       place on the screen ("left top right bottom")
//   DialogProbe.exe press CONTROL BUTTON     clicks BUTTON in that dialog
//   DialogProbe.exe text CONTROL ITEM        prints the text of ITEM
//
// CONTROL picks the dialog (1022 the main dialog's progress bar, 1035 the
// update dialog's Download button). Output is UTF-8. Exit code 0, or 1 when
// no such dialog came in time.
#include <cstdio>
#include <cwchar>
#include <string>

#include "foundation/strings.h"
#include "foundation/win.h"
#include "tests/e2e/dialogs_win.h"

#include <commctrl.h>
#include "ui/res/resource.h"

namespace {

constexpr DWORD kWaitMs = 120000;

HWND ShownDialogWith(int control) {
  HWND dialog = e2e::DialogWithControl(e2e::TopLevelDialogs(0), control);
  return dialog && ::IsWindowVisible(dialog) ? dialog : nullptr;
}

int Progress(HWND dialog) {
  DWORD_PTR position = 0;
  ::SendMessageTimeoutW(::GetDlgItem(dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &position);
  return static_cast<int>(position);
}

void Print(const std::wstring& text) { std::printf("%s\n", Basalt::WideToUtf8(text).c_str()); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: DialogProbe wait CONTROL [PERCENT] | press CONTROL BUTTON | text CONTROL ITEM\n");
    return 2;
  }
  const std::wstring command = argv[1];
  const int control = _wtoi(argv[2]);
  const int argument = argc > 3 ? _wtoi(argv[3]) : -1;
  const DWORD start = ::GetTickCount();
  HWND dialog = nullptr;
  while (!(dialog = ShownDialogWith(control)) || (command == L"wait" && argument >= 0 && Progress(dialog) < argument)) {
    if (::GetTickCount() - start >= kWaitMs) return 1;
    ::Sleep(20);
  }
  if (command == L"wait") {
    Print(e2e::WindowText(dialog));
    RECT place{};
    ::GetWindowRect(dialog, &place);
    std::printf("%ld %ld %ld %ld\n", place.left, place.top, place.right, place.bottom);
  } else if (command == L"press" && argument >= 0) {
    e2e::PressButton(dialog, argument);
  } else if (command == L"text" && argument >= 0) {
    Print(e2e::ControlText(dialog, argument));
  } else {
    return 2;
  }
  return 0;
}
