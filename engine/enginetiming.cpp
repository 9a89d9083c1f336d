/*
 * Computes the wait before each new request to a busy server: Retry-After scaled by secondMs and
 * capped, or else a doubling back-off with equal jitter, each wait clipped so that the total never
 * passes the budget.
 */
#include "engine/enginetiming.h"

BusyServerWait::BusyServerWait(const EngineTiming& timing, uint32_t seed)
    : timing_(timing), state_(seed | 1), nextBackoffMs_(timing.busyFirstWaitMs) {}

uint32_t BusyServerWait::Random() {
  // xorshift32: enough to spread clients apart.
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return state_;
}

bool BusyServerWait::Next(int64_t retryAfterSeconds, uint32_t& waitMs) {
  if (waited_ >= timing_.busyBudgetMs) return false;
  if (retryAfterSeconds >= 0) {
    const uint64_t asked = static_cast<uint64_t>(retryAfterSeconds) * timing_.secondMs;
    waitMs = asked < timing_.retryAfterLongestMs ? static_cast<uint32_t>(asked) : timing_.retryAfterLongestMs;
  } else {
    // Half of the wait is fixed, the other half random ("equal jitter").
    const uint32_t backoff = nextBackoffMs_;
    // With backoff 500 this is 250 plus Random() % 251: a wait of 250 to 500 ms.
    waitMs = backoff / 2 + (backoff > 1 ? Random() % (backoff - backoff / 2 + 1) : backoff);
    nextBackoffMs_ = backoff < timing_.busyLongestWaitMs / 2 ? backoff * 2 : timing_.busyLongestWaitMs;
  }
  const uint32_t left = timing_.busyBudgetMs - waited_;
  if (waitMs > left) waitMs = left;
  waited_ += waitMs;
  return true;
}
