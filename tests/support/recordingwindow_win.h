// A hidden window of a test that stands in for the application's main window:
// it keeps every application message (ui/appmessages.h) it gets, whether it
// was posted or sent, takes over their payloads, and answers the questions
// (EWM_SHOWMESSAGE) as the test says.
//
// Lives on the test's thread, which must pump messages (PumpUntil) for
// anything to arrive; the records are read on that thread too.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/win.h"
#include "ui/appmessages.h"

namespace testutil {

class RecordingWindow {
 public:
  struct Message {
    uint32_t id = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;         // as it came; payloads are decoded below
    bool sent = false;         // sent by another thread, which waited for it
    std::wstring text;         // EWM_STATUSTEXT
    ProgressBytes bytes;       // EWM_PROGRESSBYTES
    MessageRequest request;    // EWM_SHOWMESSAGE, as it arrived
  };

  RecordingWindow();
  ~RecordingWindow();
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  HWND hwnd() const { return window_; }
  // The buttons "pressed" for the next questions, in order; then Cancel.
  void Answer(std::vector<int32_t> answers) { answers_.assign(answers.begin(), answers.end()); }
  // Called while a message is handled, before it is answered.
  std::function<void(const Message&)> onMessage;
  const std::vector<Message>& Messages() const { return messages_; }
  // The messages with this id.
  std::vector<Message> Of(uint32_t id) const;
  // Pumps this thread's messages until `done` holds; false when a guard of
  // `guardMs` ran out first (a hang, not a measurement).
  bool PumpUntil(const std::function<bool()>& done, DWORD guardMs = 30000);

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  std::deque<int32_t> answers_;
  std::vector<Message> messages_;
};

}  // namespace testutil
