#include "command/task_runtime.hpp"

#include <string>

#include "nivra-base/worker.hpp"

namespace nivra::app {

ThreadPoolRunner::ThreadPoolRunner(std::size_t threads, std::string name) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i, name] {
      nivra::base::set_current_thread_name(name + "-" + std::to_string(i + 1));
      for (;;) {
        Task task;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
          if (queue_.empty()) return;
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    });
  }
}

ThreadPoolRunner::~ThreadPoolRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPoolRunner::spawn(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

}  // namespace nivra::app
