// The HTTP workers of one download handler. Up to five threads, each keeping
// one HTTP client from job to job, so its connection to the server stays
// open across the ranges it fetches. A job is taken only when a worker is
// free for it, so the scheduler hands out exactly as much work as there are
// idle connections; and it hears at once (the job-end callback) when one is
// free again.
//
// A worker whose job waits on a server that stopped sending cannot be
// interrupted (WinHTTP's synchronous calls wait for their receive time-out).
// Pause and shutdown therefore do not wait for it: after a short grace they
// give its job up (HttpClient::Abandon), which hands back the job's claims at
// once; the worker's thread, when its call returns, only unwinds. At pause it
// then serves the pool again; at shutdown it is let go and ends by itself.
//
// Shared between threads: the scheduler's thread adds jobs and hands on held
// bytes, the download manager's threads wait for idleness and shut the pool
// down, the workers take jobs.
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
  // `onJobEnd` runs after each job, outside every lock but the pool's own.
  // A job still waiting on the network `stopGraceMs` into a wait for
  // idleness is given up.
  RangePool(unsigned maxWorkers, uint32_t stopGraceMs, std::function<void()> onJobEnd);
  ~RangePool();
  RangePool(const RangePool&) = delete;
  RangePool& operator=(const RangePool&) = delete;

  // Opens the pool; workers are made as jobs need them.
  bool start();
  // Closes the pool and ends every worker; queued jobs are destroyed unrun.
  // Jobs waiting on the network are given up and their workers let go.
  void shutdown();
  // Takes ownership of `job`. False (the job destroyed) when the pool is
  // closed or every worker already has a job.
  bool addJob(HttpRangeThreadJob* job);
  // Blocks until no job is queued or running, giving up the jobs that still
  // wait on the network after the grace.
  void waitForIdle();
  // Hands on the body bytes that workers waiting on the network have held
  // for at least `minAgeMs`, so a stalled line holds back no progress.
  void handOnHeld(uint32_t minAgeMs);
  // Queued and running jobs.
  unsigned jobsInFlight() const;

 private:
  class Worker;
  // The in-flight count and the idle event move together.
  void CountIn();
  void CountOut();
  void JobEnded();
  // Gives up every job waiting on the network; true when one was.
  bool GiveUpWaitingJobs();
  // A worker whose job was given up is back for the next one.
  void WorkerBack();

  const unsigned maxWorkers_;
  const uint32_t stopGraceMs_;
  const std::function<void()> onJobEnd_;
  Basalt::CriticalSection lock_;  // guards workers_, lost_ and open_
  std::vector<std::unique_ptr<Worker>> workers_;
  unsigned lost_ = 0;  // workers whose job was given up, not back yet
  bool open_ = false;
  Basalt::ScopedHandle port_;       // the queue of jobs (a completion port)
  Basalt::CriticalSection idleLock_;  // guards the in-flight count's moves to and from 0 with the idle event
  Basalt::ScopedHandle idleEvent_;    // manual reset; set while nothing is in flight
  volatile LONG inFlight_ = 0;        // interlocked
};
