/*
 * Tests the reader/writer lock's sharing, writer preference and mutual exclusion. tryLockShared
 * serves as a probe that tells, without blocking, whether a writer waits or holds the lock. Each
 * test drives a writer or reader on a testwait::Thread and polls with testwait::Until until the
 * probe or a flag shows the expected state.
 */
#include "foundation/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/testwait.h"

namespace {

// True while a writer waits for or holds the lock: a new reader would queue.
// Leaves the lock as it found it.
bool ReaderWouldQueue(Basalt::RWLock& lock) {
  if (!lock.tryLockShared()) return true;
  lock.unlockShared();
  return false;
}

TEST(RWLock, TryLockSharedSucceedsOnlyWhileNoWriterWaitsOrHolds) {
  Basalt::RWLock lock;
  ASSERT_TRUE(lock.tryLockShared()) << "a free lock";
  ASSERT_TRUE(lock.tryLockShared()) << "readers share";
  lock.unlockShared();
  lock.unlockShared();
  lock.lockExclusive();
  EXPECT_FALSE(lock.tryLockShared()) << "a writer holds it";
  lock.unlockExclusive();
  ASSERT_TRUE(lock.tryLockShared()) << "free again";
  lock.unlockShared();
}

TEST(RWLock, ReadersShareAndWriterWaitsForThem) {
  Basalt::RWLock lock;
  lock.lockShared();
  lock.lockShared();  // a second reader is served at once
  std::atomic<bool> writing{false};
  testwait::Thread writer([&] {
    Basalt::ExclusiveGuard guard(lock);
    writing = true;
  });
  // The probe turning true shows the writer has counted itself as waiting, which happens before it
  // blocks on the readers, so the checks that follow see it parked rather than not yet started.
  ASSERT_TRUE(testwait::Until([&] { return ReaderWouldQueue(lock); }, "the writer to queue behind the readers"));
  EXPECT_FALSE(writing) << "two readers hold the lock";
  lock.unlockShared();
  // One reader leaving does not bring readers_ to zero, so the writer stays blocked on drained_.
  EXPECT_TRUE(ReaderWouldQueue(lock)) << "the writer still waits";
  EXPECT_FALSE(writing) << "one reader still holds the lock";
  lock.unlockShared();
  writer.join("the writer to take and release the lock once the readers left");
  EXPECT_TRUE(writing);
  EXPECT_FALSE(ReaderWouldQueue(lock)) << "the writer released it";
}

TEST(RWLock, WaitingWriterIsPreferredOverNewReaders) {
  Basalt::RWLock lock;
  lock.lockShared();
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  std::atomic<bool> readerAsking{false};
  testwait::Thread writer([&] {
    Basalt::ExclusiveGuard guard(lock);
    writerAt = ++order;
  });
  // Waiting for the probe first makes the writer queue before the new reader starts, so the order
  // under test is fixed.
  ASSERT_TRUE(testwait::Until([&] { return ReaderWouldQueue(lock); }, "the writer to queue behind the reader"));
  testwait::Thread reader([&] {
    readerAsking = true;
    Basalt::SharedGuard guard(lock);
    readerAt = ++order;
  });
  ASSERT_TRUE(testwait::Until([&] { return readerAsking.load(); }, "the new reader to ask for the lock"));
  // readerAt stays 0 because lockShared waits while waitingWriters_ is nonzero.
  EXPECT_EQ(readerAt, 0) << "a new reader must queue behind the waiting writer";
  lock.unlockShared();
  writer.join("the writer to take the lock after the first reader left");
  reader.join("the new reader to follow the writer");
  // order is incremented under each hold, so the values 1 and 2 record that the writer held the
  // lock before the reader.
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(readerAt, 2);
}

TEST(RWLock, SharedReentryIsServedWhileNoWriterWaits) {
  Basalt::RWLock lock;
  Basalt::SharedGuard outer(lock);
  std::atomic<bool> inner{false};
  testwait::Thread same([&] {
    // Stands for the nested shared hold of the status thread: served at once.
    Basalt::SharedGuard again(lock);
    inner = true;
  });
  same.join("a second shared hold while the first is held and no writer waits");
  EXPECT_TRUE(inner);
}

TEST(RWLock, WritersExcludeEachOther) {
  Basalt::RWLock lock;
  int counter = 0;
  std::vector<std::unique_ptr<testwait::Thread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<testwait::Thread>([&] {
      // Each of the four threads does 2000 increments of a plain int under ExclusiveGuard; the
      // total 4 x 2000 = 8000 comes out only if no two increments overlap.
      for (int i = 0; i < 2000; ++i) {
        Basalt::ExclusiveGuard guard(lock);
        ++counter;
      }
    }));
  }
  for (auto& t : threads) t->join("four writers to finish their increments");
  EXPECT_EQ(counter, 8000);
}

}  // namespace
