// The range engine's waits, gathered in one place so that tests and tools can
// shorten them, and the wait before asking a busy server again. The product
// always runs with the defaults. No Windows header: tested natively too.
#pragma once
#include <cstdint>

struct EngineTiming {
  // The scheduler runs whenever a job ends or work arrives; with nothing
  // happening it still looks once in this long.
  uint32_t idleLookMs = 1000;
  // Pause between the size job's checks that a storage file exists.
  uint32_t storageCheckRetryMs = 100;
  // Pause and shutdown wait this long for the HTTP workers to see the stop;
  // a worker then still waiting on a server that stopped sending is given
  // up, not waited for (WinHTTP would hold it for its receive time-out).
  uint32_t stopGraceMs = 250;
  // Bytes a worker gathered just before its line stalled are handed on
  // (stored and counted) once they have waited this long.
  uint32_t heldBytesMs = 100;
  // A busy server (503, 429) is asked again after a wait: what its
  // Retry-After asks (one unit per second it names, at most the longest
  // asked wait), or else a wait that doubles from the first to the longest,
  // each with a random part so that many clients do not come back together.
  // Once the waits for one request add up to the budget, the server counts
  // as not available.
  uint32_t secondMs = 1000;
  uint32_t busyFirstWaitMs = 500;
  uint32_t busyLongestWaitMs = 16000;
  uint32_t retryAfterLongestMs = 30000;
  uint32_t busyBudgetMs = 60000;
};

// The waits of one request's attempts at a busy server. Used by one job.
class BusyServerWait {
 public:
  // `seed` varies the random part from job to job (any value).
  BusyServerWait(const EngineTiming& timing, uint32_t seed);
  // The wait before the next attempt, after an answer whose Retry-After
  // asked for `retryAfterSeconds` (-1: it asked nothing). False when the
  // budget is spent: give up.
  bool Next(int64_t retryAfterSeconds, uint32_t& waitMs);
  uint32_t Waited() const { return waited_; }

 private:
  uint32_t Random();

  EngineTiming timing_;
  uint32_t state_;
  uint32_t nextBackoffMs_;
  uint32_t waited_ = 0;
};

// A busy answer: wait and ask again rather than count it as an error.
inline bool IsBusyStatus(int32_t status) { return status == 503 || status == 429; }
