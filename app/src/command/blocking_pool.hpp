#pragma once
// The pool that command bodies run on. Bodies wait (on stores, the browser,
// downloads, admission), so the pool is sized for waiting, not for CPUs: a
// task starts at once on an idle thread or on a new one, up to a ceiling
// well above what the front end ever has in flight; past the ceiling tasks
// queue. Threads stay until the pool ends, so the pool keeps the size of the
// busiest moment (at most the ceiling).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "command/task_runtime.hpp"

namespace nivra::app {

class BlockingPool final : public TaskRunner {
 public:
  static constexpr std::size_t kDefaultCeiling = 64;

  explicit BlockingPool(std::size_t ceiling = kDefaultCeiling);
  // Finishes the queued tasks and joins every thread.
  ~BlockingPool() override;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Tasks must not throw (the road's tasks catch everything).
  void spawn(Task task) override;
  // Threads alive now (for tests and diagnostics).
  std::size_t threads() const;

 private:
  void run(std::size_t index);

  const std::size_t ceiling_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace nivra::app
