// The trace log (wide, levelled, to registered modules) and the debug output
// (narrow, to a separate file, only when its registry switch exists).
#pragma once
#include <cstdint>

namespace Basalt {
class Synchronisable;
}

// Level flags; a call passes one, a module keeps a mask of those it accepts.
enum TraceLevel : uint32_t {
  TRACE_ERROR = 0x001,
  TRACE_LOG = 0x002,
  TRACE_WARN = 0x004,
  TRACE_INFO = 0x008,
  TRACE_DEBUG = 0x010,
  TRACE_FUNC = 0x020,
  TRACE_DETAIL = 0x040,
  TRACE_AUDIT = 0x080,
  TRACE_PERIODIC = 0x100,
  TRACE_PERFORMANCE = 0x200,
  // With this bit set a line is written without time stamp and prefix.
  TRACE_NO_HEADER = 0x80000000u,
};

// A destination for trace lines. Modules are called under the trace
// registry's lock, one line at a time.
class CTraceModule {
 public:
  virtual ~CTraceModule() = default;
  virtual void write(const wchar_t* text, bool endOfLine) = 0;

  uint32_t level() const { return level_; }
  void setLevel(uint32_t level) { level_ = level; }

 private:
  uint32_t level_ = TRACE_ERROR | TRACE_WARN;
};

// Formats with the Windows runtime's wide rules (see format.h) and dispatches.
int Trace(uint32_t flags, const wchar_t* format, ...);
int TraceText(uint32_t flags, const wchar_t* text);
CTraceModule* AddTraceModule(CTraceModule* module);
void RemoveTraceModule(CTraceModule* module);
// Stops all further tracing for the rest of the process.
void CloseTraceLog();

// The level prefix written after the time stamp ("Error: ", "Unknown: ", ...).
const wchar_t* TracePrefix(uint32_t flags);

// Narrow debug output; callers end their messages with "\n".
void DebugTrace(const char* format, ...);

// Reads the trace configuration from the registry and registers the file
// module (Windows only).
void InitTraceLog();
