#pragma once
// Where asynchronous commands run: the dispatcher hands each one task that
// owns its call. The program uses a pool of worker threads; tests run tasks
// in place or hold them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nivra::app {

using Task = std::move_only_function<void()>;

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(Task task) = 0;
};

// Runs each task at once on the calling thread.
class InlineRunner final : public TaskRunner {
 public:
  void spawn(Task task) override { task(); }
};

// A fixed pool of named threads ("<name>-N") draining one queue in order. Tasks must
// not throw (the dispatcher's tasks catch everything). Destruction finishes
// the queued tasks and joins the threads.
class ThreadPoolRunner final : public TaskRunner {
 public:
  explicit ThreadPoolRunner(std::size_t threads, std::string name = "command");
  ~ThreadPoolRunner() override;
  ThreadPoolRunner(const ThreadPoolRunner&) = delete;
  ThreadPoolRunner& operator=(const ThreadPoolRunner&) = delete;
  void spawn(Task task) override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nivra::app
