// The window messages by which the application's status interface reaches
// the current main window (the main dialog or the update dialog), and the
// records they carry. Worker threads never touch windows: each call of the
// status interface posts one of these (when it only informs) or sends it
// (when it needs an answer, blocking the worker until the window answered).
// Shared by the application, which sends them, and the dialogs, which
// handle them. Pure: no Windows header.
#pragma once
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <memory>

// WM_USER.
constexpr uint32_t kAppMessageBase = 0x0400;

enum AppMessage : uint32_t {
  // Posted. wParam 1 starts, 0 stops the tray animation.
  EWM_TRAYANIMATE = kAppMessageBase + 30,
  // Posted. wParam: the running flag (the tooltip of an active or a paused installation).
  EWM_TRAYSTATE = kAppMessageBase + 33,
  // Posted. wParam 1: the button reads "Pause"; 0: "Resume".
  EWM_PAUSESTATE = kAppMessageBase + 38,
  // Posted. wParam: progress bar id; lParam: the maximum in the high word (HighWordOf).
  EWM_PROGRESSRANGE = kAppMessageBase + 39,
  // Posted. wParam: progress bar id; lParam: the step in the high word (HighWordOf).
  EWM_PROGRESSSTEP = kAppMessageBase + 40,
  // Posted. wParam: progress bar id.
  EWM_PROGRESSRESET = kAppMessageBase + 41,
  // Posted. wParam 1: the workflow has ended.
  EWM_INSTALLFINISHED = kAppMessageBase + 42,
  // Posted. wParam: status text id; lParam: the text, which the window takes
  // over with TakeStatusText.
  EWM_STATUSTEXT = kAppMessageBase + 43,
  // Sent. wParam: the language string id of the error text.
  EWM_SHOWERROR = kAppMessageBase + 44,
  // Sent. lParam: a MessageRequest; the window writes its `result`.
  EWM_SHOWMESSAGE = kAppMessageBase + 45,
  // Reserved: the windows answer it with 0 and do nothing else.
  EWM_RESERVED = kAppMessageBase + 46,
  // Posted. wParam: status text id; lParam: a ProgressBytes, which the window
  // takes over with TakeProgressBytes.
  EWM_PROGRESSBYTES = kAppMessageBase + 47,
};

// What a message box is for; it chooses the buttons and the icon.
enum MessageKind : int32_t {
  kMessageWarning = 0,     // OK and Cancel, exclamation mark
  kMessageError = 1,       // OK, stop sign
  kMessageRetryError = 2,  // Retry and Cancel, stop sign
};

// The buttons the user may press (the standard dialog results).
constexpr int32_t kAnswerOk = 1;
constexpr int32_t kAnswerCancel = 2;
constexpr int32_t kAnswerRetry = 4;

// The message-box style of a kind; 0 for any other value.
inline uint32_t MessageBoxStyleFor(int32_t kind) {
  switch (kind) {
    case kMessageWarning: return 0x31;     // MB_OKCANCEL | MB_ICONEXCLAMATION
    case kMessageError: return 0x10;       // MB_OK | MB_ICONHAND
    case kMessageRetryError: return 0x15;  // MB_RETRYCANCEL | MB_ICONHAND
    default: return 0;
  }
}

constexpr size_t kMessageTitleUnits = 128;
constexpr size_t kMessageTextUnits = 1024;

// Carried by EWM_SHOWMESSAGE: made and freed by the sender, read and
// answered by the window while the sender waits.
struct MessageRequest {
  int32_t kind = kMessageWarning;
  wchar_t title[kMessageTitleUnits] = {};  // empty when an error code is given
  wchar_t text[kMessageTextUnits] = {};    // empty when an error code is given
  int32_t result = 0;                      // the button pressed
  int32_t errorCode = 0;                   // nonzero: a download error; the window picks the texts
};

// A request of `kind`, its texts cut to fit (always terminated).
inline MessageRequest MakeMessageRequest(int32_t kind, const wchar_t* title, const wchar_t* text,
                                         int32_t errorCode) {
  MessageRequest request;
  request.kind = kind;
  request.errorCode = errorCode;
  if (title) std::wcsncpy(request.title, title, kMessageTitleUnits - 1);
  if (text) std::wcsncpy(request.text, text, kMessageTextUnits - 1);
  return request;
}

// Carried by EWM_PROGRESSBYTES. 64-bit: downloads pass 4 GiB.
struct ProgressBytes {
  uint64_t total = 0;
  uint64_t done = 0;
};

// The 16-bit value of EWM_PROGRESSRANGE and EWM_PROGRESSSTEP in lParam's high word.
inline intptr_t HighWordParam(uint32_t value) { return static_cast<intptr_t>((value & 0xFFFFu) << 16); }
inline uint32_t HighWordOf(intptr_t lParam) { return (static_cast<uint32_t>(lParam) >> 16) & 0xFFFFu; }

// Payloads of posted messages: made with new by the poster, owned by the
// window from the moment the message is taken. The count of payloads given
// and not yet taken shows what a lost message leaked.
inline std::atomic<long>& PayloadsOutstanding() {
  static std::atomic<long> count{0};
  return count;
}
inline intptr_t GiveStatusText(const wchar_t* text) {
  const size_t length = text ? std::wcslen(text) : 0;
  wchar_t* copy = new wchar_t[length + 1];
  if (length) std::wmemcpy(copy, text, length);
  copy[length] = L'\0';
  ++PayloadsOutstanding();
  return reinterpret_cast<intptr_t>(copy);
}
inline std::unique_ptr<wchar_t[]> TakeStatusText(intptr_t lParam) {
  if (lParam) --PayloadsOutstanding();
  return std::unique_ptr<wchar_t[]>(reinterpret_cast<wchar_t*>(lParam));
}
inline intptr_t GiveProgressBytes(uint64_t total, uint64_t done) {
  ++PayloadsOutstanding();
  return reinterpret_cast<intptr_t>(new ProgressBytes{total, done});
}
inline std::unique_ptr<ProgressBytes> TakeProgressBytes(intptr_t lParam) {
  if (lParam) --PayloadsOutstanding();
  return std::unique_ptr<ProgressBytes>(reinterpret_cast<ProgressBytes*>(lParam));
}
