#include "engine/rangepool_win.h"

#include <exception>

#include "foundation/exception.h"
#include "foundation/thread.h"
#include "foundation/trace.h"
#include "httpclient/httpclient.h"

// One worker thread with the HTTP client it lends to each job it runs.
class RangePool::Worker : public Basalt::Thread {
 public:
  explicit Worker(RangePool& pool) : Basalt::Thread(true), pool_(pool) {}
  ~Worker() override {
    // The client is the thread's: the thread ends before the client goes.
    stop();
    shutdown();
  }

  // Started while a job waits for it: at once, without the settling pause
  // of a thread's usual start (workers come up one after another as the
  // first ranges go out, and each pause would hold up a connection).
  bool start() override {
    stopEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    finishedEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_ || !finishedEvent_) return false;
    DWORD id = 0;
    thread_.reset(::CreateThread(nullptr, 0, &Worker::Entry, this, 0, &id));
    threadId_ = id;
    if (!thread_) ::SetEvent(finishedEvent_.get());  // nothing will run: shutdown must not wait
    return static_cast<bool>(thread_);
  }

  uint32_t run() override {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      LPOVERLAPPED overlapped = nullptr;
      if (!::GetQueuedCompletionStatus(pool_.port_.get(), &bytes, &key, &overlapped, INFINITE) || key == 0) break;
      std::unique_ptr<HttpRangeThreadJob> job(reinterpret_cast<HttpRangeThreadJob*>(key));
      // A job still queued when the pool shuts down is not started.
      if (!waitForStop(0)) {
        job->Lend(&client_, pool_.onJobEnd_);
        // The pool's boundary: a job's failure must not end the worker.
        try {
          job->DoJob();
        } catch (const Basalt::BaseException& e) {
          Trace(TRACE_ERROR, L"RangePool - a job ended by an exception: %s", e.GetMessage().c_str());
        } catch (const std::exception& e) {
          Trace(TRACE_ERROR, L"RangePool - a job ended by an exception: %S", e.what());
        }
      }
      job.reset();
      pool_.JobEnded();
    }
    return 0;
  }

 private:
  static DWORD WINAPI Entry(LPVOID parameter) {
    Worker* self = static_cast<Worker*>(parameter);
    // run catches every job's failure itself; nothing else in it throws.
    const DWORD code = self->run();
    ::SetEvent(self->finishedEvent_.get());
    return code;
  }

  RangePool& pool_;
  HttpClient client_;  // kept from job to job: its connection stays open
};

RangePool::RangePool(unsigned maxWorkers, std::function<void()> onJobEnd)
    : maxWorkers_(maxWorkers), onJobEnd_(std::move(onJobEnd)) {
  idleEvent_.reset(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
}

RangePool::~RangePool() { shutdown(); }

bool RangePool::start() {
  Basalt::SyncObject guard(lock_);
  if (!port_) port_.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  open_ = static_cast<bool>(port_);
  return open_;
}

void RangePool::shutdown() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    Basalt::SyncObject guard(lock_);
    open_ = false;
    workers.swap(workers_);
  }
  // Every worker is told to stop before any is woken, so none starts a job
  // still queued.
  for (auto& worker : workers) worker->stop();
  for (size_t i = 0; i < workers.size(); ++i) ::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr);
  workers.clear();  // joins each
  if (!port_) return;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  while (::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, 0)) {
    if (key == 0) continue;
    delete reinterpret_cast<HttpRangeThreadJob*>(key);
    JobEnded();
  }
}

bool RangePool::addJob(HttpRangeThreadJob* job) {
  std::unique_ptr<HttpRangeThreadJob> owned(job);
  if (!owned) return false;
  Basalt::SyncObject guard(lock_);
  if (!open_) return false;
  // One job per worker: a job never waits behind another.
  const LONG inFlight = ::InterlockedCompareExchange(&inFlight_, 0, 0);
  if (static_cast<unsigned>(inFlight) >= maxWorkers_) return false;
  if (workers_.size() <= static_cast<size_t>(inFlight)) {
    auto worker = std::make_unique<Worker>(*this);
    if (!worker->start()) return false;
    workers_.push_back(std::move(worker));
  }
  CountIn();
  if (!::PostQueuedCompletionStatus(port_.get(), 0, reinterpret_cast<ULONG_PTR>(owned.get()), nullptr)) {
    CountOut();
    return false;
  }
  owned.release();  // the queue holds it now
  return true;
}

void RangePool::CountIn() {
  Basalt::SyncObject guard(idleLock_);
  if (::InterlockedIncrement(&inFlight_) == 1) ::ResetEvent(idleEvent_.get());
}

void RangePool::CountOut() {
  Basalt::SyncObject guard(idleLock_);
  if (::InterlockedDecrement(&inFlight_) == 0) ::SetEvent(idleEvent_.get());
}

void RangePool::JobEnded() {
  CountOut();
  if (onJobEnd_) onJobEnd_();
}

void RangePool::waitForIdle() { ::WaitForSingleObject(idleEvent_.get(), INFINITE); }

unsigned RangePool::jobsInFlight() const {
  return static_cast<unsigned>(::InterlockedCompareExchange(const_cast<volatile LONG*>(&inFlight_), 0, 0));
}
