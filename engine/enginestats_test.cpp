/*
 * Checks that EngineStats keeps counters per job name, counts a connection pointer once, keeps
 * only the first first-byte tick, and that Forget clears one job without touching another.
 */
#include "engine/enginestats.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineStatsTest, CountsPerJobAndForgets) {
  const std::wstring job = L"stats-job";
  // Clears anything left under this name, so the counts below start from zero.
  EngineStats::Forget(job);
  int a = 0, b = 0;
  // The same connection twice counts once; another job's notes stay its own.
  EngineStats::NoteConnection(job, &a);
  EngineStats::NoteConnection(job, &a);
  EngineStats::NoteConnection(job, &b);
  EngineStats::NoteConnection(L"other-job", &b);
  EngineStats::NoteRetry(job);
  EngineStats::NoteRetry(job);
  EngineStats::NoteBusy(job);
  EngineStats::NoteFirstByte(job, 500);
  EngineStats::NoteFirstByte(job, 900);  // only the first counts
  const EngineJobStats stats = EngineStats::Of(job);
  EXPECT_EQ(2u, stats.connections);
  EXPECT_EQ(2u, stats.retries);
  EXPECT_EQ(1u, stats.busyAnswers);
  EXPECT_FALSE(stats.resumed);
  EXPECT_TRUE(stats.sawFirstByte);
  EXPECT_EQ(500u, stats.firstByteTick);
  EngineStats::NoteResumed(job);
  EXPECT_TRUE(EngineStats::Of(job).resumed);

  EngineStats::Forget(job);
  EXPECT_EQ(0u, EngineStats::Of(job).connections);
  EXPECT_FALSE(EngineStats::Of(job).sawFirstByte);
  EXPECT_EQ(1u, EngineStats::Of(L"other-job").connections);
  EngineStats::Forget(L"other-job");
}

}  // namespace
