#include "engine/rangeplan.h"

RangePlan PlanRanges(uint64_t size) {
  RangePlan plan;
  uint64_t rangeSize = size / kRangeDivisor;
  uint64_t count = 1;
  if (rangeSize != 0) {
    while (rangeSize < kMinRangeSize) rangeSize *= 2;
    count = size / rangeSize + 1;
  }
  plan.rangeSize = rangeSize;
  uint64_t left = size;
  uint32_t index = 0;
  for (uint64_t n = 1; n < count; ++n, ++index) {
    plan.allRanges |= 1u << index;
    left -= rangeSize;
    plan.ranges.emplace_back(left, rangeSize);
  }
  if (left > 0) {
    plan.allRanges |= 1u << index;
    plan.ranges.emplace_back(0, left);
  }
  return plan;
}
