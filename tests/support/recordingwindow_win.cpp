/*
 * The constructor registers the window class and creates the window with the object as its
 * creation parameter. Procedure stores that pointer in the window's user data on WM_NCCREATE and
 * reads it back for each later message. Messages from kAppMessageBase+30 through +47 go to Handle,
 * which records them, takes ownership of status-text and progress payloads, and answers
 * EWM_SHOWMESSAGE from the queued answers. The destructor destroys the window and drains the
 * thread's queue, so posted payloads are freed.
 */
#include "tests/support/recordingwindow_win.h"

namespace testutil {

namespace {

const wchar_t kClassName[] = L"NorvikTestRecordingWindow";

}  // namespace

RecordingWindow::RecordingWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = &RecordingWindow::Procedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  ::RegisterClassW(&windowClass);  // fails harmlessly once registered
  // If creation fails, window_ stays null and the destructor does nothing.
  window_ = ::CreateWindowExW(0, kClassName, L"recording window", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                              nullptr, ::GetModuleHandleW(nullptr), this);
}

RecordingWindow::~RecordingWindow() {
  if (!window_) return;
  ::DestroyWindow(window_);
  // Posted payloads still queued are ours to free.
  MSG msg;
  // Drains every message of the thread, not just this window's; the others are dropped unhandled.
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == EWM_STATUSTEXT) TakeStatusText(msg.lParam);
    if (msg.message == EWM_PROGRESSBYTES) TakeProgressBytes(msg.lParam);
  }
}

std::vector<RecordingWindow::Message> RecordingWindow::Of(uint32_t id) const {
  std::vector<Message> found;
  for (const Message& m : messages_) {
    if (m.id == id) found.push_back(m);
  }
  return found;
}

bool RecordingWindow::PumpUntil(const std::function<bool()>& done, DWORD guardMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (done()) return true;
    // Unsigned subtraction keeps the elapsed time right across a GetTickCount wraparound.
    if (::GetTickCount() - start > guardMs) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

LRESULT CALLBACK RecordingWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Messages that come before WM_NCCREATE find no pointer and go to DefWindowProcW.
  auto* self = reinterpret_cast<RecordingWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message >= kAppMessageBase + 30 && message <= kAppMessageBase + 47) {
    return self->Handle(message, wParam, lParam);
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT RecordingWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  Message m;
  m.id = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.sent = ::InSendMessage() != FALSE;
  if (message == EWM_STATUSTEXT) m.text = TakeStatusText(lParam).get();
  if (message == EWM_PROGRESSBYTES) m.bytes = *TakeProgressBytes(lParam);
  // The request is copied into the record before onMessage runs and before its result is written
  // back for the sender, so the record keeps it as it arrived.
  MessageRequest* request = message == EWM_SHOWMESSAGE ? reinterpret_cast<MessageRequest*>(lParam) : nullptr;
  if (request) m.request = *request;
  if (onMessage) onMessage(m);
  if (request) {
    request->result = answers_.empty() ? kAnswerCancel : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
  }
  messages_.push_back(m);
  return 0;
}

}  // namespace testutil
