#include "engine/enginetiming.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The download thread's intervals for a sequence of polls.
std::vector<uint32_t> Intervals(const EngineTiming& timing, const std::vector<std::pair<bool, bool>>& polls) {
  std::vector<uint32_t> seen;
  uint32_t interval = timing.pollIntervalMs;
  for (const auto& poll : polls) {
    interval = NextPollInterval(timing, interval, poll.first, poll.second);
    seen.push_back(interval);
  }
  return seen;
}

TEST(EngineTimingTest, IntervalGrowsToSixteenHundredWhileWorkingOrIdle) {
  const EngineTiming timing;
  const std::pair<bool, bool> working{false, true};
  EXPECT_EQ((std::vector<uint32_t>{200, 400, 800, 1600, 1600}), Intervals(timing, std::vector<std::pair<bool, bool>>(5, working)));
  const std::pair<bool, bool> allPaused{true, false};
  EXPECT_EQ((std::vector<uint32_t>{200, 400, 800, 1600, 1600}), Intervals(timing, std::vector<std::pair<bool, bool>>(5, allPaused)));
}

TEST(EngineTimingTest, NothingToProcessGoesBackToTheStart) {
  const EngineTiming timing;
  EXPECT_EQ((std::vector<uint32_t>{200, 400, 100, 200}),
            Intervals(timing, {{false, true}, {false, true}, {false, false}, {false, true}}));
}

TEST(EngineTimingTest, ShortenedTimingKeepsTheShape) {
  EngineTiming timing;
  timing.pollIntervalMs = 5;
  timing.pollGrowLimitMs = 20;
  EXPECT_EQ((std::vector<uint32_t>{10, 20, 20, 5}),
            Intervals(timing, {{false, true}, {true, false}, {false, true}, {false, false}}));
}

}  // namespace
