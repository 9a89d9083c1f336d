// Another process's dialogs seen from outside, as a user's tools see them:
// found among the top-level windows, their texts read and their buttons
// pressed with window messages. Used by the end-to-end tests and by the
// demo's DialogProbe.
#pragma once
#include <string>
#include <vector>

#include "foundation/win.h"

namespace e2e {

// The id of a message box's text control.
constexpr int kMessageBoxTextId = 0xFFFF;

// The top-level dialogs (class #32770), shown or hidden, of `processId`, or
// of every other process when it is 0.
std::vector<HWND> TopLevelDialogs(DWORD processId);
// The first of `dialogs` that has a control `id`, or null.
HWND DialogWithControl(const std::vector<HWND>& dialogs, int id);

// A top-level window's caption or a control's text, read across processes.
std::wstring WindowText(HWND window);
std::wstring ControlText(HWND dialog, int id);
// Clicks a dialog's button as the user would: the button's command, posted.
void PressButton(HWND dialog, int id);

}  // namespace e2e
