#include "nivra-base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nb = nivra::base;
using nb::WallReading;

TEST(Clock, MillisecondsSaturateOrFailAtTheEdges) {
  constexpr std::int64_t kMax = INT64_MAX;
  struct Case {
    WallReading reading;
    std::int64_t saturating;
    bool checked_ok;
  };
  const Case cases[] = {
      {{0, 0}, 0, true},
      {{1, 999'999'999}, 1'999, true},
      {{-1, 999'000'000}, 0, false},  // before the epoch
      {{INT64_MIN, 0}, 0, false},
      {{kMax / 1000, 806'000'000}, 9'223'372'036'854'775'806, true},
      {{kMax / 1000, 807'000'000}, kMax, false},  // reaches INT64_MAX
      {{kMax / 1000, 808'000'000}, kMax, false},  // past it
      {{kMax / 1000 + 1, 0}, kMax, false},        // the multiplication overflows
      {{kMax, 0}, kMax, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb::epoch_ms_saturating(c.reading), c.saturating) << c.reading.seconds;
    auto checked = nb::epoch_ms_checked(c.reading, "RESTORE_STORAGE", "시계를 확인해 주세요.");
    EXPECT_EQ(checked.has_value(), c.checked_ok) << c.reading.seconds;
    if (checked) EXPECT_EQ(*checked, c.saturating);
    else EXPECT_EQ(checked.error(), (nb::Error{"RESTORE_STORAGE", "시계를 확인해 주세요."}));
  }
}

TEST(Clock, FakeWallClockDrivesEverySecondsForm) {
  nb::FakeWallClock clock;
  clock.set_ms(-1'500);
  EXPECT_EQ(clock.now(), (WallReading{-2, 500'000'000}));
  EXPECT_EQ(nb::epoch_seconds_saturating(clock), 0);
  EXPECT_EQ(nb::epoch_seconds_f64(clock), 0.0);
  EXPECT_FALSE(nb::epoch_seconds_checked(clock, "X", ""));

  clock.advance_ms(3'000);
  EXPECT_EQ(clock.now(), (WallReading{1, 500'000'000}));
  EXPECT_EQ(nb::epoch_ms_saturating(clock), 1'500);
  EXPECT_EQ(nb::epoch_seconds_saturating(clock), 1);
  EXPECT_DOUBLE_EQ(nb::epoch_seconds_f64(clock), 1.5);
  EXPECT_EQ(nb::epoch_seconds_checked(clock, "X", ""), 1);
  clock.advance_ms(-600);
  EXPECT_EQ(nb::epoch_ms_saturating(clock), 900);
}

TEST(Clock, FakeClocksAreSafeToMoveFromManyThreads) {
  nb::FakeWallClock wall;
  nb::FakeMonotonicClock mono;
  const auto start = mono.now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          wall.advance_ms(1);
          mono.advance(std::chrono::milliseconds(1));
        }
      });
  }
  EXPECT_EQ(nb::epoch_ms_saturating(wall), 4'000);
  EXPECT_EQ(mono.now() - start, std::chrono::milliseconds(4'000));
  mono.advance(std::chrono::milliseconds(-5));  // never backwards
  EXPECT_EQ(mono.now() - start, std::chrono::milliseconds(4'000));
}

TEST(Clock, SystemClocksReadSensibly) {
  EXPECT_GT(nb::epoch_ms_saturating(nb::system_wall_clock()), 1'600'000'000'000);
  auto a = nb::system_monotonic_clock().now();
  auto b = nb::system_monotonic_clock().now();
  EXPECT_LE(a, b);
}
