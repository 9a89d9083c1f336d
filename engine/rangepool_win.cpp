#include "engine/rangepool_win.h"

#include <exception>

#include "foundation/exception.h"
#include "foundation/thread.h"
#include "foundation/trace.h"
#include "httpclient/httpclient.h"

namespace {

// How often a wait for idleness looks again for jobs to give up.
constexpr DWORD kGiveUpLookMs = 20;

}  // namespace

// One worker thread with the HTTP client it lends to each job it runs.
class RangePool::Worker : public Basalt::Thread {
 public:
  explicit Worker(RangePool& pool) : Basalt::Thread(true), pool_(pool) { client_.WatchWaits(); }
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
      bool givenUp = false;
      // A job still queued when the pool shuts down is not started.
      if (!waitForStop(0)) {
        job->Lend(&client_, pool_.onJobEnd_);
        current_ = job.get();
        // The pool's boundary: a job's failure must not end the worker.
        try {
          job->DoJob();
        } catch (const HttpClient::Abandoned&) {
          givenUp = true;
        } catch (const Basalt::BaseException& e) {
          Trace(TRACE_ERROR, L"RangePool - a job ended by an exception: %s", e.GetMessage().c_str());
        } catch (const std::exception& e) {
          Trace(TRACE_ERROR, L"RangePool - a job ended by an exception: %S", e.what());
        }
        current_ = nullptr;
      }
      job.reset();
      if (givenUp) {
        client_.Rejoin();
        // Let go by a shutdown: the pool may be gone.
        if (detached_) {
          Trace(TRACE_WARN, L"RangePool - a worker let go at shutdown has ended");
          return 0;
        }
        Trace(TRACE_WARN, L"RangePool - the worker of a given-up job is back");
        pool_.WorkerBack();  // counted out when its job was given up
        continue;
      }
      pool_.JobEnded();
    }
    return 0;
  }

  // Another thread: gives up the job if it waits on the network now (see
  // HttpClient::Abandon). `first` tells whether it was given up just now;
  // with `letGo` the worker leaves the pool for good.
  bool GiveUp(bool letGo, bool& first) {
    first = false;
    return client_.Abandon([&](bool firstTime) {
      first = firstTime;
      if (firstTime && current_) current_->Abandon();
      if (letGo) detached_ = true;
    });
  }
  void HandOnHeld(uint32_t minAgeMs) { client_.HandOnHeld(minAgeMs); }
  bool Finished() const { return ::WaitForSingleObject(finishedEvent_.get(), 0) == WAIT_OBJECT_0; }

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
  // Written by the worker's thread outside network waits, read by the thread
  // that gives the job up during one (ordered by the client's wait lock).
  HttpRangeThreadJob* current_ = nullptr;
  bool detached_ = false;  // set while the job waits; read once the wait ended
};

namespace {

// Workers let go while their job waited on a stalled server. Each ends by
// itself when its network call returns and is reaped by a later shutdown.
// Never destroyed: at the process's exit one may still be waiting.
struct LetGo {
  Basalt::CriticalSection lock;  // guards workers
  std::vector<std::unique_ptr<Basalt::Thread>> workers;
};
LetGo& LetGoWorkers() {
  static LetGo* letGo = new LetGo;
  return *letGo;
}

}  // namespace

RangePool::RangePool(unsigned maxWorkers, uint32_t stopGraceMs, std::function<void()> onJobEnd)
    : maxWorkers_(maxWorkers), stopGraceMs_(stopGraceMs), onJobEnd_(std::move(onJobEnd)) {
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
  // Each ends at once, its job seeing the stop, unless the job waits on the
  // network (or starts to, before it looks): such a worker is let go.
  std::vector<std::unique_ptr<Worker>> letGo;
  while (!workers.empty()) {
    for (auto it = workers.begin(); it != workers.end();) {
      bool first = false;
      if ((*it)->Finished()) {
        it = workers.erase(it);  // joins it
      } else if ((*it)->GiveUp(true, first)) {
        if (first) {
          CountOut();
        } else {
          Basalt::SyncObject guard(lock_);
          --lost_;  // counted out when its job was given up before
        }
        letGo.push_back(std::move(*it));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    if (!workers.empty()) ::Sleep(kGiveUpLookMs);
  }
  {
    LetGo& released = LetGoWorkers();
    Basalt::SyncObject guard(released.lock);
    auto& list = released.workers;
    for (auto it = list.begin(); it != list.end();) {
      it = static_cast<Worker*>(it->get())->Finished() ? list.erase(it) : it + 1;
    }
    for (auto& worker : letGo) list.push_back(std::move(worker));
  }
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
  // A worker whose job was given up is not there to take one.
  if (workers_.size() - lost_ <= static_cast<size_t>(inFlight)) {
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

void RangePool::waitForIdle() {
  if (::WaitForSingleObject(idleEvent_.get(), stopGraceMs_) == WAIT_OBJECT_0) return;
  // Jobs that are working see the stop and end soon; one waiting on a line
  // that stopped would hold the caller until WinHTTP's time-out.
  for (;;) {
    GiveUpWaitingJobs();
    if (::WaitForSingleObject(idleEvent_.get(), kGiveUpLookMs) == WAIT_OBJECT_0) return;
  }
}

bool RangePool::GiveUpWaitingJobs() {
  unsigned givenUp = 0;
  {
    Basalt::SyncObject guard(lock_);
    for (auto& worker : workers_) {
      bool first = false;
      if (worker->GiveUp(false, first) && first) {
        ++lost_;
        ++givenUp;
        CountOut();
      }
    }
  }
  for (unsigned i = 0; i < givenUp && onJobEnd_; ++i) onJobEnd_();
  return givenUp != 0;
}

void RangePool::WorkerBack() {
  Basalt::SyncObject guard(lock_);
  if (lost_ > 0) --lost_;
}

void RangePool::handOnHeld(uint32_t minAgeMs) {
  Basalt::SyncObject guard(lock_);
  for (auto& worker : workers_) worker->HandOnHeld(minAgeMs);
}

unsigned RangePool::jobsInFlight() const {
  return static_cast<unsigned>(::InterlockedCompareExchange(const_cast<volatile LONG*>(&inFlight_), 0, 0));
}
