#include "engine/rangeplan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// The plan covers [0, size) exactly once, from the end of the file towards
// its start, with every range but the last of the planned size.
void ExpectTiles(uint64_t size, const RangePlan& plan) {
  SCOPED_TRACE(testing::Message() << "size " << size);
  ASSERT_LE(plan.ranges.size(), 31u);
  const uint64_t expectedMask = plan.ranges.empty() ? 0 : ((uint64_t{1} << plan.ranges.size()) - 1);
  EXPECT_EQ(expectedMask, plan.allRanges);
  uint64_t end = size;
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    const FileStatus::Range& range = plan.ranges[i];
    ASSERT_GT(range.second, 0u) << "range " << i;
    EXPECT_EQ(end, range.first + range.second) << "range " << i;
    if (i + 1 < plan.ranges.size()) {
      EXPECT_EQ(plan.rangeSize, range.second) << "range " << i;
    }
    end = range.first;
  }
  EXPECT_EQ(0u, end);
}

TEST(RangePlanTest, ExamplesFromTheDesign) {
  const RangePlan mib = PlanRanges(1048576);
  ASSERT_EQ(2u, mib.ranges.size());
  EXPECT_EQ(FileStatus::Range(489344, 559232), mib.ranges[0]);
  EXPECT_EQ(FileStatus::Range(0, 489344), mib.ranges[1]);
  EXPECT_EQ(3u, mib.allRanges);

  // Exactly thirty ranges of the minimum size and no remainder range.
  const RangePlan even = PlanRanges(12288000);
  EXPECT_EQ(409600u, even.rangeSize);
  EXPECT_EQ(30u, even.ranges.size());
  EXPECT_EQ(0u, even.ranges.back().first);
}

TEST(RangePlanTest, TinyAndEmptyFiles) {
  EXPECT_TRUE(PlanRanges(0).ranges.empty());
  EXPECT_EQ(0u, PlanRanges(0).allRanges);

  for (uint64_t size : {uint64_t{1}, uint64_t{29}}) {
    const RangePlan plan = PlanRanges(size);
    ASSERT_EQ(1u, plan.ranges.size());
    EXPECT_EQ(FileStatus::Range(0, size), plan.ranges[0]);
  }
  // From 30 bytes on the range size is doubled up to the minimum, which
  // leaves a single range while the file is smaller than that.
  EXPECT_EQ(1u, PlanRanges(30).ranges.size());
  EXPECT_EQ(1u, PlanRanges(kMinRangeSize).ranges.size());
}

TEST(RangePlanTest, EverySizeTilesTheFile) {
  const uint64_t k2G = uint64_t{1} << 31;
  const uint64_t k4G = uint64_t{1} << 32;
  const uint64_t sizes[] = {
      30, 31, 409599, 409600, 819200, 819201, 1048576, 5 * 1048576 + 17, 12288000 - 1, 12288000, 12288001,
      // Around 2^31 and 2^32: offsets and sizes past 32 bits.
      k2G - 1, k2G, k2G + 1, k4G - 1, k4G, k4G + 1, 3 * k4G + 12345,
      // A thirtieth that no longer fits in 32 bits.
      30 * k4G - 1, 30 * k4G, 30 * k4G + 29, uint64_t{1} << 50, ~uint64_t{0}};
  for (uint64_t size : sizes) ExpectTiles(size, PlanRanges(size));
}

TEST(RangePlanTest, LargeFilesKeepTheFullRangeSize) {
  const uint64_t k4G = uint64_t{1} << 32;
  // 30 * 2^32 / 30 = 2^32: a 32-bit range size would be 0 here.
  const RangePlan plan = PlanRanges(30 * k4G);
  EXPECT_EQ(k4G, plan.rangeSize);
  EXPECT_EQ(30u, plan.ranges.size());
  EXPECT_EQ(29 * k4G, plan.ranges[0].first);

  const RangePlan over4G = PlanRanges(k4G + 1);
  EXPECT_EQ((k4G + 1) / 30, over4G.rangeSize);
  EXPECT_EQ(31u, over4G.ranges.size());
  EXPECT_EQ(k4G + 1 - over4G.rangeSize, over4G.ranges[0].first);
}

// With a first piece (the bytes the size request's answer brings), the plan
// still covers the file exactly once, at most 31 ranges, and its last range,
// at offset 0, is that piece: the whole file when the file is no larger.
TEST(RangePlanTest, FirstPieceIsTheRangeAtTheStart) {
  const uint64_t piece = 1048576;
  struct Case {
    uint64_t size;
    size_t ranges;  // 0: only checked to tile
  };
  const Case cases[] = {
      {1, 1}, {piece - 1, 1}, {piece, 1},                   // small: one range, one request
      {piece + 1, 2},                                       // the rest a range of one byte
      {piece + 2 * kMinRangeSize, 0}, {100 * piece, 0}, {(uint64_t{1} << 32) + 7, 0}, {~uint64_t{0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    const RangePlan plan = PlanRanges(c.size, piece);
    ASSERT_FALSE(plan.ranges.empty());
    ASSERT_LE(plan.ranges.size(), 31u);
    if (c.ranges != 0) EXPECT_EQ(c.ranges, plan.ranges.size());
    EXPECT_EQ((uint64_t{1} << plan.ranges.size()) - 1, plan.allRanges);
    EXPECT_EQ(FileStatus::Range(0, c.size < piece ? c.size : piece), plan.ranges.back());
    uint64_t end = c.size;
    for (const FileStatus::Range& range : plan.ranges) {
      ASSERT_GT(range.second, 0u);
      EXPECT_EQ(end, range.first + range.second);
      end = range.first;
    }
    EXPECT_EQ(0u, end);
  }
  EXPECT_TRUE(PlanRanges(0, piece).ranges.empty());
  // Without a first piece the plan is the plain one.
  EXPECT_EQ(PlanRanges(5 * piece).ranges, PlanRanges(5 * piece, 0).ranges);
}

}  // namespace
