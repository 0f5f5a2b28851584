#include "nivra-base/clock.hpp"

#include "nivra-base/time_text.hpp"

#include <time.h>

#include <limits>
#include <optional>

namespace nivra::base {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

class SystemWallClock final : public WallClock {
 public:
  WallReading now() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallReading{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
  }
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Milliseconds of a reading at or after the epoch; nullopt when it does not fit.
std::optional<std::int64_t> ms_of(WallReading r) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(r.seconds, std::int64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(r.nanos / 1'000'000), &ms))
    return std::nullopt;
  if (ms == kI64Max) return std::nullopt;
  return ms;
}

}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

const MonotonicClock& system_monotonic_clock() {
  static const SystemMonotonicClock clock;
  return clock;
}

std::int64_t epoch_ms_saturating(WallReading reading) {
  if (reading.seconds < 0) return 0;
  return ms_of(reading).value_or(kI64Max);
}

std::int64_t epoch_ms_saturating(const WallClock& clock) { return epoch_ms_saturating(clock.now()); }

Result<std::int64_t> epoch_ms_checked(WallReading reading, std::string_view code,
                                      std::string_view message) {
  if (reading.seconds < 0) return fail(std::string(code), std::string(message));
  auto ms = ms_of(reading);
  if (!ms) return fail(std::string(code), std::string(message));
  return *ms;
}

Result<std::int64_t> epoch_ms_checked(const WallClock& clock, std::string_view code,
                                      std::string_view message) {
  return epoch_ms_checked(clock.now(), code, message);
}

std::int64_t epoch_seconds_saturating(const WallClock& clock) {
  auto r = clock.now();
  return r.seconds < 0 ? 0 : r.seconds;
}

double epoch_seconds_f64(const WallClock& clock) {
  auto r = clock.now();
  if (r.seconds < 0) return 0.0;
  return static_cast<double>(r.seconds) + static_cast<double>(r.nanos) / 1e9;
}

Result<std::int64_t> epoch_seconds_checked(const WallClock& clock, std::string_view code,
                                           std::string_view message) {
  auto r = clock.now();
  if (r.seconds < 0) return fail(std::string(code), std::string(message));
  return r.seconds;
}

WallReading FakeWallClock::now() const {
  std::lock_guard lock(mutex_);
  return reading_;
}

void FakeWallClock::set(WallReading reading) {
  std::lock_guard lock(mutex_);
  reading_ = reading;
}

namespace {
WallReading reading_of_ms(std::int64_t ms) {
  UtcInstant at = instant_from_ms(ms);
  return WallReading{at.seconds, at.nanos};
}
}  // namespace

void FakeWallClock::set_ms(std::int64_t epoch_ms) { set(reading_of_ms(epoch_ms)); }

void FakeWallClock::advance_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  WallReading by = reading_of_ms(ms);
  reading_.seconds += by.seconds;
  reading_.nanos += by.nanos;
  if (reading_.nanos >= 1'000'000'000) {
    reading_.nanos -= 1'000'000'000;
    ++reading_.seconds;
  }
}

}  // namespace nivra::base
