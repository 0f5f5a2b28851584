#pragma once
// Locks, waits and stop signals.
//
// Guarded<T> keeps a value behind a mutex. A holder that leaves by an exception
// marks it poisoned; from then on each caller decides: fail with its own code
// (lock(error)), or take the guard and use the data as it stands (lock_any(),
// try_lock*(), each guard telling whether it is poisoned). Waits run in slices so
// that a stop asked from elsewhere is seen within one slice.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "nivra-base/error.hpp"

namespace nivra::base {

// What a wait watches for a stop: a shared flag, a std::stop_token, both, or
// nothing. The flag must outlive the view.
class StopView {
 public:
  StopView() = default;
  StopView(const std::atomic<bool>& flag) : flag_(&flag) {}  // NOLINT: implicit on purpose
  StopView(std::stop_token token) : token_(std::move(token)) {}  // NOLINT
  StopView(const std::atomic<bool>& flag, std::stop_token token)
      : flag_(&flag), token_(std::move(token)) {}
  bool stop_requested() const { return (flag_ && flag_->load()) || token_.stop_requested(); }

 private:
  const std::atomic<bool>* flag_ = nullptr;
  std::stop_token token_;
};

using std::chrono::nanoseconds;

enum class WaitEnd { done, stopped, timed_out };

// Sleeps `total` in slices of at most `slice`, looking at `stop` before each slice.
// Returns true when the whole time passed, false when a stop was seen (at most one
// slice after it was asked). A zero or negative `slice` is taken as 1 ms.
bool sleep_sliced(nanoseconds total, const StopView& stop, nanoseconds slice);

// Calls `ready` until it returns true (done), `stop` is asked (stopped) or `timeout`
// has passed on the monotonic clock (timed_out), sleeping `slice` between calls.
// `ready` is always called at least once, before any stop or time check.
WaitEnd poll_sliced(const std::function<bool()>& ready, nanoseconds timeout, const StopView& stop,
                    nanoseconds slice);

namespace guarded_detail {
// now + timeout on the steady clock, saturating far in the future.
std::chrono::steady_clock::time_point deadline_after(nanoseconds timeout);
nanoseconds next_slice(std::chrono::steady_clock::time_point deadline, nanoseconds slice);
template <class X>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<std::expected<U, Error>> : std::true_type {};
}  // namespace guarded_detail

enum class LockMiss { busy, stopped };

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    // Leaving the scope by an exception poisons the Guarded.
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_.store(true);
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when some holder (this one included, during a wait) left by an exception.
    bool poisoned() const { return owner_->poisoned_.load(); }

    // Releases the lock while waiting on the Guarded's condition and takes it back
    // before each look: done when `ready(value)` holds, stopped when `stop` is asked,
    // timed_out after `timeout`. Sleeps at most `slice` between looks, so a stop
    // flag that nobody notifies is still seen within one slice.
    template <class Ready>
    WaitEnd wait_sliced(Ready&& ready, nanoseconds timeout, const StopView& stop,
                        nanoseconds slice) {
      auto deadline = guarded_detail::deadline_after(timeout);
      for (;;) {
        if (ready(owner_->value_)) return WaitEnd::done;
        if (stop.stop_requested()) return WaitEnd::stopped;
        if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::timed_out;
        owner_->changed_.wait_for(lock_, guarded_detail::next_slice(deadline, slice));
      }
    }

    // Releases the lock until the Guarded is notified or `slice` has passed, then
    // takes it back. For waits whose deadline runs on a clock of the caller's.
    void wait_once(nanoseconds slice) { owner_->changed_.wait_for(lock_, slice); }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; the guard may be poisoned and is usable all the same.
  Guard lock_any() { return Guard(this, std::unique_lock(mutex_)); }

  // Waits for the lock; a poisoned lock is released again and `if_poisoned` returned.
  Result<Guard> lock(const Error& if_poisoned) {
    Guard g = lock_any();
    if (g.poisoned()) return std::unexpected(if_poisoned);
    return g;
  }

  // Takes the lock only when it is free now; busy otherwise. Check guard.poisoned().
  std::expected<Guard, LockMiss> try_lock() {
    std::unique_lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::unexpected(LockMiss::busy);
    return Guard(this, std::move(l));
  }

  // Tries the lock every `slice` until taken, `stop` is asked (stopped, looked at
  // before each try) or `timeout` has passed (busy). Check guard.poisoned().
  std::expected<Guard, LockMiss> try_lock_for(nanoseconds timeout, const StopView& stop,
                                              nanoseconds slice) {
    auto deadline = guarded_detail::deadline_after(timeout);
    for (;;) {
      if (stop.stop_requested()) return std::unexpected(LockMiss::stopped);
      auto g = try_lock();
      if (g) return g;
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(LockMiss::busy);
      std::this_thread::sleep_for(guarded_detail::next_slice(deadline, slice));
    }
  }

  // Runs fn(value) under the lock and returns what it returns (a Result that fn
  // returns is passed on as it is). A poisoned lock gives `if_poisoned` without
  // running fn; an exception out of fn poisons the lock and gives `if_poisoned`.
  template <class Fn>
  auto with_lock(const Error& if_poisoned, Fn&& fn) {
    using R = std::invoke_result_t<Fn, T&>;
    using Out = std::conditional_t<guarded_detail::IsResult<R>::value, R, Result<R>>;
    auto g = lock(if_poisoned);
    if (!g) return Out(std::unexpected(g.error()));
    try {
      if constexpr (std::is_void_v<R>) {
        fn(**g);
        return Out();
      } else {
        return Out(fn(**g));
      }
    } catch (...) {
      poisoned_.store(true);
      return Out(std::unexpected(if_poisoned));
    }
  }

  bool poisoned() const { return poisoned_.load(); }
  // Wakes waiters after a change made under the lock.
  void notify_all() { changed_.notify_all(); }
  void notify_one() { changed_.notify_one(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Sets a variable (usually a thread_local flag) for the life of the scope and
// puts the earlier value back on every exit, exceptions included.
template <class T>
class ScopedSet {
 public:
  ScopedSet(T& target, T value) : target_(target), saved_(std::exchange(target, std::move(value))) {}
  ~ScopedSet() { target_ = std::move(saved_); }
  ScopedSet(const ScopedSet&) = delete;
  ScopedSet& operator=(const ScopedSet&) = delete;

 private:
  T& target_;
  T saved_;
};

}  // namespace nivra::base
