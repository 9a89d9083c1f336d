// What the trace dispatch needs from the platform (Windows or native).
#pragma once
#include <string>

namespace Basalt {
namespace detail {

// The registry lock, taken with a 60000 ms time-out; false drops the line.
bool TraceLock();
void TraceUnlock();

// "yyyy/mm/dd hh:mm:ss.mmm ttttt: " in local time with the current thread id.
std::wstring TraceTimeHeader();

// Tests destroy file modules, which closes the log for the process; this
// opens it again.
void ReopenTraceLogForTesting();

}  // namespace detail
}  // namespace Basalt
