// The machine's clock as the test server's request log states it.
#pragma once
#include <cstdint>

#include "foundation/win.h"

namespace testutil {

// Seconds since 1970, as the test server logs a request's arrival.
inline double UnixNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ull) / 1e7;
}

}  // namespace testutil
