/*
 * Plans the ranges in 64-bit arithmetic, appending them from the file's end towards offset 0, each
 * one setting the next bit of allRanges.
 */
#include "engine/rangeplan.h"

namespace {

// Cuts [base, base + size) into about `divisor` equal ranges laid from its
// end, the last taking what is left.
void Cut(RangePlan& plan, uint64_t base, uint64_t size, uint64_t divisor) {
  uint64_t rangeSize = size / divisor;
  uint64_t count = 1;
  if (rangeSize != 0) {
    while (rangeSize < kMinRangeSize) rangeSize *= 2;
    // The extra count leaves room for a remainder; an exact split, such as 12288000 by 409600,
    // gives 30 full ranges and no remainder.
    count = size / rangeSize + 1;
  }
  plan.rangeSize = rangeSize;
  uint64_t left = size;
  uint32_t index = static_cast<uint32_t>(plan.ranges.size());
  for (uint64_t n = 1; n < count; ++n, ++index) {
    plan.allRanges |= 1u << index;
    left -= rangeSize;
    plan.ranges.emplace_back(base + left, rangeSize);
  }
  if (left > 0) {
    plan.allRanges |= 1u << index;
    plan.ranges.emplace_back(base, left);
  }
}

}  // namespace

RangePlan PlanRanges(uint64_t size, uint64_t firstPiece) {
  RangePlan plan;
  if (firstPiece == 0) {
    Cut(plan, 0, size, kRangeDivisor);
    return plan;
  }
  if (size > firstPiece) Cut(plan, firstPiece, size - firstPiece, kRangeDivisor - 1);
  const uint64_t first = size < firstPiece ? size : firstPiece;
  if (first > 0) {
    plan.allRanges |= 1u << plan.ranges.size();
    plan.ranges.emplace_back(0, first);
  }
  return plan;
}
