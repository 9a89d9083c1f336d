// Threads driven by a stop and a finished event, and completion-port pools of
// worker threads that start empty and grow on demand.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/handle.h"
#include "foundation/sync_win.h"

namespace Basalt {

// One OS thread. Shared between threads: the owner calls stop/shutdown while
// run executes on the thread itself. The inherited lock is free for the
// derived class's own data; nothing here takes it.
//
// Threads are ended cooperatively: run watches the stop event (waitForStop)
// and returns; the owner calls stop and then waits for the finished event
// (shutdown). No thread is ever killed.
//
// The destructor waits for run to return but does not ask it to, and by then
// the derived part is already gone: a derived class whose run touches its own
// members must stop and shut down before it is destroyed (in its destructor
// or through its owner).
class Thread : public CriticalSection {
 public:
  explicit Thread(bool waitOnDestroy);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Creates fresh stop and finished events and the OS thread, then sleeps
  // 50 ms. May be called again once run has returned.
  virtual bool start();
  // Signals the stop event; does nothing before the first start.
  virtual void stop();
  virtual void stop(uint32_t milliseconds);
  // Started and run has not returned yet.
  virtual bool isRunning();
  // True only if the stop event is signalled within the time.
  virtual bool waitForStop(uint32_t milliseconds);
  // Forgets the thread handle; the OS thread itself runs on.
  virtual void terminate();
  virtual uint32_t run() = 0;
  // Waits without limit for run to return and closes the thread handle. It
  // does not signal the stop event: call stop first.
  virtual void shutdown();

  uint32_t threadId() const { return threadId_; }

 protected:
  ScopedHandle thread_;
  ScopedHandle stopEvent_;      // manual reset
  ScopedHandle finishedEvent_;  // manual reset, signalled once run returned
  uint32_t threadId_ = 0;
  bool waitOnDestroy_;
  uint32_t stopWaitTime_ = 500;

 private:
  static DWORD WINAPI EntryRoutine(LPVOID parameter);
};

// A unit of work for a pool. Heap-allocated; the pool owns it once handed
// over and the worker destroys it after DoJob (or without running it).
class ThreadJob {
 public:
  virtual ~ThreadJob() = default;
  // Runs on a pool worker. Catch your own failures: an exception that gets
  // out ends the worker thread.
  virtual void DoJob() = 0;
};

class ThreadPool;

// A pool worker: takes jobs from the pool's completion port until it is
// stopped or takes the pool's wake-up packet (key 0). Shared between the pool
// (which sets it up and shuts it down) and its own thread.
class WorkerThread : public Thread {
 public:
  WorkerThread() : Thread(true) {}

  uint32_t run() override;
  // Called on the new thread before it takes any job; false fails the start.
  virtual bool onThreadStart(uint32_t threadId) = 0;
  // A hook the worker loop does not call.
  virtual void onThreadEnd(uint32_t threadId) = 0;
  // Runs one job and destroys it.
  virtual void processJob(uint32_t threadId, std::unique_ptr<ThreadJob> job) = 0;

  // Set up by the pool before start.
  void setCompletionPort(HANDLE port) { completionPort_ = port; }
  void setPool(ThreadPool* pool) { pool_ = pool; }
  // 0 not reported yet, 1 started, -1 failed to start.
  LONG startState() const;

 protected:
  HANDLE completionPort_ = nullptr;  // the pool's; not owned
  volatile LONG startState_ = 0;     // interlocked
  ThreadPool* pool_ = nullptr;
};

// A pool of workers fed through one I/O completion port. It starts with no
// workers (thread count 0) and creates one each time a job arrives while every
// worker is busy, up to the maximum; workers live until shutdown. Shared
// between the threads that add jobs and the workers, which only call
// threadBusy/threadIdle.
//
// The pool's own lock (inherited) guards the worker list, the port and the
// counts; start, shutdown, addJob and the count accessors hold it throughout.
//
// Jobs still queued in the port when the pool shuts down never run: shutdown
// signals every worker's stop event before waking them, so a worker drops any
// job it still takes, and once the workers are joined the port is drained and
// the jobs left in it are destroyed.
class ThreadPool : public CriticalSection {
 public:
  ThreadPool();
  // Shuts down workers the owner left running, so none outlives the pool.
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Creates the port and thread-count workers. Started with no workers the
  // pool opens at once; otherwise it stays closed until open.
  virtual bool start();
  // Closes the pool, ends and destroys every worker and destroys queued jobs.
  // The time is not used.
  virtual void shutdown(uint32_t milliseconds);
  virtual void open();
  // Takes ownership of `job` whether it accepts it or not; a refused job
  // (pool closed, worker creation failed, all workers busy at the maximum) is
  // destroyed and the result is false.
  virtual bool addJob(ThreadJob* job);
  virtual unsigned getThreadCount();
  virtual void setThreadCount(unsigned count);
  virtual void setMaxThreads(unsigned count);
  virtual WorkerThread* createWorker() = 0;
  virtual void threadBusy();
  virtual void threadIdle();
  // Blocks until no worker is busy.
  void waitForIdle();

 private:
  bool addWorker();
  void shutdownWorkers();
  void destroyQueuedJobs();

  std::atomic<bool> open_{false};
  std::vector<std::unique_ptr<WorkerThread>> workers_;  // in creation order
  ScopedHandle port_;
  unsigned threadCount_ = 0;
  volatile LONG busy_ = 0;  // interlocked
  unsigned maxThreads_ = 40;
  ScopedHandle idleEvent_;  // manual reset; signalled while no worker is busy
  // Guards the busy count's transitions to and from 0 together with the idle
  // event, so the event never disagrees with the count.
  CriticalSection idleLock_;
};

}  // namespace Basalt

// The worker both pools use: runs each job's DoJob and destroys the job.
class WorkThread : public Basalt::WorkerThread {
 public:
  // Stops the thread, waits for it to end and closes its handle and finished
  // event.
  void shutdown() override;
  bool onThreadStart(uint32_t threadId) override { return true; }
  void onThreadEnd(uint32_t threadId) override {}
  void processJob(uint32_t threadId, std::unique_ptr<Basalt::ThreadJob> job) override;
};

// The process-wide pool that sends the status pings: at most 5 workers, open
// from construction.
class CommsThreadPool : public Basalt::ThreadPool {
 public:
  CommsThreadPool();
  ~CommsThreadPool() override;
  Basalt::WorkerThread* createWorker() override;
};

// The one CommsThreadPool of the process; it exists before the entry point
// runs and is destroyed at process exit.
CommsThreadPool& GetCommsThreadPool();

// One per download handler, for its HTTP range jobs: at most 5 workers; the
// owner calls start and later shutdown.
class HttpThreadPool : public Basalt::ThreadPool {
 public:
  HttpThreadPool();
  Basalt::WorkerThread* createWorker() override;
};
