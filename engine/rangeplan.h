// How a file is cut into byte ranges for parallel transfer. No Windows header:
// the arithmetic is tested natively too.
#pragma once
#include <cstdint>
#include <vector>

#include "records/filestatus.h"

// The smallest range worth a request of its own.
constexpr uint64_t kMinRangeSize = 409600;
// A file is cut into about this many equal ranges (plus a short last one).
constexpr uint64_t kRangeDivisor = 30;

struct RangePlan {
  uint64_t rangeSize = 0;                // size of every range but the last
  std::vector<FileStatus::Range> ranges; // (offset, remaining), laid from the end of the file
  uint32_t allRanges = 0;                // one bit per range
};

// Range i covers the i-th `rangeSize` bytes counted from the end of the file;
// the last range, at offset 0, takes what is left. At most 31 ranges; a file
// below 30 bytes gets one, an empty file none. 64-bit throughout, so files of
// 2 GiB, 4 GiB and far beyond are cut correctly.
//
// With a `firstPiece`, the file's first bytes arrive with the answer to the
// size request: the last range, at offset 0, is exactly that piece (the
// whole file when it is no larger), and the rest of the file is cut as above
// into at most 30 ranges laid before it. `rangeSize` is then the rest's.
RangePlan PlanRanges(uint64_t size, uint64_t firstPiece = 0);
