/*
 * Implements the writer-preferring lock with one mutex and two condition variables: readers wait
 * on turn_ until no writer waits or holds, while a writer first counts itself as waiting, waits on
 * drained_ for the readers to leave, then waits on turn_ for any active writer.
 */
#include "foundation/rwlock.h"

namespace Basalt {

void RWLock::lockShared() {
  std::unique_lock<std::mutex> guard(mutex_);
  turn_.wait(guard, [this] { return waitingWriters_ == 0 && !writerActive_; });
  ++readers_;
}

bool RWLock::tryLockShared() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (waitingWriters_ != 0 || writerActive_) return false;
  ++readers_;
  return true;
}

void RWLock::unlockShared() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (--readers_ == 0) drained_.notify_all();
}

void RWLock::lockExclusive() {
  std::unique_lock<std::mutex> guard(mutex_);
  ++waitingWriters_;
  drained_.wait(guard, [this] { return readers_ == 0; });
  turn_.wait(guard, [this] { return !writerActive_; });
  --waitingWriters_;
  writerActive_ = true;
}

void RWLock::unlockExclusive() {
  std::lock_guard<std::mutex> guard(mutex_);
  writerActive_ = false;
  turn_.notify_all();
}

}  // namespace Basalt
