#include "connection/rate_waits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <stdexcept>

#include "nivra-market/repository.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
namespace nm = nivra::market;
namespace fs = std::filesystem;
using K = nivra::app::ChromeFailureKind;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

std::string hex64(char c) { return std::string(64, c); }

nm::MarketScope scope_of(char account, std::string workspace = "lab-main") {
  return nm::MarketScope{std::move(workspace), hex64('1'), hex64('2'), hex64(account), hex64('4'), hex64('5'), 1};
}

na::RetryAfter seconds(std::uint64_t s) { return {na::RetryAfter::Kind::kSeconds, s, 0}; }
na::RetryAfter at(std::int64_t t) { return {na::RetryAfter::Kind::kAt, 0, t}; }

struct RateWaitsFixture : ::testing::Test {
  fs::path root;
  nb::FakeWallClock wall{nb::WallReading{kNow, 0}};
  nb::FakeMonotonicClock monotonic;
  nm::MarketRecheckRegistry registry{monotonic};
  std::optional<na::RateWaits> waits;
  nm::MarketStore market = nm::market_store_open(":memory:").value();

  void SetUp() override {
    char tmpl[] = "/tmp/nivra-ratewaits-XXXXXX";
    root = ::mkdtemp(tmpl);
    waits.emplace(root / "market-rate-waits", wall, registry);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  nm::RateSnapshot stored(char account) { return nm::market_store_rate_snapshot(market, hex64(account)).value(); }
  na::RateWaitsCheck check(char account) { return na::market_rate_waits_check(*waits, hex64(account)).value(); }
  bool pending() { return waits->state.lock_any()->pending_rate_event != nullptr; }
  na::RateFailedRead failed(K code, std::optional<na::RetryAfter> retry, char account = 'a',
                            std::optional<bool> mark = std::nullopt) {
    return na::RateFailedRead{code, retry, hex64(account), mark};
  }
  // A stray file in the rate-wait folder makes every store operation fail.
  void block_files() {
    fs::create_directories(waits->store.folder());
    std::ofstream(waits->store.folder() / "stray.txt") << "x";
  }
  void unblock_files() { fs::remove(waits->store.folder() / "stray.txt"); }
};

TEST(RateRetryHint, FromTheParsedRetryAfter) {
  using Kind = na::RateRetryHint::Kind;
  EXPECT_EQ(na::rate_retry_hint_from(std::nullopt), (na::RateRetryHint{Kind::kAbsent, 0}));
  EXPECT_EQ(na::rate_retry_hint_from(na::RetryAfter{}), (na::RateRetryHint{Kind::kAbsent, 0}));
  EXPECT_EQ(na::rate_retry_hint_from(seconds(120)), (na::RateRetryHint{Kind::kDelay, 120}));
  EXPECT_EQ(na::rate_retry_hint_from(seconds(std::uint64_t{1} << 63)), (na::RateRetryHint{Kind::kUnusable, 0}));
  EXPECT_EQ(na::rate_retry_hint_from(at(kNow)), (na::RateRetryHint{Kind::kDate, kNow}));
  EXPECT_EQ(na::rate_retry_hint_from(na::RetryAfter{na::RetryAfter::Kind::kInvalid, 0, 0}),
            (na::RateRetryHint{Kind::kUnusable, 0}));
}

TEST_F(RateWaitsFixture, ApplyingAFailureRecordsOnlyRateLimitsOfTheBoundAccount) {
  struct Case {
    const char* why;
    na::RateFailedRead failure;
  };
  const Case ignored[] = {
      {"transport failure without Retry-After", failed(K::kTransport, std::nullopt)},
      {"transport failure with an absent Retry-After", failed(K::kTransport, na::RetryAfter{})},
      {"Retry-After under the reading flow's mark", failed(K::kTransport, seconds(60), 'a', false)},
  };
  for (const auto& c : ignored) EXPECT_TRUE(na::market_rate_waits_apply_failure(*waits, market, scope_of('a'), c.failure)) << c.why;
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{0, false}));

  auto other = na::market_rate_waits_apply_failure(*waits, market, scope_of('a'), failed(K::kRateLimited, seconds(60), 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "ACCOUNT_MISMATCH");
  EXPECT_EQ(check('b'), (na::RateWaitsCheck{0, false}));
  EXPECT_EQ(stored('b'), (nm::RateSnapshot{hex64('b'), std::nullopt, 0, std::nullopt, false}));

  // A Retry-After without the mark applies whatever the code.
  ASSERT_TRUE(na::market_rate_waits_apply_failure(*waits, market, scope_of('a'), failed(K::kTransport, seconds(600))));
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{1, true}));
  EXPECT_EQ(stored('a'), (nm::RateSnapshot{hex64('a'), kNow + 600, 1, std::nullopt, false}));
  EXPECT_FALSE(pending());
  // The rate-wait file holds the same snapshot.
  std::ifstream file(waits->store.folder() / (hex64('a') + ".json"));
  std::string bytes((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(bytes, na::rate_wait_envelope_text(stored('a')));
}

TEST_F(RateWaitsFixture, EachHintGivesItsWait) {
  const auto limited = [&](char account, na::RateRetryHint hint) {
    EXPECT_TRUE(na::market_rate_retry_at(*waits, market, scope_of(account), hint));
    return stored(account);
  };
  using Kind = na::RateRetryHint::Kind;
  // A delay shorter than the first cooldown waits the cooldown; a longer one its own length.
  EXPECT_EQ(limited('a', {Kind::kDelay, 120}).known_until, kNow + 180);
  EXPECT_EQ(limited('b', {Kind::kDelay, 900}).known_until, kNow + 900);
  // A date 30 s past is a wait of 0: the cooldown alone.
  EXPECT_EQ(limited('c', {Kind::kDate, kNow - 30}).known_until, kNow + 180);
  EXPECT_EQ(limited('c', {Kind::kDate, kNow + 1'000}), (nm::RateSnapshot{hex64('c'), kNow + 1'000, 2, std::nullopt, false}));
  // Unusable, negative or overflowing delays hold the account indefinitely.
  EXPECT_TRUE(limited('d', {Kind::kUnusable, 0}).indefinite);
  EXPECT_TRUE(limited('e', {Kind::kDelay, -1}).indefinite);
  EXPECT_TRUE(limited('f', {Kind::kDelay, std::numeric_limits<std::int64_t>::max()}).indefinite);
  // No Retry-After: an unknown-outcome hold rechecked after 180, 600, then 1,800 s.
  EXPECT_EQ(limited('0', {Kind::kAbsent, 0}), (nm::RateSnapshot{hex64('0'), std::nullopt, 0, kNow + 180, false}));
  EXPECT_EQ(limited('0', {Kind::kAbsent, 0}).unknown_recheck_at, kNow + 600);
  EXPECT_EQ(limited('0', {Kind::kAbsent, 0}).unknown_recheck_at, kNow + 1'800);
  EXPECT_EQ(limited('0', {Kind::kAbsent, 0}).unknown_recheck_at, kNow + 1'800);
  EXPECT_EQ(check('0').count, 11u);
}

TEST_F(RateWaitsFixture, AnEventThatCannotBePersistedStaysPendingWithItsWait) {
  block_files();
  auto first = na::market_rate_waits_apply_failure(*waits, market, scope_of('a'), failed(K::kRateLimited, seconds(300)));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (nb::Error{"IMAGE_INTERNAL", ""}));
  EXPECT_TRUE(pending());
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{1, true}));

  // A second rate limit is refused while the first waits, and counts nothing.
  auto second = na::market_rate_waits_apply_failure(*waits, market, scope_of('b'), failed(K::kRateLimited, seconds(300), 'b'));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "IMAGE_INTERNAL");
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{1, true}));

  // Later, with the files usable again, persisting writes the wait computed at the
  // event's time, not one worked out afresh.
  wall.advance_ms(100'000);
  EXPECT_FALSE(na::market_rate_waits_persist(*waits, market));
  unblock_files();
  ASSERT_TRUE(na::market_rate_waits_persist(*waits, market));
  EXPECT_FALSE(pending());
  EXPECT_EQ(stored('a'), (nm::RateSnapshot{hex64('a'), kNow + 300, 1, std::nullopt, false}));
  EXPECT_TRUE(na::market_rate_waits_persist(*waits, market));  // nothing pending: done

  ASSERT_TRUE(na::market_rate_waits_apply_failure(*waits, market, scope_of('b'), failed(K::kRateLimited, seconds(300), 'b')));
  EXPECT_EQ(check('b'), (na::RateWaitsCheck{2, true}));
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{2, false}));
}

TEST_F(RateWaitsFixture, RefusalsOfTheRecordingStep) {
  // A clock before 1970 records nothing.
  wall.set(nb::WallReading{-5, 0});
  EXPECT_FALSE(na::market_rate_retry_at(*waits, market, scope_of('a'), {}));
  EXPECT_EQ(check('a').count, 0u);
  wall.set(nb::WallReading{kNow, 0});
  // An exhausted event count forgets the last account.
  waits->state.lock_any()->rate_event_count = std::numeric_limits<std::uint64_t>::max();
  waits->state.lock_any()->rate_event_key = hex64('a');
  EXPECT_FALSE(na::market_rate_retry_at(*waits, market, scope_of('a'), {}));
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{std::numeric_limits<std::uint64_t>::max(), false}));
  EXPECT_FALSE(pending());
  // A poisoned handle lock answers IMAGE_INTERNAL, and the lookup nothing.
  try {
    auto held = waits->state.lock_any();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(na::market_rate_waits_check(*waits, hex64('a')).error().code, "IMAGE_INTERNAL");
  EXPECT_EQ(na::market_rate_waits_persist(*waits, market).error().code, "IMAGE_INTERNAL");
  EXPECT_EQ(na::market_rate_retry_at(*waits, market, scope_of('a'), {}).error().code, "IMAGE_INTERNAL");
  EXPECT_FALSE(na::market_rate_waits_lookup(*waits, "lab-main"));
  na::rate_waits_reset(*waits);  // never throws on a poisoned lock
}

TEST_F(RateWaitsFixture, LookupFindsTheCachedIdentityOfItsWorkspaceUntilAReset) {
  EXPECT_FALSE(na::market_rate_waits_lookup(*waits, "lab-main"));
  const na::CachedScopeIdentity identity{scope_of('a'), hex64('a'), hex64('4'), hex64('5'), kNow};
  na::market_rate_waits_identity_keep(*waits, identity);
  EXPECT_EQ(na::market_rate_waits_lookup(*waits, "lab-main"), identity);
  EXPECT_FALSE(na::market_rate_waits_lookup(*waits, "lab-other"));
  EXPECT_FALSE(na::market_rate_waits_lookup(*waits, "lab-mai"));
  // A reset drops the cache but not the event bookkeeping.
  ASSERT_TRUE(na::market_rate_retry_at(*waits, market, scope_of('a'), {}));
  na::rate_waits_reset(*waits);
  EXPECT_FALSE(na::market_rate_waits_lookup(*waits, "lab-main"));
  EXPECT_EQ(check('a'), (na::RateWaitsCheck{1, true}));
}

}  // namespace
