// Threads and completion-port pools.
#include "foundation/thread.h"

#include <exception>

#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/trace.h"

namespace Basalt {
namespace {

// run's result for a thread that ended by an exception.
constexpr DWORD kEndedByException = 0xFFFFFFFFu;

// The debug output prints handles as plain numbers.
int HandleValue(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// A private copy of `source` with the same access; empty if there is nothing
// to copy or the copy fails.
ScopedHandle DuplicateSameAccess(HANDLE source) {
  ScopedHandle copy;
  if (source != nullptr) {
    HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, source, process, copy.receive(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      copy.release();
    }
  }
  return copy;
}

bool IsSignalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Logs an exception that reached the top of a thread. Logging must not throw
// from here: there is nothing left to catch it.
void LogEscapedException(const wchar_t* text, const wchar_t* file, int line, int32_t error) {
  try {
    Trace(TRACE_ERROR, L"Thread::EntryRoutine() - thread %u ended by an exception: %s (%s, line %d, error %d)",
          static_cast<unsigned>(::GetCurrentThreadId()), text, file, line, static_cast<int>(error));
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------- Thread

Thread::Thread(bool waitOnDestroy) : waitOnDestroy_(waitOnDestroy) {}

Thread::~Thread() {
  // Deliberately the base shutdown: an override may rely on the derived
  // part, which is gone by now.
  if (waitOnDestroy_) {
    Thread::shutdown();
  } else {
    terminate();
  }
  stopEvent_.reset();
  finishedEvent_.reset();
}

bool Thread::start() {
  stopEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  finishedEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  thread_.reset();
  if (!stopEvent_ || !finishedEvent_) return false;
  DWORD id = 0;
  thread_.reset(::CreateThread(nullptr, 0, &Thread::EntryRoutine, this, 0, &id));
  threadId_ = id;
  if (!thread_) {
    // Nothing will ever run: say so, or shutdown would wait for ever.
    ::SetEvent(finishedEvent_.get());
    return false;
  }
  ::Sleep(50);
  return true;
}

DWORD WINAPI Thread::EntryRoutine(LPVOID parameter) {
  Thread* self = static_cast<Thread*>(parameter);
  // Our own copy: once the event is signalled the owner may close its handle
  // and destroy the object.
  ScopedHandle finished = DuplicateSameAccess(self->finishedEvent_.get());
  DWORD code = kEndedByException;
  // The thread's boundary: an exception leaving it would end the process.
  try {
    code = self->run();
  } catch (const Basalt::BaseException& e) {
    LogEscapedException(e.GetMessage().c_str(), e.File().c_str(), e.Line(), e.GetError());
  } catch (const ::BaseException& e) {
    LogEscapedException(e.GetFullText().c_str(), e.file().c_str(), e.line(), e.error());
  } catch (const std::exception& e) {
    try {
      LogEscapedException(FormatW(L"%S", e.what()).c_str(), L"", 0, 0);
    } catch (...) {
    }
  } catch (...) {
    LogEscapedException(L"unknown exception", L"", 0, 0);
  }
  if (finished) ::SetEvent(finished.get());
  return code;
}

void Thread::stop() {
  if (!stopEvent_) return;
  if (::SetEvent(stopEvent_.get())) {
    DebugTrace("Thread::stop %d\n", HandleValue(thread_.get()));
  } else {
    DebugTrace("Thread::stop %d Failed\n", HandleValue(thread_.get()));
  }
}

void Thread::stop(uint32_t milliseconds) {
  stopWaitTime_ = milliseconds;
  stop();
}

bool Thread::isRunning() {
  return finishedEvent_ && ::WaitForSingleObject(finishedEvent_.get(), 0) == WAIT_TIMEOUT;
}

bool Thread::waitForStop(uint32_t milliseconds) {
  if (!stopEvent_) return false;
  return ::WaitForSingleObject(stopEvent_.get(), milliseconds) == WAIT_OBJECT_0;
}

void Thread::terminate() {
  DebugTrace("Simulating Thread termination - threads cannot be terminated safely on windows\n");
  thread_.reset();
}

void Thread::shutdown() {
  DebugTrace("Thread::shutdown %d\n", HandleValue(thread_.get()));
  if (!finishedEvent_) {
    DebugTrace("Thread shutting down has no handle\n");
    return;
  }
  // On its own thread run cannot return while we wait for it.
  if (::GetCurrentThreadId() != threadId_) {
    ::WaitForSingleObject(finishedEvent_.get(), INFINITE);
    DebugTrace("Thread::shutdown %d - finished\n", HandleValue(thread_.get()));
  }
  thread_.reset();
}

// ---------------------------------------------------------------- WorkerThread

LONG WorkerThread::startState() const {
  return ::InterlockedCompareExchange(const_cast<volatile LONG*>(&startState_), 0, 0);
}

namespace {

// Reports a failed start if the worker leaves before reporting anything (an
// exception from onThreadStart), so the pool's poll ends.
class StartStateGuard {
 public:
  explicit StartStateGuard(volatile LONG& state) : state_(state) {}
  ~StartStateGuard() { ::InterlockedCompareExchange(&state_, -1, 0); }
  StartStateGuard(const StartStateGuard&) = delete;
  StartStateGuard& operator=(const StartStateGuard&) = delete;

 private:
  volatile LONG& state_;
};

// Marks the worker idle again however the job ends, exceptions included.
class BusyScope {
 public:
  explicit BusyScope(ThreadPool& pool) : pool_(pool) { pool_.threadBusy(); }
  ~BusyScope() { pool_.threadIdle(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  ThreadPool& pool_;
};

}  // namespace

uint32_t WorkerThread::run() {
  ScopedHandle stop = DuplicateSameAccess(stopEvent_.get());
  ScopedHandle port = DuplicateSameAccess(completionPort_);
  StartStateGuard startGuard(startState_);
  const DWORD id = ::GetCurrentThreadId();
  if (!onThreadStart(id)) {
    ::InterlockedExchange(&startState_, -1);
    return 1;
  }
  ::InterlockedExchange(&startState_, 1);

  for (;;) {
    if (IsSignalled(stop.get())) break;
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    // A failed wait (port closed or never copied) ends the worker quietly.
    if (!::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, INFINITE)) break;
    if (key == 0) break;  // the pool's wake-up packet
    std::unique_ptr<ThreadJob> job(reinterpret_cast<ThreadJob*>(key));
    if (IsSignalled(stop.get()) || pool_ == nullptr) continue;  // dropped, never run
    BusyScope busy(*pool_);
    if (IsSignalled(stop.get())) continue;
    processJob(id, std::move(job));
  }
  return 1;
}

// ---------------------------------------------------------------- ThreadPool

ThreadPool::ThreadPool() : idleEvent_(::CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

ThreadPool::~ThreadPool() {
  open_ = false;
  SyncObject guard(*this);
  // Workers hold a pointer to this pool: none may outlive it.
  shutdownWorkers();
}

bool ThreadPool::start() {
  SyncObject guard(*this);
  // Workers of an earlier start would keep waiting on the old port.
  if (!workers_.empty()) return false;
  port_.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, threadCount_));
  if (!port_) return false;
  for (unsigned i = 0; i < threadCount_; ++i) {
    if (!addWorker()) return false;
  }
  if (threadCount_ == 0) open_ = true;
  return true;
}

bool ThreadPool::addWorker() {
  std::unique_ptr<WorkerThread> owned(createWorker());
  if (!owned) return false;
  WorkerThread* worker = owned.get();
  worker->setCompletionPort(port_.get());
  worker->setPool(this);
  // Room first: a running worker must not be lost to a failed append.
  workers_.reserve(workers_.size() + 1);
  const bool started = worker->start();
  workers_.push_back(std::move(owned));  // kept even if it failed, shut down with the others
  if (!started) return false;
  LONG state;
  while ((state = worker->startState()) == 0) ::Sleep(100);
  return state == 1;
}

void ThreadPool::shutdown(uint32_t milliseconds) {
  SyncObject guard(*this);
  open_ = false;
  shutdownWorkers();
}

void ThreadPool::shutdownWorkers() {
  // Every worker is asked to stop before any is woken, so a worker that
  // takes a job still queued drops it instead of running it.
  for (std::unique_ptr<WorkerThread>& worker : workers_) worker->stop();
  for (size_t i = 0; i < workers_.size(); ++i) {
    ::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr);
    ::Sleep(10);
  }
  for (std::unique_ptr<WorkerThread>& worker : workers_) {
    worker->shutdown();
    worker.reset();
  }
  workers_.clear();
  destroyQueuedJobs();
}

void ThreadPool::destroyQueuedJobs() {
  if (!port_) return;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED overlapped = nullptr;
  // Wake-up packets nobody took come out with key 0.
  while (::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, 0)) {
    std::unique_ptr<ThreadJob> job(reinterpret_cast<ThreadJob*>(key));
  }
}

void ThreadPool::open() { open_ = true; }

bool ThreadPool::addJob(ThreadJob* job) {
  std::unique_ptr<ThreadJob> owned(job);
  // A null key would read as the wake-up packet and end a worker.
  if (!owned) return false;
  SyncObject guard(*this);
  if (!open_) return false;
  const LONG busy = ::InterlockedCompareExchange(&busy_, 0, 0);
  DebugTrace("%d threads are busy out of %d total\n", static_cast<int>(busy), static_cast<int>(maxThreads_));
  if (threadCount_ == static_cast<unsigned>(busy)) {
    if (threadCount_ >= maxThreads_) return false;
    if (!addWorker()) return false;
    DebugTrace("Creating NEW worker thread\n");
    ++threadCount_;
  }
  if (!::PostQueuedCompletionStatus(port_.get(), 0, reinterpret_cast<ULONG_PTR>(owned.get()), nullptr)) {
    return false;
  }
  owned.release();  // the port holds it now
  return true;
}

unsigned ThreadPool::getThreadCount() {
  SyncObject guard(*this);
  return threadCount_;
}

void ThreadPool::setThreadCount(unsigned count) {
  SyncObject guard(*this);
  threadCount_ = count;
}

void ThreadPool::setMaxThreads(unsigned count) {
  SyncObject guard(*this);
  maxThreads_ = count;
}

void ThreadPool::threadBusy() {
  SyncObject guard(idleLock_);
  if (::InterlockedIncrement(&busy_) == 1) ::ResetEvent(idleEvent_.get());
}

void ThreadPool::threadIdle() {
  SyncObject guard(idleLock_);
  if (::InterlockedDecrement(&busy_) == 0) ::SetEvent(idleEvent_.get());
}

void ThreadPool::waitForIdle() { ::WaitForSingleObject(idleEvent_.get(), INFINITE); }

}  // namespace Basalt

// ---------------------------------------------------------------- the two pools

void WorkThread::shutdown() {
  stop();
  if (!finishedEvent_) return;
  // Without a thread handle (terminate) the finished event still tells when
  // the thread is done with this object.
  ::WaitForSingleObject(thread_ ? thread_.get() : finishedEvent_.get(), INFINITE);
  thread_.reset();
  finishedEvent_.reset();
}

void WorkThread::processJob(uint32_t threadId, std::unique_ptr<Basalt::ThreadJob> job) { job->DoJob(); }

namespace {
constexpr unsigned kPoolMaxThreads = 5;
}  // namespace

CommsThreadPool::CommsThreadPool() {
  setMaxThreads(kPoolMaxThreads);
  start();
}

CommsThreadPool::~CommsThreadPool() { shutdown(5000); }

Basalt::WorkerThread* CommsThreadPool::createWorker() { return new WorkThread(); }

CommsThreadPool& GetCommsThreadPool() {
  static CommsThreadPool pool;
  return pool;
}

namespace {
// Made during static initialisation, before the entry point runs.
[[maybe_unused]] CommsThreadPool& g_commsThreadPool = GetCommsThreadPool();
}  // namespace

HttpThreadPool::HttpThreadPool() { setMaxThreads(kPoolMaxThreads); }

Basalt::WorkerThread* HttpThreadPool::createWorker() { return new WorkThread(); }
