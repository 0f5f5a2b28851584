#include "nivra-base/guarded.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace nb = nivra::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const nb::Error kPoisoned{"AUTOBID_INTERNAL", "자동입찰 원 작업 상태를 확인해 주세요."};

// Spins until `done` holds, giving up after a generous bound.
template <class Fn>
bool eventually(Fn&& done) {
  auto deadline = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the lock of `g` on another thread until release() is called.
template <class T>
class Holder {
 public:
  explicit Holder(nb::Guarded<T>& g)
      : thread_([&g, this] {
          auto guard = g.lock_any();
          held_.count_down();
          release_.wait();
        }) {
    held_.wait();
  }
  void release() {
    if (!released_.exchange(true)) release_.count_down();
  }
  ~Holder() { release(); }

 private:
  std::latch held_{1};
  std::latch release_{1};
  std::atomic<bool> released_{false};
  std::jthread thread_;
};

// Sets `stop` once `started` is seen and returns when it did so.
std::future<Clock::time_point> stop_when(std::atomic<bool>& started, std::atomic<bool>& stop) {
  return std::async(std::launch::async, [&] {
    eventually([&] { return started.load(); });
    auto at = Clock::now();
    stop.store(true);
    return at;
  });
}

constexpr auto kSlice = 200ms;
// A stop must end a wait within one slice; the slack absorbs a loaded machine.
constexpr auto kWithinOneSlice = kSlice + 300ms;

}  // namespace

TEST(Guarded, AHolderLeavingByAnExceptionPoisonsForEveryCaller) {
  nb::Guarded<std::vector<int>> g(std::vector<int>{1});
  EXPECT_FALSE(g.poisoned());
  try {
    auto guard = g.lock_any();
    guard->push_back(2);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.poisoned());

  // A caller that maps poison to its own code gets that code, each time.
  for (int i = 0; i < 2; ++i) {
    auto locked = g.lock(kPoisoned);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), kPoisoned);
  }
  // A caller that may use the data gets it as the failed holder left it.
  auto usable = g.lock_any();
  EXPECT_TRUE(usable.poisoned());
  EXPECT_EQ(*usable, (std::vector<int>{1, 2}));
}

TEST(Guarded, GuardsCreatedDuringUnwindingDoNotPoison) {
  nb::Guarded<int> g(0);
  struct LocksInDestructor {
    nb::Guarded<int>& g;
    ~LocksInDestructor() { *g.lock_any() += 1; }
  };
  try {
    LocksInDestructor cleanup{g};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(*g.lock_any(), 1);
}

TEST(Guarded, WithLockCatchesPoisonsAndPassesResultsThrough) {
  nb::Guarded<int> g(5);
  auto doubled = g.with_lock(kPoisoned, [](int& v) { return v * 2; });
  EXPECT_EQ(doubled, 10);
  nb::Result<int> passed = g.with_lock(kPoisoned, [](int&) -> nb::Result<int> {
    return nb::fail("NOT_FOUND", "없음");
  });
  EXPECT_EQ(passed.error().code, "NOT_FOUND");
  EXPECT_FALSE(g.poisoned());

  auto thrown = g.with_lock(kPoisoned, [](int& v) {
    v = 7;
    throw std::logic_error("bug");
  });
  EXPECT_EQ(thrown.error(), kPoisoned);
  EXPECT_TRUE(g.poisoned());

  bool ran = false;
  auto refused = g.with_lock(kPoisoned, [&](int&) { ran = true; });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(ran);
}

TEST(Guarded, TryLockReportsBusyAndPoison) {
  nb::Guarded<int> g(0);
  {
    Holder holder(g);
    auto miss = g.try_lock();
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error(), nb::LockMiss::busy);
    auto timed = g.try_lock_for(20ms, {}, 5ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), nb::LockMiss::busy);
  }
  try {
    auto guard = g.lock_any();
    throw 1;
  } catch (int) {
  }
  auto taken = g.try_lock();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->poisoned());
}

TEST(Guarded, TryLockForTakesTheLockOnceReleased) {
  nb::Guarded<int> g(0);
  Holder holder(g);
  std::atomic<bool> started{false};
  auto releaser = std::async(std::launch::async, [&] {
    eventually([&] { return started.load(); });
    holder.release();
  });
  started = true;
  auto taken = g.try_lock_for(30s, {}, 5ms);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->poisoned());
}

TEST(Guarded, TryLockForSeesAStopWithinOneSlice) {
  nb::Guarded<int> g(0);
  Holder holder(g);
  std::atomic<bool> started{false}, stop{false};
  auto stopped_at = stop_when(started, stop);
  started = true;
  auto miss = g.try_lock_for(60s, stop, kSlice);
  auto returned = Clock::now();
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error(), nb::LockMiss::stopped);
  EXPECT_LT(returned - stopped_at.get(), kWithinOneSlice);
}

TEST(Guarded, ConditionWaitEndsOnChangeStopOrTimeout) {
  nb::Guarded<int> g(0);
  // A change made under the lock and notified ends the wait.
  {
    std::atomic<bool> waiting{false};
    auto producer = std::async(std::launch::async, [&] {
      eventually([&] { return waiting.load(); });
      *g.lock_any() = 3;
      g.notify_all();
    });
    auto guard = g.lock_any();
    auto end = guard.wait_sliced(
        [&](int& v) {
          waiting = true;
          return v == 3;
        },
        60s, {}, 60s);
    EXPECT_EQ(end, nb::WaitEnd::done);
  }
  // A stop flag that nobody notifies is still seen within one slice.
  {
    std::atomic<bool> waiting{false}, stop{false};
    auto stopped_at = stop_when(waiting, stop);
    auto guard = g.lock_any();
    auto end = guard.wait_sliced(
        [&](int&) {
          waiting = true;
          return false;
        },
        60s, stop, kSlice);
    auto returned = Clock::now();
    EXPECT_EQ(end, nb::WaitEnd::stopped);
    EXPECT_LT(returned - stopped_at.get(), kWithinOneSlice);
  }
  auto guard = g.lock_any();
  EXPECT_EQ(guard.wait_sliced([](int&) { return false; }, 10ms, {}, 5ms), nb::WaitEnd::timed_out);
}

TEST(Guarded, WaitOnceReturnsOnANotificationWithTheLockHeld) {
  nb::Guarded<int> g(0);
  std::atomic<bool> waiting{false};
  auto producer = std::async(std::launch::async, [&] {
    eventually([&] { return waiting.load(); });
    *g.lock_any() = 5;  // takes the lock only once the waiter released it
    g.notify_all();
  });
  auto guard = g.lock_any();
  waiting = true;
  while (*guard != 5) guard.wait_once(60s);
  EXPECT_EQ(*guard, 5);
  // Without a notification it returns after the slice.
  guard.wait_once(1ms);
  EXPECT_EQ(*guard, 5);
}

TEST(Guarded, SleepSlicedReturnsEarlyOnStop) {
  std::atomic<bool> started{false}, stop{false};
  auto stopped_at = stop_when(started, stop);
  started = true;
  EXPECT_FALSE(nb::sleep_sliced(60s, stop, kSlice));
  EXPECT_LT(Clock::now() - stopped_at.get(), kWithinOneSlice);

  // A std::stop_token works the same way; an unstopped sleep runs its full time.
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(nb::sleep_sliced(60s, source.get_token(), kSlice));
  auto before = Clock::now();
  EXPECT_TRUE(nb::sleep_sliced(15ms, {}, 5ms));
  EXPECT_GE(Clock::now() - before, 15ms);
}

TEST(Guarded, PollSlicedCallsUntilReady) {
  int calls = 0;
  EXPECT_EQ(nb::poll_sliced([&] { return ++calls == 3; }, 60s, {}, 1ms), nb::WaitEnd::done);
  EXPECT_EQ(calls, 3);
  std::atomic<bool> stop{true};
  EXPECT_EQ(nb::poll_sliced([] { return false; }, 60s, stop, 1ms), nb::WaitEnd::stopped);
  EXPECT_EQ(nb::poll_sliced([] { return false; }, 5ms, {}, 1ms), nb::WaitEnd::timed_out);
}

namespace {
thread_local bool t_in_step = false;
}

TEST(Guarded, ScopedSetRestoresOnEveryExit) {
  {
    nb::ScopedSet outer(t_in_step, true);
    EXPECT_TRUE(t_in_step);
    {
      nb::ScopedSet inner(t_in_step, false);
      EXPECT_FALSE(t_in_step);
    }
    EXPECT_TRUE(t_in_step);
  }
  EXPECT_FALSE(t_in_step);
  try {
    nb::ScopedSet set(t_in_step, true);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(t_in_step);
  // Other threads keep their own value.
  nb::ScopedSet set(t_in_step, true);
  bool seen_elsewhere = true;
  std::jthread([&] { seen_elsewhere = t_in_step; }).join();
  EXPECT_FALSE(seen_elsewhere);
}
