// The look the main and update dialogs share: the picture panel on the
// left, the product icon in the caption and on the taskbar, and white text
// panels.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/handle.h"
#include "ui/appmessages.h"
#include "ui/bmpstatic.h"

namespace ui {

class DialogChrome {
 public:
  // Takes over the picture control (1047) with the panel bitmap (345) and
  // gives the window the product icon (128) at the system's large and small
  // icon sizes.
  void Apply(HWND dialog);

 private:
  CBmpStaticCtrl picture_;
  Basalt::ScopedIcon bigIcon_;
  Basalt::ScopedIcon smallIcon_;
};

// The user asked for high contrast (or a test or the gallery says so).
bool IsHighContrast();
// Makes IsHighContrast answer `on` (tests and the gallery: Wine keeps no
// such setting); Reset returns to the system's answer.
void OverrideHighContrast(bool on);
void ResetHighContrast();

// The answer to WM_CTLCOLORSTATIC in those dialogs: black text on white,
// the shared white brush behind it; under high contrast the user's window
// text and window colours with the system's window brush.
LRESULT PanelStaticColours(HDC dc);

// WM_SYSCOLORCHANGE and WM_SETTINGCHANGE while a dialog is open: the
// controls hear of the new colours and everything is drawn again.
void OnColoursChanged(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The answer to EWM_SHOWMESSAGE (lParam): the button `answer` (request) ->
// int32_t reports goes into the request, where the waiting sender reads it,
// and is also the message's result.
template <typename Answer>
LRESULT AnswerMessageRequest(LPARAM lParam, Answer answer) {
  auto* request = reinterpret_cast<MessageRequest*>(lParam);
  if (!request) return 0;
  request->result = answer(*request);
  return request->result;
}

// Frees the payloads of the reports still queued for `window` (status
// texts, progress records, tooltips) and drops those reports: called as the
// window is destroyed, after which no one would take them. Sent messages
// are left alone (their senders wait for an answer elsewhere).
void DiscardPostedReports(HWND window);

// A message box owned by `owner` with the buttons and icon of `kind`
// (MessageKind); returns the button pressed.
int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& title, int32_t kind);

}  // namespace ui
