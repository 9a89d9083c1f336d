// Test helper: records what the trace log dispatches while it is registered.
// Shared between the test thread and every thread that traces: the records
// are only reached through the locked accessors below.
#pragma once
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/trace.h"

namespace testutil {

class TraceCapture : public CTraceModule {
 public:
  explicit TraceCapture(uint32_t mask = 0xFFFFFFFFu) {
    setLevel(mask);
    AddTraceModule(this);
  }
  ~TraceCapture() override { RemoveTraceModule(this); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  void write(const wchar_t* text, bool endOfLine) override {
    std::lock_guard<std::mutex> guard(lock_);
    current_ += text;
    if (!endOfLine) return;
    messages_.push_back(text);  // the text alone, without time stamp and level
    lines_.push_back(current_);  // the whole line
    current_.clear();
  }

  std::vector<std::wstring> Messages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  std::vector<std::wstring> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  // A message equal to `message`.
  bool Has(const std::wstring& message) const { return Count(message) != 0; }
  size_t Count(const std::wstring& message) const {
    const std::vector<std::wstring> all = Messages();
    return static_cast<size_t>(std::count(all.begin(), all.end(), message));
  }
  // A message containing `part`.
  bool Any(const std::wstring& part) const {
    for (const std::wstring& m : Messages()) {
      if (m.find(part) != std::wstring::npos) return true;
    }
    return false;
  }
  // Whole lines (level prefix included) containing `part`.
  size_t CountLinesContaining(const std::wstring& part) const {
    size_t n = 0;
    for (const std::wstring& l : Lines()) n += l.find(part) != std::wstring::npos;
    return n;
  }

 private:
  mutable std::mutex lock_;  // guards the three fields below
  std::vector<std::wstring> messages_;
  std::vector<std::wstring> lines_;
  std::wstring current_;
};

}  // namespace testutil
