#include "nivra-market/rate_state.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::hex64;

RateSnapshot empty(char c = 'a') { return rate_snapshot_empty(hex64(c)).value(); }

std::string code_of(const MarketStatus& s) { return s ? "ok" : s.error().code; }
template <class T>
std::string code_of(const MarketResult<T>& s) {
  return s ? "ok" : s.error().code;
}

TEST(RateSnapshotNext, CooldownsGrowToTheCapAndStrikesStopAtTheMaximum) {
  auto s = empty();
  std::int64_t now = 1'000;
  std::vector<std::int64_t> waits;
  std::vector<std::uint32_t> strikes;
  for (int i = 0; i < 7; ++i) {
    s = market_rate_snapshot_next(s, RateEvent::limited(0), now, kSessionRatePolicy).value();
    waits.push_back(*s.known_until - now);
    strikes.push_back(s.strikes);
    now = *s.known_until;  // each refusal comes when the last wait ended
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{180, 360, 720, 1'440, 1'800, 1'800, 1'800}));
  EXPECT_EQ(strikes, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 6}));
}

TEST(RateSnapshotNext, EventsNeverRelaxAndOverflowHoldsIndefinitely) {
  auto s = empty();
  // The retry-after wins over the cap.
  EXPECT_EQ(market_rate_snapshot_next(s, RateEvent::limited(3'600), 100, kSessionRatePolicy)->known_until, 3'700);
  // A later cooldown is never shortened.
  s.known_until = 10'000;
  s.strikes = 2;
  auto n = market_rate_snapshot_next(s, RateEvent::limited(0), 100, kSessionRatePolicy).value();
  EXPECT_EQ(n.known_until, 10'000);
  EXPECT_EQ(n.strikes, 3u);
  // Unknown delays: 179 refused, 180 sets the recheck, an earlier one keeps the later time.
  EXPECT_EQ(code_of(market_rate_snapshot_next(empty(), RateEvent::unknown(179), 100, kSessionRatePolicy)),
            "INVALID_DATA");
  auto u = market_rate_snapshot_next(empty(), RateEvent::unknown(180), 100, kSessionRatePolicy).value();
  EXPECT_EQ(u.unknown_recheck_at, 280);
  EXPECT_EQ(market_rate_snapshot_next(u, RateEvent::unknown(180), 50, kSessionRatePolicy)->unknown_recheck_at, 280);
  // An end time past the signed 64-bit range becomes an indefinite hold, the rest unchanged.
  auto o = market_rate_snapshot_next(s, RateEvent::limited(kRateForever), 100, kSessionRatePolicy).value();
  EXPECT_TRUE(o.indefinite);
  EXPECT_EQ(o.known_until, 10'000);
  EXPECT_EQ(o.strikes, 2u);
  EXPECT_TRUE(market_rate_snapshot_next(empty(), RateEvent::unknown(kRateForever), 1, kSessionRatePolicy)->indefinite);
  EXPECT_TRUE(market_rate_snapshot_next(empty(), RateEvent::indefinite(), 1, kSessionRatePolicy)->indefinite);
}

TEST(RateSnapshotNext, RefusesInvalidInput) {
  auto bad = empty();
  bad.strikes = 1;  // strikes without a cooldown time
  auto upper = empty();
  upper.account_hash = hex64('A');
  struct Case {
    RateSnapshot s;
    RateEvent e;
    std::int64_t now;
    RatePolicy p;
  };
  for (const auto& c : std::vector<Case>{
           {bad, RateEvent::limited(0), 1, kSessionRatePolicy},
           {upper, RateEvent::limited(0), 1, kSessionRatePolicy},
           {empty(), RateEvent::limited(0), -1, kSessionRatePolicy},
           {empty(), RateEvent::limited(-1), 1, kSessionRatePolicy},
           {empty(), RateEvent::limited(0), 1, RatePolicy{0, 10, 6}},
           {empty(), RateEvent::limited(0), 1, RatePolicy{10, 9, 6}},
           {empty(), RateEvent::limited(0), 1, RatePolicy{10, 20, 31}},
           {empty(), RateEvent::limited(0), 1, RatePolicy{10, 20, 0}},
       })
    EXPECT_EQ(code_of(market_rate_snapshot_next(c.s, c.e, c.now, c.p)), "INVALID_DATA");
  auto s31 = empty();
  s31.known_until = 5;
  s31.strikes = 31;
  EXPECT_EQ(code_of(rate_snapshot_check(s31)), "INVALID_DATA");
  s31.strikes = 30;
  EXPECT_EQ(code_of(rate_snapshot_check(s31)), "ok");
}

TEST(RateHoldsApply, MergesTowardsTheStricter) {
  auto a = empty();
  a.known_until = 500;
  a.strikes = 3;
  a.unknown_recheck_at = 900;
  auto b = empty();
  b.known_until = 700;
  b.strikes = 1;
  b.indefinite = true;
  auto m = market_rate_holds_apply(a, b).value();
  EXPECT_EQ(m.known_until, 700);
  EXPECT_EQ(m.strikes, 3u);
  EXPECT_EQ(m.unknown_recheck_at, 900);
  EXPECT_TRUE(m.indefinite);
  EXPECT_EQ(market_rate_holds_apply(a, empty()).value(), a);
  EXPECT_EQ(code_of(market_rate_holds_apply(a, empty('b'))), "SCOPE_MISMATCH");
}

struct RateStoreTest : ::testing::Test {
  MarketStore store = market_store_open(":memory:").value();
  MarketScope scope = testing::scope_of('a');
  void SetUp() override { store.bound = scope; }
  RateSnapshot stored() { return market_store_rate_snapshot(store, scope.account_hash).value(); }
};

TEST_F(RateStoreTest, RecordingNeverRelaxes) {
  auto s = empty();
  s.known_until = 1'000;
  s.strikes = 4;
  s.unknown_recheck_at = 800;
  ASSERT_TRUE(market_rate_record(store, s));
  EXPECT_EQ(stored(), s);
  auto weaker = empty();
  weaker.known_until = 10;
  weaker.strikes = 1;
  weaker.unknown_recheck_at = 200;
  ASSERT_TRUE(market_rate_record(store, weaker));
  EXPECT_EQ(stored(), s) << "an earlier wait, fewer strikes or an earlier recheck change nothing";

  auto ind = empty();
  ind.indefinite = true;
  ASSERT_TRUE(market_rate_record(store, ind));
  EXPECT_TRUE(stored().indefinite);
  EXPECT_EQ(store.db.query_i64("SELECT recheck_at IS NULL FROM market_rate_holds")->value(), 1);
  ASSERT_TRUE(market_rate_record(store, s));
  EXPECT_TRUE(stored().indefinite) << "an unknown recheck never turns an indefinite hold back";
  EXPECT_EQ(stored().known_until, 1'000);

  auto bad = empty();
  bad.strikes = 2;
  EXPECT_EQ(code_of(market_rate_record(store, bad)), "INVALID_DATA");
  EXPECT_FALSE(store.db.in_transaction());
}

TEST_F(RateStoreTest, StoredRowsOutOfRangeAreInvalidData) {
  auto h = hex64('a');
  struct Case {
    std::string setup;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {"INSERT INTO market_cooldowns VALUES('" + h + "',5,31)", "INVALID_DATA"},
           {"INSERT INTO market_cooldowns VALUES('" + h + "',-5,1)", "INVALID_DATA"},
           {"INSERT INTO market_cooldowns VALUES('" + h + "',5,4294967296)", "STORAGE_ERROR"},
           {"INSERT INTO market_cooldowns VALUES('" + h + "',5,30)", "ok"},
       }) {
    SCOPED_TRACE(c.setup);
    auto fresh = market_store_open(":memory:").value();
    ASSERT_TRUE(fresh.db.exec(c.setup));
    EXPECT_EQ(code_of(market_rate_snapshot_read(fresh.db, h)), c.code);
  }
  EXPECT_EQ(code_of(market_rate_snapshot_read(store.db, "short")), "INVALID_DATA");
}

TEST_F(RateStoreTest, Decision) {
  struct Case {
    std::string name;
    RateSnapshot s;
    std::int64_t now;
    std::int64_t temp;
    RateDecision want;
  };
  auto cooldown = empty();
  cooldown.known_until = 900;
  cooldown.strikes = 1;
  auto unknown = cooldown;
  unknown.unknown_recheck_at = 500;
  auto unknown_only = empty();
  unknown_only.unknown_recheck_at = 500;
  auto ind = cooldown;
  ind.indefinite = true;
  std::vector<Case> cases = {
      {"nothing stored", empty(), 100, 0, {std::nullopt, 100, true, true}},
      {"temporary hold ahead", empty(), 100, 200, {"TEMPORARY_HOLD", 200, false, true}},
      {"temporary hold reached", empty(), 200, 200, {std::nullopt, 200, true, true}},
      {"cooldown running", cooldown, 100, 0, {"RATE_LIMITED", 900, false, false}},
      {"cooldown with later temporary hold", cooldown, 100, 950, {"RATE_LIMITED", 950, false, false}},
      {"cooldown ended", cooldown, 900, 0, {std::nullopt, 900, true, true}},
      {"unknown hold and cooldown", unknown, 100, 0, {"RATE_LIMIT_UNPROVEN", 900, false, false}},
      {"unknown hold alone, time passed", unknown_only, 1'000, 0, {"RATE_LIMIT_UNPROVEN", 500, false, false}},
      {"indefinite after cooldown ended", ind, 5'000, 0, {"RATE_LIMIT_INDEFINITE", kRateForever, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(market_rate_decide(c.s, c.now, c.temp), c.want);
  }

  // Through the store: the bound scope, the temporary holds and the stored state.
  ASSERT_TRUE(market_rate_record(store, cooldown));
  auto d = market_rate_gate_check(store, scope, 100);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "RATE_LIMITED");
  EXPECT_EQ(code_of(market_rate_decision_status(*d)), "RATE_LIMITED");
  store.temporary_holds[scope.account_hash] = 1'200;
  EXPECT_EQ(market_rate_gate_check(store, scope, 100)->until, 1'200);
  EXPECT_EQ(market_rate_gate_check(store, scope, 1'000)->code, "TEMPORARY_HOLD");
  EXPECT_TRUE(market_rate_gate_check(store, scope, 1'200)->clear);
  EXPECT_EQ(code_of(market_rate_gate_check(store, testing::scope_of('b'), 100)), "SCOPE_MISMATCH");
  EXPECT_EQ(code_of(market_rate_gate_check(store, scope, -1)), "INVALID_DATA");
  store.bound.reset();
  EXPECT_EQ(code_of(market_rate_gate_check(store, scope, 100)), "SCOPE_MISMATCH");
  EXPECT_EQ(code_of(market_rate_decision_status(RateDecision{})), "WRITE_BLOCKED");
}

TEST_F(RateStoreTest, ProceedTest) {
  auto h = scope.account_hash;
  EXPECT_TRUE(market_rate_proceed(store.db, h, 100, false).value());
  auto s = empty();
  s.known_until = 500;
  s.strikes = 1;
  s.unknown_recheck_at = 300;
  ASSERT_TRUE(market_rate_record(store, s));
  EXPECT_FALSE(market_rate_proceed(store.db, h, 400, true).value()) << "a running cooldown wins over explicit";
  EXPECT_FALSE(market_rate_proceed(store.db, h, 600, false).value());
  EXPECT_TRUE(market_rate_proceed(store.db, h, 600, true).value());
  EXPECT_TRUE(market_rate_proceed_scoped(store, scope, 600, true).value());
  EXPECT_EQ(code_of(market_rate_proceed_scoped(store, testing::scope_of('b'), 600, true)), "SCOPE_MISMATCH");
  s.indefinite = true;
  ASSERT_TRUE(market_rate_record(store, s));
  EXPECT_FALSE(market_rate_proceed(store.db, h, 600, true).value());
  EXPECT_EQ(code_of(market_rate_proceed(store.db, h, -1, true)), "INVALID_DATA");
}

TEST_F(RateStoreTest, AccountsListStopsAt256) {
  auto add = [&](int i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", i);
    auto s = rate_snapshot_empty(buf).value();
    s.known_until = 10;
    s.strikes = 1;
    ASSERT_TRUE(market_rate_record(store, s));
  };
  for (int i = 0; i < 255; ++i) add(i);
  // An account with only a hold counts as well.
  auto hold = rate_snapshot_empty(hex64('f')).value();
  hold.indefinite = true;
  ASSERT_TRUE(market_rate_record(store, hold));
  auto list = market_rate_accounts_list(store);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 256u);
  add(1'000);
  EXPECT_EQ(code_of(market_rate_accounts_list(store)), "STORAGE_ERROR");
}

}  // namespace
}  // namespace nivra::market
