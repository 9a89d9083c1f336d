// Trace dispatch: the process-wide list of modules and the line format.
#include "foundation/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/trace_platform.h"

namespace {

// Only Trace applies this limit, keeping at most 32767 units; TraceText passes its text through
// uncut.
constexpr size_t kFormatBufferUnits = 32768;  // longer text is cut
constexpr size_t kHeaderBufferUnits = 300;

// Set once the file module is gone; the log stays closed from then on.
std::atomic<bool> g_closed{false};

// The registered modules, in registration order. Guarded by the platform's
// trace lock (detail::TraceLock).
std::vector<CTraceModule*>& Modules() {
  // The list is allocated once and never deleted, so it is still usable when trace calls come from
  // other static destructors late in the process.
  static std::vector<CTraceModule*>* modules = new std::vector<CTraceModule*>();
  return *modules;
}

// If the platform lock cannot be taken, held() is false and every caller returns without touching
// the module list.
class TraceLockGuard {
 public:
  TraceLockGuard() : held_(Basalt::detail::TraceLock()) {}
  ~TraceLockGuard() {
    if (held_) Basalt::detail::TraceUnlock();
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

// Returns 1 once every accepting module has been given the line, and 0 when the log is closed, the
// lock fails, no module accepts the flags, or a module throws.
int Dispatch(uint32_t flags, const wchar_t* text) {
  if (g_closed.load()) return 0;
  TraceLockGuard guard;
  if (!guard.held()) return 0;
  try {
    std::vector<CTraceModule*>& modules = Modules();
    auto accepts = [flags](const CTraceModule* m) { return (m->level() & flags) != 0; };
    if (flags == 0 || std::none_of(modules.begin(), modules.end(), accepts)) return 0;
    if (!(flags & TRACE_NO_HEADER)) {
      std::wstring header = Basalt::detail::TraceTimeHeader() + TracePrefix(flags);
      if (header.size() >= kHeaderBufferUnits) header.resize(kHeaderBufferUnits - 1);
      for (CTraceModule* m : modules) {
        // The header goes out as its own write with endOfLine false, so each module sees it
        // followed by the text on the same line.
        if (accepts(m)) m->write(header.c_str(), false);
      }
    }
    for (CTraceModule* m : modules) {
      if (accepts(m)) m->write(text, true);
    }
  } catch (...) {
    // A throwing module also stops the line from reaching any module after it in the list.
    return 0;
  }
  return 1;
}

}  // namespace

const wchar_t* TracePrefix(uint32_t flags) {
  static const struct {
    uint32_t flag;
    const wchar_t* prefix;
  } kOrder[] = {
      {TRACE_ERROR, L"Error: "},   {TRACE_WARN, L"Warn: "},         {TRACE_AUDIT, L"Audit: "},
      {TRACE_PERFORMANCE, L"Performance: "}, {TRACE_PERIODIC, L"Periodic: "}, {TRACE_FUNC, L"Func: "},
      {TRACE_LOG, L"Log: "},       {TRACE_INFO, L"Info: "},         {TRACE_DEBUG, L"Debug: "},
      {TRACE_DETAIL, L"Detail: "},
  };
  // The first matching entry wins, so the table order is the priority: TRACE_ERROR | TRACE_DEBUG
  // gives "Error: ", and TRACE_NO_HEADER alone gives "Unknown: ".
  for (const auto& entry : kOrder) {
    if (flags & entry.flag) return entry.prefix;
  }
  return L"Unknown: ";
}

int Trace(uint32_t flags, const wchar_t* format, ...) {
  if (g_closed.load()) return 0;
  std::wstring text;
  va_list args;
  va_start(args, format);
  Basalt::AppendFormatV(text, format, args);
  va_end(args);
  if (text.size() >= kFormatBufferUnits) text.resize(kFormatBufferUnits - 1);
  return Dispatch(flags, text.c_str());
}

// A null text is dispatched as an empty line, header included.
int TraceText(uint32_t flags, const wchar_t* text) { return Dispatch(flags, text ? text : L""); }

CTraceModule* AddTraceModule(CTraceModule* module) {
  if (g_closed.load() || !module) return nullptr;
  TraceLockGuard guard;
  if (!guard.held()) return nullptr;
  std::vector<CTraceModule*>& modules = Modules();
  // Registering the same module twice keeps one entry but still returns the module.
  if (std::find(modules.begin(), modules.end(), module) == modules.end()) modules.push_back(module);
  return module;
}

void RemoveTraceModule(CTraceModule* module) {
  TraceLockGuard guard;
  if (!guard.held()) return;
  std::vector<CTraceModule*>& modules = Modules();
  // Removing a module that is not registered leaves the list unchanged.
  modules.erase(std::remove(modules.begin(), modules.end(), module), modules.end());
}

void CloseTraceLog() { g_closed.store(true); }

void Basalt::detail::ReopenTraceLogForTesting() { g_closed.store(false); }
