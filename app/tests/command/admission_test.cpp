#include "command/admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace nivra::app;

namespace {

// A clock that never sleeps: each wait runs the scripted action (if any) and
// otherwise moves time on by the whole limit.
class FakeClock final : public AdmissionClock {
 public:
  Duration now() override { return now_; }
  void wait_for(std::condition_variable&, std::unique_lock<std::mutex>& lock, Duration limit) override {
    ++waits;
    if (on_wait) {
      auto action = std::exchange(on_wait, nullptr);
      lock.unlock();
      action();
      lock.lock();
      now_ += std::chrono::milliseconds(10);
      return;
    }
    now_ += limit;
  }
  Duration now_{std::chrono::seconds(100)};
  int waits = 0;
  std::function<void()> on_wait;
};

}  // namespace

TEST(Admission, FourTicketsAndOneWriter) {
  Admission admission;
  std::vector<AdmissionTicket> held;
  for (int i = 0; i < 3; ++i) held.push_back(*admission.try_acquire(TicketKind::ordinary));
  auto writer = admission.try_acquire(TicketKind::writer);
  ASSERT_TRUE(writer);
  EXPECT_EQ(admission.counts().outstanding, 4u);
  EXPECT_TRUE(admission.counts().writer);
  for (auto kind : {TicketKind::ordinary, TicketKind::writer}) {
    auto fifth = admission.try_acquire(kind);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().code, "WORK_BUSY");
    EXPECT_EQ(fifth.error().message, kWorkBusyMessage);
  }
  held.pop_back();  // an ordinary release leaves the writer flag
  EXPECT_TRUE(admission.counts().writer);
  EXPECT_EQ(admission.try_acquire(TicketKind::writer).error().code, "WORK_BUSY");
  { auto drop = std::move(*writer); }
  EXPECT_FALSE(admission.counts().writer);
  EXPECT_TRUE(admission.try_acquire(TicketKind::writer));

  // A ticket assigned over another gives the other back; assigned to itself it stays.
  EXPECT_EQ(admission.counts().outstanding, 2u);
  held[0] = std::move(held[1]);
  EXPECT_EQ(admission.counts().outstanding, 1u);
  auto& first = held[0];
  first = std::move(first);
  EXPECT_EQ(admission.counts().outstanding, 1u);
  held.clear();
  EXPECT_EQ(admission.counts().outstanding, 0u);
}

TEST(Admission, OrdinaryWaitsThreeSecondsOnTheFakeClockWriterNever) {
  FakeClock clock;
  Admission admission(clock);
  std::vector<AdmissionTicket> held;
  for (int i = 0; i < 4; ++i) held.push_back(*admission.try_acquire(TicketKind::ordinary));

  const auto start = clock.now();
  auto timed_out = admission.run_admitted_blocking(TicketKind::ordinary);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "WORK_BUSY");
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(3));

  clock.waits = 0;
  EXPECT_EQ(admission.run_admitted_blocking(TicketKind::writer).error().code, "WORK_BUSY");
  EXPECT_EQ(clock.waits, 0);

  // A release within the wait lets the waiter in.
  clock.on_wait = [&] { held.pop_back(); };
  auto admitted = admission.run_admitted_blocking(TicketKind::ordinary);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->kind(), TicketKind::ordinary);

  // A release that another acquirer wins sends the waiter back to sleep.
  clock.on_wait = [&] {
    held.pop_back();
    held.push_back(*admission.try_acquire(TicketKind::ordinary));
  };
  clock.waits = 0;
  EXPECT_EQ(admission.run_admitted_blocking(TicketKind::ordinary).error().code, "WORK_BUSY");
  EXPECT_EQ(clock.waits, 2);
}

TEST(Admission, BrokenLockIsStorageErrorFromThenOn) {
  Admission admission;
  auto ticket = admission.try_acquire(TicketKind::writer);
  admission.poison();
  for (auto kind : {TicketKind::ordinary, TicketKind::writer})
    EXPECT_EQ(admission.run_admitted_blocking(kind).error().code, "STORAGE_ERROR");
  { auto drop = std::move(*ticket); }  // releasing only wakes waiters
  EXPECT_EQ(admission.try_acquire(TicketKind::ordinary).error().message, kStorageErrorMessage);
}
