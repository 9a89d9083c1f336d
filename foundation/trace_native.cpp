// Native build: the trace lock is a std::mutex and the debug output is off.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/format.h"
#include "foundation/trace.h"
#include "foundation/trace_platform.h"

namespace Basalt {
namespace detail {

namespace {
// Allocated once and never deleted, so the lock still exists while statics are destroyed at exit.
std::timed_mutex& Lock() {
  static std::timed_mutex* lock = new std::timed_mutex();
  return *lock;
}
}  // namespace

// Waits at most 60000 ms; false makes the caller drop the line.
bool TraceLock() { return Lock().try_lock_for(std::chrono::milliseconds(60000)); }
void TraceUnlock() { Lock().unlock(); }

std::wstring TraceTimeHeader() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  // std::hash of the id modulo 100000 keeps it to five digits, so the header stays 31 characters.
  const int tid = static_cast<int>(std::hash<std::thread::id>()(std::this_thread::get_id()) % 100000);
  return FormatW(L"%04d/%02d/%02d %02d:%02d:%02d.%03d %05d: ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tid);
}

}  // namespace detail
}  // namespace Basalt

// Both do nothing: this build has no debug output and no log file to set up.
void DebugTrace(const char*, ...) {}
void InitTraceLog() {}
