// The range engine's fixed waits, gathered in one place so that tests and
// tools can shorten them. The product always runs with the defaults.
#pragma once
#include <cstdint>

struct EngineTiming {
  // The download thread polls the scheduler every `pollIntervalMs` at first
  // and doubles the interval while it is below `pollGrowLimitMs`
  // (100, 200, 400, 800, 1600 ms with the defaults).
  uint32_t pollIntervalMs = 100;
  uint32_t pollGrowLimitMs = 1000;
  // Pause between the size job's checks that a storage file exists.
  uint32_t storageCheckRetryMs = 100;
};

// The interval after one poll of the download thread. `everyJobPaused`: all
// jobs paused, or none at all; `didWork`: the scheduler found something to
// look at (it was not called when every job is paused).
uint32_t NextPollInterval(const EngineTiming& timing, uint32_t interval, bool everyJobPaused, bool didWork);
