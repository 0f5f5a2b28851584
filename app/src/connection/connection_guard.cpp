#include "connection/connection_guard.hpp"

#include <thread>

namespace nivra::app {

namespace {

using Clock = std::chrono::steady_clock;

bool take(WorkLock& lock) {
  bool expected = false;
  return lock.locked.compare_exchange_strong(expected, true);
}

// The ticket rule: continue a parked ticket that is still current, else draw
// the next one.
std::uint64_t ticket_for(WorkLock& lock, bool& continued) {
  const std::uint64_t parked = lock.parked_ticket.load();
  if (parked != 0 && parked == lock.ticket_counter.load()) {
    continued = true;
    return parked;
  }
  continued = false;
  return lock.ticket_counter.fetch_add(1) + 1;
}

void swap_if(std::atomic<std::uint64_t>& word, std::uint64_t from) {
  std::uint64_t expected = from;
  word.compare_exchange_strong(expected, 0);
}

}  // namespace

WorkLockGuard::WorkLockGuard(WorkLockGuard&& other) noexcept
    : lock_(std::move(other.lock_)),
      ticket_(other.ticket_),
      outcome_(other.outcome_),
      acquired_(std::exchange(other.acquired_, false)),
      continued_(other.continued_),
      reserved_(std::exchange(other.reserved_, false)) {}

WorkLockGuard& WorkLockGuard::operator=(WorkLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    ticket_ = other.ticket_;
    outcome_ = other.outcome_;
    acquired_ = std::exchange(other.acquired_, false);
    continued_ = other.continued_;
    reserved_ = std::exchange(other.reserved_, false);
  }
  return *this;
}

WorkLockGuard::~WorkLockGuard() { release(); }

void WorkLockGuard::release() {
  if (!lock_) return;
  if (reserved_) {
    swap_if(lock_->parked_ticket, ticket_);
    swap_if(lock_->reserved_ticket, ticket_);
    if (acquired_) lock_->locked.store(false);
  } else if (acquired_) {
    {
      auto at = lock_->last_released_at.lock_any();  // written even when poisoned
      *at = Clock::now();
    }
    lock_->locked.store(false);
  }
  acquired_ = false;
  reserved_ = false;
  lock_.reset();
}

bool WorkLockGuard::reserve() {
  if (!lock_ || !acquired_ || continued_ || reserved_) return false;
  outcome_ = WorkLockOutcome::reserved;
  reserved_ = true;
  lock_->reserved_ticket.store(ticket_);
  return true;
}

bool WorkLockGuard::park() {
  if (!lock_ || !acquired_ || continued_ || lock_->ticket_counter.load() != ticket_) return false;
  lock_->parked_ticket.store(ticket_);
  acquired_ = false;
  reserved_ = true;
  lock_->locked.store(false);
  swap_if(lock_->reserved_ticket, ticket_);
  return true;
}

WorkLockGuard connection_work_lock_acquire(const std::shared_ptr<WorkLock>& lock, std::chrono::nanoseconds wait) {
  WorkLockGuard guard;
  if (!lock) return guard;
  auto granted = [&] {
    guard.lock_ = lock;
    guard.ticket_ = ticket_for(*lock, guard.continued_);
    guard.acquired_ = true;
    guard.outcome_ = WorkLockOutcome::acquired;
    return std::move(guard);
  };
  if (take(*lock)) return granted();
  if (lock->reserved_ticket.load() == 0) return guard;
  lock->waiters.fetch_add(1);
  const auto deadline = nivra::base::guarded_detail::deadline_after(wait);
  bool got = false;
  for (;;) {
    if (take(*lock)) {
      got = true;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lock->waiters.fetch_sub(1);
  return got ? granted() : std::move(guard);
}

std::shared_ptr<WorkLock> connection_work_lock_try(const std::shared_ptr<WorkLock>& lock) {
  if (!lock || !take(*lock)) return nullptr;
  if (lock->parked_ticket.load() != 0 || lock->reserved_ticket.load() != 0 || lock->waiters.load() != 0) {
    lock->locked.store(false);
    return nullptr;
  }
  return lock;
}

bool connection_work_lock_resume(WorkLockGuard& guard, std::chrono::nanoseconds quiet, std::chrono::nanoseconds grace,
                                 Clock::time_point started) {
  if (guard.acquired_) return true;
  if (!guard.lock_) return false;
  WorkLock& lock = *guard.lock_;
  const auto resume_began = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (lock.ticket_counter.load() != guard.ticket_ ||
        std::chrono::duration_cast<std::chrono::seconds>(now - started).count() > 599)
      return false;
    bool yield = lock.waiters.load() != 0;
    if (!yield && now - resume_began < grace) {
      auto at = lock.last_released_at.lock_any();
      yield = at->has_value() && now - **at < quiet;
    }
    if (!yield && take(lock)) {
      if (lock.ticket_counter.load() != guard.ticket_) {
        lock.locked.store(false);
        return false;
      }
      swap_if(lock.parked_ticket, guard.ticket_);
      guard.acquired_ = true;
      if (guard.outcome_ == WorkLockOutcome::reserved) lock.reserved_ticket.store(guard.ticket_);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace nivra::app
