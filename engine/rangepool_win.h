// The HTTP workers of one download handler. Up to five threads, each keeping
// one HTTP client from job to job, so its connection to the server stays
// open across the ranges it fetches. A job is taken only when a worker is
// free for it, so the scheduler hands out exactly as much work as there are
// idle connections; and it hears at once (the job-end callback) when one is
// free again.
//
// Shared between threads: the scheduler's thread adds jobs, the download
// manager's threads wait for idleness and shut the pool down, the workers
// take jobs.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/httprangethreadjob.h"
#include "foundation/handle.h"
#include "foundation/sync_win.h"

class RangePool {
 public:
  // `onJobEnd` runs on the worker after each job, outside every lock.
  RangePool(unsigned maxWorkers, std::function<void()> onJobEnd);
  ~RangePool();
  RangePool(const RangePool&) = delete;
  RangePool& operator=(const RangePool&) = delete;

  // Opens the pool; workers are made as jobs need them.
  bool start();
  // Closes the pool and ends every worker; queued jobs are destroyed unrun.
  void shutdown();
  // Takes ownership of `job`. False (the job destroyed) when the pool is
  // closed or every worker already has a job.
  bool addJob(HttpRangeThreadJob* job);
  // Blocks until no job is queued or running.
  void waitForIdle();
  // Queued and running jobs.
  unsigned jobsInFlight() const;

 private:
  class Worker;
  // The in-flight count and the idle event move together.
  void CountIn();
  void CountOut();
  void JobEnded();

  const unsigned maxWorkers_;
  const std::function<void()> onJobEnd_;
  Basalt::CriticalSection lock_;  // guards workers_ and open_
  std::vector<std::unique_ptr<Worker>> workers_;
  bool open_ = false;
  Basalt::ScopedHandle port_;       // the queue of jobs (a completion port)
  Basalt::CriticalSection idleLock_;  // guards the in-flight count's moves to and from 0 with the idle event
  Basalt::ScopedHandle idleEvent_;    // manual reset; set while nothing is in flight
  volatile LONG inFlight_ = 0;        // interlocked
};
