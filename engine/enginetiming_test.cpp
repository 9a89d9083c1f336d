#include "engine/enginetiming.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// More waits than any budget here allows: a wait that never spends the
// budget (zero, say) ends the loop as a failure instead of a hang.
constexpr size_t kMostWaits = 1000;

// The waits until the budget is spent, for a server that never says how long.
std::vector<uint32_t> Backoffs(const EngineTiming& timing, uint32_t seed) {
  BusyServerWait busy(timing, seed);
  std::vector<uint32_t> waits;
  uint32_t wait = 0;
  while (busy.Next(-1, wait)) {
    waits.push_back(wait);
    if (waits.size() == kMostWaits) {
      ADD_FAILURE() << "gave up after " << kMostWaits << " waits waiting for the budget to be spent";
      break;
    }
  }
  return waits;
}

TEST(BusyServerWaitTest, DoublesWithJitterUntilTheBudgetIsSpent) {
  const EngineTiming timing;
  for (uint32_t seed : {1u, 77u, 0xDEADBEEFu}) {
    SCOPED_TRACE(seed);
    const std::vector<uint32_t> waits = Backoffs(timing, seed);
    ASSERT_FALSE(waits.empty());
    // Each wait lies between half and all of its step: 0.5, 1, 2, 4, 8, 16, 16, ... s.
    uint32_t step = 500;
    uint32_t total = 0;
    for (size_t i = 0; i + 1 < waits.size(); ++i) {
      EXPECT_GE(waits[i], step / 2) << i;
      EXPECT_LE(waits[i], step) << i;
      step = step < 8000 ? step * 2 : 16000;
      total += waits[i];
    }
    total += waits.back();
    EXPECT_EQ(total, 60000u) << "the last wait fills the budget exactly";
    EXPECT_GE(waits.size(), 7u);
    EXPECT_LE(waits.size(), 14u);
  }
  EXPECT_NE(Backoffs(timing, 1), Backoffs(timing, 2)) << "clients do not come back in step";
}

TEST(BusyServerWaitTest, RetryAfterIsHonouredWithinBounds) {
  const EngineTiming timing;
  BusyServerWait busy(timing, 5);
  uint32_t wait = 0;
  ASSERT_TRUE(busy.Next(7, wait));
  EXPECT_EQ(wait, 7000u);
  ASSERT_TRUE(busy.Next(0, wait));
  EXPECT_EQ(wait, 0u);
  ASSERT_TRUE(busy.Next(3600, wait));
  EXPECT_EQ(wait, 30000u) << "an hour is not waited for";
  ASSERT_TRUE(busy.Next(3600, wait));
  EXPECT_EQ(wait, 23000u) << "the budget's rest";
  EXPECT_EQ(busy.Waited(), 60000u);
  EXPECT_FALSE(busy.Next(1, wait));
}

TEST(BusyServerWaitTest, ShortenedTimingKeepsTheShape) {
  EngineTiming timing;
  timing.secondMs = 10;
  timing.busyFirstWaitMs = 8;
  timing.busyLongestWaitMs = 64;
  timing.retryAfterLongestMs = 100;
  timing.busyBudgetMs = 300;
  BusyServerWait busy(timing, 9);
  uint32_t wait = 0;
  ASSERT_TRUE(busy.Next(4, wait));
  EXPECT_EQ(wait, 40u);
  uint32_t total = 40;
  size_t waits = 0;
  while (busy.Next(-1, wait)) {
    EXPECT_LE(wait, 64u);
    total += wait;
    ASSERT_LT(++waits, kMostWaits) << "gave up waiting for the budget to be spent";
  }
  EXPECT_EQ(total, 300u);
}

}  // namespace
