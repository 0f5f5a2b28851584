#pragma once
// The one process-wide work lock that keeps marketplace work from overlapping,
// with its tickets. A connection operation holds it for its whole run and the
// ticket it took is its operation ticket: whoever advances `ticket_counter`
// (a cancel, an invalidation, a newer holder) makes every later write of the
// older holder a no-op. Waits are polls, never blocking waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "nivra-base/guarded.hpp"

namespace nivra::app {

struct WorkLock {
  std::atomic<bool> locked{false};
  std::atomic<std::uint64_t> ticket_counter{0};
  std::atomic<std::uint64_t> parked_ticket{0};
  std::atomic<std::uint64_t> waiters{0};
  std::atomic<std::uint64_t> reserved_ticket{0};
  nivra::base::Guarded<std::optional<std::chrono::steady_clock::time_point>> last_released_at;
};

enum class WorkLockOutcome { acquired, reserved, busy };

// A hold (or a failed attempt) on the work lock. Move-only; releasing it, or
// dropping it, gives the lock back. A `busy` guard holds nothing.
class WorkLockGuard {
 public:
  WorkLockGuard() = default;
  WorkLockGuard(WorkLockGuard&& other) noexcept;
  WorkLockGuard& operator=(WorkLockGuard&& other) noexcept;
  WorkLockGuard(const WorkLockGuard&) = delete;
  WorkLockGuard& operator=(const WorkLockGuard&) = delete;
  ~WorkLockGuard();

  std::uint64_t ticket() const { return ticket_; }
  WorkLockOutcome outcome() const { return outcome_; }
  bool acquired() const { return acquired_; }
  bool continued() const { return continued_; }
  const std::shared_ptr<WorkLock>& lock() const { return lock_; }

  // Gives the lock back (a long holder also withdraws its parked and reserved
  // ticket when they are still its own). Idempotent.
  void release();

  // Long holder: after a fresh (not continued) acquisition, waiters wait for
  // the lock instead of being refused. False when the guard cannot reserve.
  bool reserve();
  // Long holder between steps: hands the lock to a waiter, which continues
  // this ticket. False (nothing changed) unless acquired, not continued and
  // still holding the current ticket.
  bool park();

 private:
  friend WorkLockGuard connection_work_lock_acquire(const std::shared_ptr<WorkLock>&, std::chrono::nanoseconds);
  friend bool connection_work_lock_resume(WorkLockGuard&, std::chrono::nanoseconds, std::chrono::nanoseconds,
                                          std::chrono::steady_clock::time_point);
  std::shared_ptr<WorkLock> lock_;
  std::uint64_t ticket_ = 0;
  WorkLockOutcome outcome_ = WorkLockOutcome::busy;
  bool acquired_ = false;
  bool continued_ = false;
  bool reserved_ = false;
};

// Takes the lock. A held lock answers `busy` at once unless a long holder has
// reserved it; then the caller polls every 10 ms until `wait` has passed.
// Never fails otherwise.
WorkLockGuard connection_work_lock_acquire(const std::shared_ptr<WorkLock>& lock, std::chrono::nanoseconds wait);

// Takes the lock only when nobody holds it, waits for it, parked or reserved
// it; assigns no ticket. Returns the lock (held: the caller clears `locked`
// to release) or nullptr.
std::shared_ptr<WorkLock> connection_work_lock_try(const std::shared_ptr<WorkLock>& lock);

// A parked long holder takes the lock back: polls every 5 ms, yields while
// others wait (and, within `grace` of this call, while the last release is
// less than `quiet` ago). False when its ticket went stale or more than 599 s
// passed since `started`.
bool connection_work_lock_resume(WorkLockGuard& guard, std::chrono::nanoseconds quiet, std::chrono::nanoseconds grace,
                                 std::chrono::steady_clock::time_point started);

}  // namespace nivra::app
