#pragma once
// Wall and monotonic clocks behind small interfaces, so timers, expiries and
// stored times can be tested with fakes instead of waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::base {

// One reading of the wall clock: whole seconds since 1970-01-01T00:00:00Z
// (negative before it) plus 0..999,999,999 nanoseconds towards the future.
struct WallReading {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const WallReading&, const WallReading&) = default;
};

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallReading now() const = 0;
};

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

// The process's real clocks (CLOCK_REALTIME and CLOCK_MONOTONIC); they live for
// the whole process.
const WallClock& system_wall_clock();
const MonotonicClock& system_monotonic_clock();

// Epoch milliseconds that never fail: 0 before the epoch; INT64_MAX when
// seconds * 1000 + nanos / 1,000,000 does not fit or reaches INT64_MAX.
std::int64_t epoch_ms_saturating(WallReading reading);
std::int64_t epoch_ms_saturating(const WallClock& clock);

// Epoch milliseconds, or Error{code, message} when the clock reads before the
// epoch or the value does not fit in a signed 64-bit number (INT64_MAX included).
Result<std::int64_t> epoch_ms_checked(WallReading reading, std::string_view code,
                                      std::string_view message);
Result<std::int64_t> epoch_ms_checked(const WallClock& clock, std::string_view code,
                                      std::string_view message);

// Whole epoch seconds, 0 before the epoch; and the same with the fraction as a
// double (also 0 before the epoch).
std::int64_t epoch_seconds_saturating(const WallClock& clock);
double epoch_seconds_f64(const WallClock& clock);

// Whole epoch seconds, or Error{code, message} before the epoch.
Result<std::int64_t> epoch_seconds_checked(const WallClock& clock, std::string_view code,
                                           std::string_view message);

// Test clocks: settable and advanceable from any thread.
class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(WallReading start = {}) : reading_(start) {}
  WallReading now() const override;
  void set(WallReading reading);
  void set_ms(std::int64_t epoch_ms);
  // Moves the clock by `ms` (negative moves it back, as a wall clock may).
  void advance_ms(std::int64_t ms);

 private:
  mutable std::mutex mutex_;
  WallReading reading_;
};

class FakeMonotonicClock final : public MonotonicClock {
 public:
  FakeMonotonicClock() = default;
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  // Moves the clock forward; a monotonic clock never goes back.
  void advance(std::chrono::nanoseconds by) { ns_.fetch_add(by.count() > 0 ? by.count() : 0); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

}  // namespace nivra::base
