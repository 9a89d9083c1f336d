// Bounded waits for tests: a test that would hang fails instead, as itself,
// and says what it was waiting for. Include only from tests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace testwait {

// Long enough that only a hang reaches it on a loaded machine; nothing is
// judged by how soon a wait ends.
constexpr std::chrono::seconds kPatience{60};

// Checks `done` until it holds or `bound` passes; on the bound the result
// names `what`. Meant for states that have no event to wait on.
template <typename F>
testing::AssertionResult Until(F done, const std::string& what, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return testing::AssertionFailure() << "gave up after " << bound.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return testing::AssertionSuccess();
}

// A std::thread whose join is bounded. A thread still running at the bound
// cannot be abandoned safely (it uses the test's stack), so the test exe
// reports the failure under the running test's name and ends at once.
class Thread {
 public:
  explicit Thread(std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    finished_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~Thread() {
    if (thread_.joinable()) join("a test thread left unjoined");
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // True once the body has returned (or thrown); never blocks.
  bool finished() const { return finished_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  void join(const std::string& what, std::chrono::milliseconds bound = kPatience) {
    if (finished_.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "gave up after " << bound.count() << " ms waiting for " << what;
      std::fflush(stdout);
      std::_Exit(3);
    }
    thread_.join();
    finished_.get();  // a body's exception surfaces here
  }

 private:
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace testwait
