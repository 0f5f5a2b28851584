#include "market_read/request_clock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace na = nivra::app;
namespace nb = nivra::base;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

void poison(na::RequestInstant& instant) {
  try {
    auto guard = instant.lock_any();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

// A page wait on fake clocks: sleeping advances the monotonic clock, and every
// question to the key source is counted.
struct Waiter {
  na::RequestClock clock;
  nb::FakeMonotonicClock monotonic;
  std::atomic<bool> collecting{false};
  std::vector<nanoseconds> sleeps;
  int asked = 0;
  int answer_until = 1'000'000;  // the key source answers for this many questions

  nb::Status wait(std::optional<nanoseconds> gap = std::nullopt, std::uint8_t kind = 2) {
    na::PageWaitContext context{&clock, &monotonic, [this](nanoseconds d) {
                                  sleeps.push_back(d);
                                  monotonic.advance(d);
                                },
                                &collecting};
    return na::read_wait_until(kind, gap, [this] { return ++asked <= answer_until; }, context);
  }
};

TEST(RequestClock, SearchFetchSetsBothMarksAndPoisonLeavesAMarkAlone) {
  na::RequestClock clock;
  nb::FakeMonotonicClock monotonic;
  const auto t0 = monotonic.now();
  na::last_request_stamp(clock, t0);
  EXPECT_EQ(*na::request_instant_read(clock.last_request_at), t0);
  EXPECT_FALSE(*na::request_instant_read(clock.last_search_at));
  na::last_search_stamp(clock, t0 + 1s);
  EXPECT_EQ(*na::request_instant_read(clock.last_request_at), t0 + 1s);
  EXPECT_EQ(*na::request_instant_read(clock.last_search_at), t0 + 1s);
  poison(clock.last_request_at);
  na::last_request_stamp(clock, t0 + 5s);
  auto read = na::request_instant_read(clock.last_request_at);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "CHROME_TRANSPORT");
  EXPECT_EQ(*clock.last_request_at.lock_any(), t0 + 1s);
}

TEST(RequestClock, CollectionStepFlagIsSetForTheStepAndRestored) {
  EXPECT_FALSE(na::collection_active().load());
  {
    na::CollectionStepScope step;
    EXPECT_TRUE(na::collection_active().load());
    EXPECT_TRUE(na::read_scope().collection);
  }
  EXPECT_FALSE(na::collection_active().load());
  EXPECT_FALSE(na::read_scope().collection);
  {
    na::ReadScopeFlag flow(na::read_scope().work_flow, true);
    EXPECT_TRUE(na::read_scope().work_flow);
  }
  EXPECT_FALSE(na::read_scope().work_flow);
}

TEST(PageWait, AnUnsetMarkReturnsAtOnceWithoutAskingTheKeySource) {
  Waiter w;
  w.collecting = true;
  EXPECT_TRUE(w.wait());
  EXPECT_EQ(w.asked, 0);
  EXPECT_TRUE(w.sleeps.empty());
}

TEST(PageWait, InsideACollectionStepWaitsTenSecondsFromTheRequestMarkInSlices) {
  Waiter w;
  w.collecting = true;
  na::last_request_stamp(w.clock, w.monotonic.now() - 3s);
  EXPECT_TRUE(w.wait());
  EXPECT_EQ(w.sleeps.size(), 70u);
  EXPECT_EQ(w.asked, 70);
  for (auto s : w.sleeps) EXPECT_LE(s, nanoseconds(100ms));
}

TEST(PageWait, GapBoundariesAndGivenGaps) {
  Waiter exact;
  exact.collecting = true;
  na::last_request_stamp(exact.clock, exact.monotonic.now() - 10s);
  EXPECT_TRUE(exact.wait());
  EXPECT_TRUE(exact.sleeps.empty());

  Waiter one_short;
  one_short.collecting = true;
  na::last_request_stamp(one_short.clock, one_short.monotonic.now() - 10s + 1ns);
  EXPECT_TRUE(one_short.wait());
  EXPECT_EQ(one_short.sleeps, std::vector<nanoseconds>{1ns});

  Waiter given;  // a given gap counts inside a collection step; kind 1 defaults to 2 s
  given.collecting = true;
  na::last_request_stamp(given.clock, given.monotonic.now());
  EXPECT_TRUE(given.wait(500ms));
  EXPECT_EQ(given.sleeps.size(), 5u);
  Waiter other_kind;
  other_kind.collecting = true;
  na::last_request_stamp(other_kind.clock, other_kind.monotonic.now());
  EXPECT_TRUE(other_kind.wait(std::nullopt, 1));
  EXPECT_EQ(other_kind.sleeps.size(), 20u);
}

TEST(PageWait, OutsideACollectionOnlyTheSearchMarkCountsAndTheGapIsIgnored) {
  Waiter native_only;
  na::last_request_stamp(native_only.clock, native_only.monotonic.now() - 500ms);
  EXPECT_TRUE(native_only.wait(30s));
  EXPECT_TRUE(native_only.sleeps.empty());

  Waiter searched;
  na::last_search_stamp(searched.clock, searched.monotonic.now() - 500ms);
  EXPECT_TRUE(searched.wait(30s));
  EXPECT_EQ(searched.sleeps.size(), 15u);
}

TEST(PageWait, LostKeyCancelsAndPoisonedMarkFails) {
  Waiter lost;
  lost.collecting = true;
  lost.answer_until = 3;
  na::last_request_stamp(lost.clock, lost.monotonic.now());
  auto status = lost.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "CHROME_CANCELLED");
  EXPECT_EQ(lost.sleeps.size(), 3u);

  Waiter ends_in_time;  // the key source stops answering only once no time is left
  ends_in_time.collecting = true;
  ends_in_time.answer_until = 2;
  na::last_request_stamp(ends_in_time.clock, ends_in_time.monotonic.now() - 9800ms);
  EXPECT_TRUE(ends_in_time.wait());

  Waiter poisoned;
  poisoned.collecting = true;
  poison(poisoned.clock.last_request_at);
  status = poisoned.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "CHROME_TRANSPORT");
  EXPECT_EQ(poisoned.asked, 0);
}

}  // namespace

TEST(RequestClock, NavigationsToMarketplacePagesStampTheRequestMark) {
  const std::string origin = "https://kream.co.kr";
  struct Case {
    std::string url;
    bool stamps;
  };
  const Case cases[] = {
      {"https://kream.co.kr", true},
      {"https://kream.co.kr/", true},
      {"https://kream.co.kr/login?next=%2F", true},
      {"https://kream.co.kr?x=1", true},
      {"https://kream.co.kr.example/", false},
      {"https://kream.co.kr:8443/", false},
      {"http://kream.co.kr/", false},
      {"about:blank", false},
      {"https://nid.naver.com/", false},
  };
  for (const auto& c : cases) {
    na::RequestClock clock;
    nb::FakeMonotonicClock monotonic;
    na::navigation_request_stamp(clock, monotonic, origin, c.url);
    auto mark = *na::request_instant_read(clock.last_request_at);
    EXPECT_EQ(mark.has_value(), c.stamps) << c.url;
    if (mark) {
      EXPECT_EQ(*mark, monotonic.now());
    }
    EXPECT_FALSE(*na::request_instant_read(clock.last_search_at)) << c.url;
  }
  // No origin known: nothing counts.
  na::RequestClock clock;
  na::navigation_request_stamp(clock, nb::FakeMonotonicClock(), "", "https://kream.co.kr/");
  EXPECT_FALSE(*na::request_instant_read(clock.last_request_at));
}
