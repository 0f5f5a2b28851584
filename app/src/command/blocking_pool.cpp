#include "command/blocking_pool.hpp"

#include <string>

#include "nivra-base/worker.hpp"

namespace nivra::app {

BlockingPool::BlockingPool(std::size_t ceiling) : ceiling_(ceiling == 0 ? 1 : ceiling) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void BlockingPool::spawn(Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_.size() >= ceiling_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  const std::size_t index = threads_.size() + 1;
  threads_.emplace_back([this, index] { run(index); });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void BlockingPool::run(std::size_t index) {
  nivra::base::set_current_thread_name("blocking-" + std::to_string(index));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace nivra::app
