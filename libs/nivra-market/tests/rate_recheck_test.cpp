#include "nivra-market/rate_recheck.hpp"

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace nivra::market {
namespace {

using namespace std::chrono_literals;
using testing::hex64;

TEST(MarketRecheckRegistry, TicketsWindowSpacingAndDelays) {
  base::FakeMonotonicClock clock;
  MarketRecheckRegistry reg(clock);
  auto a = hex64('a');
  auto first = reg.claim(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number(), 1u);
  clock.advance(599s);
  EXPECT_FALSE(reg.claim(a)) << "a ticket is out for 599 s";
  clock.advance(1s);
  auto second = reg.claim(a);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->number(), 2u);
  first.reset();  // releasing the replaced ticket leaves the new one in place
  EXPECT_FALSE(reg.claim(a));
  // ...but stamps the last recheck: an explicit recheck waits 30 s.
  clock.advance(20s);
  EXPECT_FALSE(reg.permit(a, true, false));
  clock.advance(10s);
  EXPECT_TRUE(reg.permit(a, true, false));

  // The window admits one automatic early recheck for 59 s.
  auto b = hex64('b'), c = hex64('c');
  EXPECT_FALSE(reg.permit(b, false, false));
  reg.window_open();
  clock.advance(59s);
  EXPECT_TRUE(reg.permit(b, false, true));
  EXPECT_FALSE(reg.permit(c, false, false)) << "consumed";
  reg.window_open();
  clock.advance(60s);
  EXPECT_FALSE(reg.permit(c, false, false)) << "lapsed";

  EXPECT_EQ(reg.next_delay(c), 180);
  EXPECT_EQ(reg.next_delay(c), 600);
  EXPECT_EQ(reg.next_delay(c), 1'800);
  EXPECT_EQ(reg.next_delay(c), 1'800);
  reg.forget(c);
  EXPECT_EQ(reg.next_delay(c), 180);
}

struct RecheckStoreTest : ::testing::Test {
  base::FakeMonotonicClock clock;
  MarketRecheckRegistry reg{clock};
  MarketStore store = market_store_open(":memory:").value();
  MarketScope scope = testing::scope_of('a');
  void SetUp() override { store.bound = scope; }
  void record(std::optional<std::int64_t> until, std::optional<std::int64_t> recheck, bool indefinite = false) {
    auto s = rate_snapshot_empty(scope.account_hash).value();
    s.known_until = until;
    s.strikes = until ? 1 : 0;
    s.unknown_recheck_at = recheck;
    s.indefinite = indefinite;
    ASSERT_TRUE(market_rate_record(store, s));
  }
  std::size_t admission(std::int64_t now, bool explicit_recheck) {
    return market_rate_recheck_ticket(store, reg, scope.account_hash, now, explicit_recheck).value().index();
  }
};
constexpr std::size_t kNoHold = 0, kNotAllowed = 1, kTicket = 2;

TEST_F(RecheckStoreTest, Admission) {
  EXPECT_EQ(admission(100, false), kNoHold);
  record(500, std::nullopt);
  EXPECT_EQ(admission(400, true), kNotAllowed);
  EXPECT_EQ(admission(500, false), kNoHold);
  record(std::nullopt, 300);
  EXPECT_EQ(admission(400, true), kNotAllowed) << "during the cooldown even when the recheck time came";
  EXPECT_EQ(admission(600, false), kTicket) << "recheck time reached";
  EXPECT_EQ(admission(600, false), kTicket) << "the ticket was dropped at once";
  EXPECT_EQ(market_rate_recheck_ticket(store, reg, "x", 1, false).error().code, "INVALID_DATA");
}

TEST_F(RecheckStoreTest, ReleaseCommitsOnlyAnUnchangedUnknownHold) {
  record(500, 900);
  auto seen = market_store_rate_snapshot(store, scope.account_hash).value();
  auto changed = seen;
  changed.strikes = 2;
  auto r = market_rate_hold_release(store, scope, testing::binding_of(scope), changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "RATE_LIMIT_CHANGED");
  {
    auto pending = market_rate_hold_release(store, scope, testing::binding_of(scope), seen);
    ASSERT_TRUE(pending);
    EXPECT_EQ(market_rate_snapshot_from(*pending, scope.account_hash)->unknown_recheck_at, std::nullopt);
  }  // dropped: rolled back
  EXPECT_EQ(market_store_rate_snapshot(store, scope.account_hash).value(), seen);
  reg.next_delay(scope.account_hash);
  auto pending = market_rate_hold_release(store, scope, testing::binding_of(scope), seen);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(market_rate_hold_release_commit(*pending, reg));
  auto after = market_store_rate_snapshot(store, scope.account_hash).value();
  EXPECT_EQ(after.unknown_recheck_at, std::nullopt);
  EXPECT_EQ(after.known_until, 500) << "the cooldown is never touched";
  EXPECT_EQ(reg.next_delay(scope.account_hash), 180) << "the registry forgot the account";

  record(std::nullopt, std::nullopt, true);
  auto ind = market_rate_hold_release(store, scope, testing::binding_of(scope), std::nullopt);
  ASSERT_FALSE(ind);
  EXPECT_EQ(ind.error().code, "RATE_LIMIT_INDEFINITE");
  EXPECT_FALSE(store.db.in_transaction());
  auto other = testing::binding_of(scope);
  other.bound = false;
  EXPECT_EQ(market_rate_hold_release(store, scope, other, std::nullopt).error().code, "SCOPE_MISMATCH");
}

}  // namespace
}  // namespace nivra::market
