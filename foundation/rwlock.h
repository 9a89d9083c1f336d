// Reader/writer lock guarding the download manager's and the engine's records.
//
// Writers are preferred: once a writer waits, new shared acquires wait behind
// it. The lock records no owner, so neither hold is re-entrant in general; a
// thread holding it shared may take it shared again only while no writer
// waits or is active (the status thread relies on exactly that case).
// A shared hold is never upgraded in place.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Basalt {

class RWLock {
 public:
  void lockShared();
  // Takes a shared hold only if lockShared would not wait: false while a
  // writer waits or holds the lock.
  bool tryLockShared();
  void unlockShared();
  void lockExclusive();
  void unlockExclusive();

 private:
  std::mutex mutex_;                   // guards the three fields below
  std::condition_variable turn_;       // a writer finished: readers and writers may go
  std::condition_variable drained_;    // the last reader left
  uint32_t readers_ = 0;
  uint32_t waitingWriters_ = 0;
  bool writerActive_ = false;
};

class SharedGuard {
 public:
  explicit SharedGuard(RWLock& lock) : lock_(lock) { lock_.lockShared(); }
  ~SharedGuard() { lock_.unlockShared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  RWLock& lock_;
};

class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(RWLock& lock) : lock_(lock) { lock_.lockExclusive(); }
  ~ExclusiveGuard() { lock_.unlockExclusive(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  RWLock& lock_;
};

}  // namespace Basalt
