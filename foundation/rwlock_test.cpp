#include "foundation/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls until `done` or about two seconds have passed.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(RWLock, ReadersShareAndWriterWaitsForThem) {
  Basalt::RWLock lock;
  lock.lockShared();
  lock.lockShared();  // a second reader is served at once
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    Basalt::ExclusiveGuard guard(lock);
    writing = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writing);
  lock.unlockShared();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writing) << "one reader still holds the lock";
  lock.unlockShared();
  EXPECT_TRUE(Eventually([&] { return writing.load(); }));
  writer.join();
}

TEST(RWLock, WaitingWriterIsPreferredOverNewReaders) {
  Basalt::RWLock lock;
  lock.lockShared();
  std::atomic<int> order{0};
  std::atomic<int> writerAt{0}, readerAt{0};
  std::thread writer([&] {
    Basalt::ExclusiveGuard guard(lock);
    writerAt = ++order;
  });
  std::this_thread::sleep_for(50ms);  // the writer now waits
  std::thread reader([&] {
    Basalt::SharedGuard guard(lock);
    readerAt = ++order;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readerAt, 0) << "a new reader must queue behind the waiting writer";
  lock.unlockShared();
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(readerAt, 2);
}

TEST(RWLock, SharedReentryIsServedWhileNoWriterWaits) {
  Basalt::RWLock lock;
  Basalt::SharedGuard outer(lock);
  std::atomic<bool> inner{false};
  std::thread same([&] {
    // Stands for the nested shared hold of the status thread: served at once.
    Basalt::SharedGuard again(lock);
    inner = true;
  });
  same.join();
  EXPECT_TRUE(inner);
}

TEST(RWLock, WritersExcludeEachOther) {
  Basalt::RWLock lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Basalt::ExclusiveGuard guard(lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
