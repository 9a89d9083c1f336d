/*
 * Tests Basalt::Thread's start, stop and shutdown cycle and the two completion-port pools, with
 * every wait bounded by testwait's patience so a hang becomes a failure. Latch and Gate pace the
 * work. Runs and jobs arrive at a Latch to show they started and hold at a Gate until the test
 * opens it, so a test can keep workers busy at a known point. CaptureModule collects error-level
 * trace lines so a test can check what an exception logged. Pool tests wrap the real pools in
 * subclasses that count created workers, observe idle reports, drop busy reports or fail worker
 * starts.
 */
#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "foundation/testwait.h"
#include "foundation/trace.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for anything a test waits for: a hang becomes a failure.
constexpr auto kPatience = testwait::kPatience;
// The same bound as a DWORD of milliseconds, for Win32 waits and waitForStop.
const DWORD kPatienceMs = static_cast<DWORD>(std::chrono::milliseconds(kPatience).count());

// Counts arrivals and lets a test wait for the n-th.
class Latch {
 public:
  explicit Latch(std::string what) : what_(std::move(what)) {}
  void arrive() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    // Notifies while holding the lock, so a waiter cannot miss an arrival between checking the
    // count and sleeping.
    changed_.notify_all();
  }
  testing::AssertionResult waitFor(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate form covers arrivals made before the wait began and spurious wakeups. On
    // timeout the failure message reports the count seen against the count wanted.
    if (changed_.wait_for(hold, kPatience, [&] { return count_ >= n; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "gave up waiting for " << what_ << " (wanted " << n << ", saw " << count_
                                       << ")";
  }
  int count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable changed_;
  int count_ = 0;
  const std::string what_;
};

// Holds its waiters until opened.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Bounded: a gate the test never opens fails the test instead of hanging
  // the worker, and so the test, for good.
  void wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    // After a timeout it records a failure and returns anyway, so the job ends and the worker can
    // still be joined.
    if (!changed_.wait_for(hold, kPatience, [&] { return open_; })) {
      ADD_FAILURE() << "a job gave up waiting for the test to open its gate";
    }
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable changed_;
  bool open_ = false;
};

class CaptureModule : public CTraceModule {
 public:
  // Only error-level traces reach it, which is what the exception tests look for.
  CaptureModule() { setLevel(TRACE_ERROR); }
  // Unregisters itself because tests keep it on the stack; no later trace may write to it.
  ~CaptureModule() override { RemoveTraceModule(this); }
  // A line can arrive in pieces, which are joined until endOfLine, so contains only ever searches
  // complete lines.
  void write(const wchar_t* text, bool endOfLine) override {
    current_ += text;
    if (endOfLine) {
      lines_.push_back(current_);
      current_.clear();
    }
  }
  bool contains(const std::wstring& text) const {
    for (const std::wstring& line : lines_) {
      if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::wstring> lines_;
  std::wstring current_;
};

// ---------------------------------------------------------------- Thread

// Runs until asked to stop, as every thread of the system does.
class StopWatcher : public Basalt::Thread {
 public:
  StopWatcher() : Thread(true) {}
  ~StopWatcher() override {
    // Stops, then shuts down, in its own destructor, so run has returned before the derived part
    // is gone, as the base requires.
    stop();
    shutdown();
  }
  uint32_t run() override {
    started.arrive();
    // 7 says the stop arrived; 0 that the bound ran out first.
    return waitForStop(kPatienceMs) ? 7 : 0;
  }
  // Lets tests duplicate the thread handle and see that shutdown and terminate clear it.
  HANDLE handle() const { return thread_.get(); }
  Latch started{"the thread's run to start"};
};

class Returner : public Basalt::Thread {
 public:
  explicit Returner(std::function<uint32_t()> body) : Thread(true), body_(std::move(body)) {}
  // No stop is needed: every body given here returns by itself.
  ~Returner() override { shutdown(); }
  uint32_t run() override { return body_(); }
  HANDLE handle() const { return thread_.get(); }

 private:
  std::function<uint32_t()> body_;
};

DWORD ExitCodeOf(HANDLE thread) {
  // The finished event is set before the OS thread exits, so this waits on the thread handle
  // itself before reading the exit code.
  EXPECT_EQ(::WaitForSingleObject(thread, kPatienceMs), WAIT_OBJECT_0) << "waiting for the OS thread to end";
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeThread(thread, &code));
  return code;
}

TEST(Thread, NeverStartedHasNothingToStopOrWaitFor) {
  // Never started means no events exist: both stops do nothing, waitForStop answers false at once
  // and shutdown has nothing to wait for.
  StopWatcher thread;
  thread.stop();
  thread.stop(100);
  EXPECT_FALSE(thread.isRunning());
  EXPECT_FALSE(thread.waitForStop(0));
  thread.shutdown();  // no finished event: returns at once
  EXPECT_FALSE(thread.isRunning());
}

TEST(Thread, StopEndsRunAndSetsFinished) {
  StopWatcher thread;
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.started.waitFor(1));
  EXPECT_TRUE(thread.isRunning());
  EXPECT_FALSE(thread.waitForStop(0));
  EXPECT_NE(thread.threadId(), 0u);

  thread.stop();
  EXPECT_TRUE(thread.waitForStop(0));
  HANDLE handle = nullptr;
  // The handle is duplicated first because shutdown closes thread_. The copy keeps the exit code
  // readable, and 7 shows run saw the stop.
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), thread.handle(), ::GetCurrentProcess(), &handle, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
  Basalt::ScopedHandle copy(handle);
  thread.shutdown();
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(thread.handle(), nullptr);
  EXPECT_EQ(ExitCodeOf(copy.get()), 7u) << "run's result is the exit code";
}

TEST(Thread, RunReturningByItselfSetsFinished) {
  Latch ran{"run to be entered"};
  Returner thread([&] {
    ran.arrive();
    return 3u;
  });
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(ran.waitFor(1));
  // run returned 3 by itself, which becomes the exit code; the stop event stays unsignalled.
  EXPECT_EQ(ExitCodeOf(thread.handle()), 3u);
  EXPECT_FALSE(thread.isRunning()) << "finished is set before the thread exits";
  EXPECT_FALSE(thread.waitForStop(0)) << "nobody asked it to stop";
}

TEST(Thread, RestartReplacesTheEvents) {
  StopWatcher thread;
  ASSERT_TRUE(thread.start());
  thread.stop();
  thread.shutdown();
  ASSERT_FALSE(thread.isRunning());

  // The latch counts over both runs, hence 2. An unsignalled stop event shows start made new
  // events rather than reusing the signalled one.
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.started.waitFor(2));
  EXPECT_TRUE(thread.isRunning());
  EXPECT_FALSE(thread.waitForStop(0)) << "a fresh stop event";
}

TEST(Thread, TerminateLeavesTheOsThreadRunning) {
  StopWatcher thread;
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.started.waitFor(1));
  // Only the handle is dropped. isRunning and shutdown go by the finished event, which still
  // works.
  thread.terminate();
  EXPECT_EQ(thread.handle(), nullptr);
  EXPECT_TRUE(thread.isRunning());
  thread.stop();
  thread.shutdown();  // waits on the finished event, which is still there
  EXPECT_FALSE(thread.isRunning());
}

// Its run only touches state outside the object, copied before `started`, so
// the object may be destroyed around it.
class DetachedRun : public Basalt::Thread {
 public:
  DetachedRun(Latch& started, Gate& gate, std::atomic<bool>& returned)
      : Thread(true), started_(&started), gate_(&gate), returned_(&returned) {}
  uint32_t run() override {
    // Copied into locals before started arrives. After that the test may delete the object, and
    // run must read no member once its derived part is gone.
    Latch* started = started_;
    Gate* gate = gate_;
    std::atomic<bool>* returned = returned_;
    started->arrive();
    gate->wait();
    *returned = true;
    return 0;
  }

 private:
  Latch* started_;
  Gate* gate_;
  std::atomic<bool>* returned_;
};

TEST(Thread, DestroyingARunningThreadWaitsForRunToReturn) {
  Latch started{"run to start"};
  Gate gate;
  std::atomic<bool> returned{false};
  std::atomic<bool> deleting{false};
  std::atomic<bool> deleted{false};
  std::atomic<bool> returnedBeforeDelete{false};
  auto* thread = new DetachedRun(started, gate, returned);
  ASSERT_TRUE(thread->start());
  ASSERT_TRUE(started.waitFor(1));

  // The delete runs on another thread so the test can watch it block. The flags order the steps:
  // deleting seen, deleted still false while the gate holds run, then returned was set before
  // delete came back.
  testwait::Thread owner([&] {
    deleting = true;
    delete thread;  // does not signal stop
    returnedBeforeDelete = returned.load();
    deleted = true;
  });
  ASSERT_TRUE(testwait::Until([&] { return deleting.load(); }, "the owner to start deleting the thread"));
  EXPECT_FALSE(deleted) << "run is held at the gate";
  gate.open();
  owner.join("the delete to return once run returned");
  EXPECT_TRUE(returnedBeforeDelete) << "the destructor returned before run did";
}

TEST(Thread, ExceptionFromRunEndsOnlyThatThread) {
  CaptureModule errors;
  AddTraceModule(&errors);
  // Formatting the message gives "disk gone 9", which the error trace must contain. The worker's
  // finished event is still set, so shutdown returns.
  Returner thread([]() -> uint32_t { BASALT_THROW(42, L"disk gone %d", 9); });
  ASSERT_TRUE(thread.start());
  thread.shutdown();  // the finished event is set all the same
  EXPECT_FALSE(thread.isRunning());
  EXPECT_TRUE(errors.contains(L"Error: ")) << "logged at Error";
  EXPECT_TRUE(errors.contains(L"disk gone 9"));
}

// ---------------------------------------------------------------- pools

struct JobLog {
  Latch started{"a job to start"};  // DoJob entered
  std::atomic<int> destroyed{0};
};

class GateJob : public Basalt::ThreadJob {
 public:
  explicit GateJob(JobLog& log, Gate* gate = nullptr) : log_(log), gate_(gate) {}
  // The destroyed count shows the pool deleted each job, whether it ran or was refused.
  ~GateJob() override { ++log_.destroyed; }
  void DoJob() override {
    log_.started.arrive();
    // With no gate the job returns at once.
    if (gate_) gate_->wait();
  }

 private:
  JobLog& log_;
  Gate* gate_;
};

class ThrowingJob : public GateJob {
 public:
  using GateJob::GateJob;
  void DoJob() override {
    // Arrives first, so a test can see the job ran before it threw.
    GateJob::DoJob();
    BASALT_THROW(42, L"job failed %d", 42);
  }
};

// One of the system's pools, watched: how many workers it made and each time
// a worker went idle.
template <typename Pool>
class Observed : public Pool {
 public:
  // Shuts the pool down here, while idles still exists, because workers report through threadIdle
  // until they are joined.
  ~Observed() override { this->shutdown(5000); }
  Basalt::WorkerThread* createWorker() override {
    ++created;
    return Pool::createWorker();
  }
  void threadIdle() override {
    Pool::threadIdle();
    // Arrives after the base's idle bookkeeping, so a test woken here sees the busy count already
    // lowered.
    idles.arrive();
  }
  std::atomic<int> created{0};
  Latch idles{"a worker to go idle"};
};

// Waits for the pool's idle state within the bound.
void WaitForIdle(Basalt::ThreadPool& pool, const char* what) {
  // waitForIdle itself has no bound, so it runs on a testwait::Thread whose join is bounded.
  testwait::Thread waiter([&] { pool.waitForIdle(); });
  waiter.join(what);
}

// The ping pool opens when it is made; the HTTP pool waits for its owner.
void StartAsOwner(Observed<HttpThreadPool>& pool) { ASSERT_TRUE(pool.start()); }
// The comms pool is open from construction, so there is nothing to do.
void StartAsOwner(Observed<CommsThreadPool>&) {}

template <typename Pool>
class PoolGrowth : public testing::Test {};
using PoolKinds = testing::Types<HttpThreadPool, CommsThreadPool>;
// Runs the growth test against both pool kinds, which share the maximum of 5.
TYPED_TEST_SUITE(PoolGrowth, PoolKinds);

TYPED_TEST(PoolGrowth, GrowsWhileAllBusyUpToFiveThenReusesAFreedWorker) {
  Observed<TypeParam> pool;
  StartAsOwner(pool);
  EXPECT_EQ(pool.getThreadCount(), 0u) << "starts with no workers";

  JobLog log;
  Gate gates[6];
  // Each job holds its worker at its own gate, so every worker is busy when the next job arrives.
  // That forces a new worker each time: 1, 2, … 5.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.addJob(new GateJob(log, &gates[i])));
    ASSERT_TRUE(log.started.waitFor(i + 1));
    EXPECT_EQ(pool.getThreadCount(), static_cast<unsigned>(i + 1));
    EXPECT_EQ(pool.created, i + 1);
  }

  JobLog refused;
  // With five busy workers at the maximum, the sixth is refused and destroyed at once, and no
  // worker is created.
  EXPECT_FALSE(pool.addJob(new GateJob(refused)));
  EXPECT_EQ(refused.destroyed, 1) << "a refused job is destroyed";
  EXPECT_EQ(pool.created, 5);

  gates[2].open();
  // Waiting for the idle report makes sure the busy count has dropped. The next job then goes to
  // the freed worker instead of needing a new one.
  ASSERT_TRUE(pool.idles.waitFor(1));
  ASSERT_TRUE(pool.addJob(new GateJob(log, &gates[5])));
  ASSERT_TRUE(log.started.waitFor(6));
  EXPECT_EQ(pool.created, 5) << "the freed worker took it";
  EXPECT_EQ(pool.getThreadCount(), 5u);

  // Opening a gate twice is harmless, since it only sets a flag. The total of six destroyed is the
  // five first jobs plus the one the freed worker took.
  for (Gate& gate : gates) gate.open();
  WaitForIdle(pool, "every worker to go idle once all gates opened");
  pool.shutdown(5000);
  EXPECT_EQ(log.destroyed, 6);
  EXPECT_EQ(refused.started.count(), 0);
}

TEST(ThreadPool, ClosedPoolRefusesAndDestroysTheJob) {
  // Four ways a pool ends up closed. Each must refuse a job and destroy it without running it.
  struct Case {
    const char* name;
    std::function<void(HttpThreadPool&)> prepare;
  } cases[] = {
      {"never started", [](HttpThreadPool&) {}},
      {"started with a worker, not opened",
       [](HttpThreadPool& pool) {
         // A nonzero thread count keeps the pool closed after start until open is called.
         pool.setThreadCount(1);
         ASSERT_TRUE(pool.start());
       }},
      {"shut down without workers",
       [](HttpThreadPool& pool) {
         ASSERT_TRUE(pool.start());
         pool.shutdown(5000);
       }},
      {"shut down after work",
       [](HttpThreadPool& pool) {
         ASSERT_TRUE(pool.start());
         JobLog log;
         ASSERT_TRUE(pool.addJob(new GateJob(log)));
         ASSERT_TRUE(log.started.waitFor(1));
         pool.shutdown(5000);
         ASSERT_EQ(log.destroyed, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpThreadPool pool;  // its base destructor ends a worker left behind
    c.prepare(pool);
    JobLog log;
    EXPECT_FALSE(pool.addJob(new GateJob(log)));
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(log.started.count(), 0);
  }
}

TEST(ThreadPool, WaitForIdleBlocksWhileAJobRuns) {
  Observed<HttpThreadPool> pool;
  ASSERT_TRUE(pool.start());
  // A fresh pool has no busy worker, so the idle state holds from the start.
  WaitForIdle(pool, "a fresh pool to be idle from the start");

  JobLog log;
  Gate gate;
  ASSERT_TRUE(pool.addJob(new GateJob(log, &gate)));
  ASSERT_TRUE(log.started.waitFor(1));
  std::atomic<bool> waiting{false};
  std::atomic<bool> idle{false};
  testwait::Thread waiter([&] {
    // Set just before blocking, so once Until sees it, idle still false shows waitForIdle is held
    // by the running job.
    waiting = true;
    pool.waitForIdle();
    idle = true;
  });
  ASSERT_TRUE(testwait::Until([&] { return waiting.load(); }, "the waiter to start waiting for idle"));
  EXPECT_FALSE(idle) << "the job is held at its gate";
  gate.open();
  waiter.join("waitForIdle to return once the job ended");
  EXPECT_TRUE(idle);
}

// Workers whose busy reports never arrive, so every job is posted to the port
// as if added faster than the workers pick them up: the jobs queue.
class LaggingPool : public HttpThreadPool {
 public:
  // The own shutdown runs before the workers vector is destroyed.
  ~LaggingPool() override { shutdown(5000); }
  Basalt::WorkerThread* createWorker() override {
    Basalt::WorkerThread* worker = HttpThreadPool::createWorker();
    // Raw copies for the test to inspect; the pool owns the workers.
    workers.push_back(worker);
    return worker;
  }
  void threadBusy() override {}
  void threadIdle() override {}
  std::vector<Basalt::WorkerThread*> workers;
};

TEST(ThreadPool, JobsQueuedAtShutdownAreDestroyedAndNeverRun) {
  LaggingPool pool;
  // Two workers made at start. The nonzero count leaves the pool closed until open.
  pool.setThreadCount(2);
  ASSERT_TRUE(pool.start());
  pool.open();
  ASSERT_EQ(pool.workers.size(), 2u);

  JobLog running, queued;
  Gate gate;
  ASSERT_TRUE(pool.addJob(new GateJob(running, &gate)));
  ASSERT_TRUE(pool.addJob(new GateJob(running, &gate)));
  ASSERT_TRUE(running.started.waitFor(2));  // both workers are held
  // With no busy reports, the pool takes both workers as free and posts these without creating
  // workers. The three jobs wait in the port behind the held pair.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.addJob(new GateJob(queued)));

  testwait::Thread closer([&] { pool.shutdown(5000); });
  // Both workers must be asked to stop before either is let go; otherwise
  // the one not yet stopped would run the queue. (Workers are destroyed only
  // after the gate opens, so the pointers are still good here.)
  for (Basalt::WorkerThread* worker : pool.workers) {
    EXPECT_TRUE(worker->waitForStop(kPatienceMs)) << "waiting for shutdown to ask each worker to stop";
  }
  gate.open();
  closer.join("shutdown to return once the held jobs ended");

  // None of the queued jobs ran, yet all three were destroyed by the drain after the workers were
  // joined.
  EXPECT_EQ(queued.started.count(), 0);
  EXPECT_EQ(queued.destroyed, 3);
  EXPECT_EQ(running.destroyed, 2);
}

// Workers that fail their start.
class RefusingPool : public HttpThreadPool {
 public:
  class Worker : public WorkThread {
    // A false start makes the pool's worker start fail.
    bool onThreadStart(uint32_t) override { return false; }
  };
  ~RefusingPool() override { shutdown(5000); }
  Basalt::WorkerThread* createWorker() override { return new Worker(); }
};

TEST(ThreadPool, WorkerThatFailsToStartMakesAddJobRefuse) {
  RefusingPool pool;
  ASSERT_TRUE(pool.start());
  JobLog log;
  // addJob needs a worker, and starting it fails, so the job is refused and destroyed and the
  // thread count stays 0. The next job retries and fails the same way.
  EXPECT_FALSE(pool.addJob(new GateJob(log)));
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(pool.getThreadCount(), 0u);
  EXPECT_FALSE(pool.addJob(new GateJob(log))) << "tries again, fails again";
  EXPECT_EQ(log.destroyed, 2);
  pool.shutdown(5000);  // the failed workers are joined with the rest

  RefusingPool starting;
  starting.setThreadCount(2);
  // Start with a thread count must create its workers, so a failing worker fails start itself.
  EXPECT_FALSE(starting.start());
}

TEST(ThreadPool, ExceptionFromAJobStillMarksTheWorkerIdle) {
  CaptureModule errors;
  AddTraceModule(&errors);
  Observed<HttpThreadPool> pool;
  ASSERT_TRUE(pool.start());
  JobLog log;
  ASSERT_TRUE(pool.addJob(new ThrowingJob(log)));
  // The idle report still arrives although DoJob threw, and the job is destroyed all the same.
  ASSERT_TRUE(pool.idles.waitFor(1));
  WaitForIdle(pool, "the pool to be idle after the throwing job");
  EXPECT_EQ(log.destroyed, 1);
  pool.shutdown(5000);  // joins the worker the exception ended
  EXPECT_TRUE(errors.contains(L"job failed 42"));
}

TEST(ThreadPool, NullJobIsRefusedWithoutWakingAWorker) {
  Observed<HttpThreadPool> pool;
  ASSERT_TRUE(pool.start());
  EXPECT_FALSE(pool.addJob(nullptr));
  // Refused before any worker is made.
  EXPECT_EQ(pool.created, 0);
}

TEST(CommsThreadPool, OneProcessWidePoolOpenFromTheStart) {
  CommsThreadPool& pool = GetCommsThreadPool();
  JobLog log;
  ASSERT_TRUE(pool.addJob(new GateJob(log))) << "nobody started it: open from the start";
  ASSERT_TRUE(log.started.waitFor(1));
  // This shuts down the one process-wide pool, and it stays closed for the rest of the test
  // process.
  pool.shutdown(5000);
  EXPECT_EQ(log.destroyed, 1);

  // Asked for again, from another thread, it is the pool just shut down.
  JobLog late;
  // Starts true, so only an actual false from addJob passes the check below.
  bool accepted = true;
  // Asked for from another thread, it is the same pool, now closed. The job is refused and
  // destroyed without running.
  testwait::Thread elsewhere([&] { accepted = GetCommsThreadPool().addJob(new GateJob(late)); });
  elsewhere.join("a late ping to be offered to the process-wide pool");
  EXPECT_FALSE(accepted) << "late pings are dropped";
  EXPECT_EQ(late.destroyed, 1);
  EXPECT_EQ(late.started.count(), 0);
}

}  // namespace
