#include "nivra-base/guarded.hpp"

namespace nivra::base {

namespace guarded_detail {

std::chrono::steady_clock::time_point deadline_after(nanoseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  // Anything beyond a century is "no deadline"; this also keeps the sum in range.
  constexpr nanoseconds kFar = std::chrono::hours(24 * 365 * 100);
  return now + std::clamp(timeout, nanoseconds::zero(), kFar);
}

nanoseconds next_slice(std::chrono::steady_clock::time_point deadline, nanoseconds slice) {
  if (slice <= nanoseconds::zero()) slice = std::chrono::milliseconds(1);
  auto left = deadline - std::chrono::steady_clock::now();
  return std::clamp<nanoseconds>(left, nanoseconds::zero(), slice);
}

}  // namespace guarded_detail

bool sleep_sliced(nanoseconds total, const StopView& stop, nanoseconds slice) {
  auto deadline = guarded_detail::deadline_after(total);
  for (;;) {
    if (stop.stop_requested()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(guarded_detail::next_slice(deadline, slice));
  }
}

WaitEnd poll_sliced(const std::function<bool()>& ready, nanoseconds timeout, const StopView& stop,
                    nanoseconds slice) {
  auto deadline = guarded_detail::deadline_after(timeout);
  for (;;) {
    if (ready()) return WaitEnd::done;
    if (stop.stop_requested()) return WaitEnd::stopped;
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::timed_out;
    std::this_thread::sleep_for(guarded_detail::next_slice(deadline, slice));
  }
}

}  // namespace nivra::base
