#include "engine/enginetiming.h"

uint32_t NextPollInterval(const EngineTiming& timing, uint32_t interval, bool everyJobPaused, bool didWork) {
  // Nothing to look at: poll quickly again, new work may arrive at any time.
  if (!everyJobPaused && !didWork) return timing.pollIntervalMs;
  return interval < timing.pollGrowLimitMs ? interval * 2 : interval;
}
