// Test helper: records the messages the trace log dispatches while it lives.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/trace.h"

class TraceCapture : public CTraceModule {
 public:
  explicit TraceCapture(uint32_t mask = 0xFFFFFFFFu) {
    setLevel(mask);
    AddTraceModule(this);
  }
  ~TraceCapture() override { RemoveTraceModule(this); }

  // The header (time, thread, level) comes as a separate piece; keep the text.
  void write(const wchar_t* text, bool endOfLine) override {
    if (endOfLine) messages.push_back(text);
  }
  bool Has(const std::wstring& message) const {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  size_t Count(const std::wstring& message) const {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
  }

  std::vector<std::wstring> messages;
};
