#include "nivra-market/commit_gate.hpp"

#include <gtest/gtest.h>

#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"
#include "store_support.hpp"

namespace nivra::market {
namespace {

// One write through the gate: a cooldown row of another account, so the count shows
// whether the transaction was committed.
struct GateCase {
  std::string name;
  std::int64_t now;
  std::optional<std::int64_t> clock;
  std::optional<MarketScope> bound;
  std::int64_t hold;
  std::string code;
};

TEST(MarketCommitGate, ChecksClockAndRateThenCommitsAndAdvancesTheClock) {
  auto scope = testing::scope_of('a');
  auto limited = rate_snapshot_empty(scope.account_hash).value();
  limited.known_until = 500;
  limited.strikes = 1;
  std::vector<GateCase> cases = {
      {"clear", 600, 550, scope, 0, "ok"},
      {"clock equal to now", 600, 600, scope, 0, "ok"},
      {"no clock yet", 600, std::nullopt, scope, 0, "ok"},
      {"clock ahead of now", 599, 600, scope, 0, "COLLECTION_CLOCK_INVALID"},
      {"negative now", -1, std::nullopt, scope, 0, "COLLECTION_CLOCK_INVALID"},
      {"cooldown running", 400, std::nullopt, scope, 0, "RATE_LIMITED"},
      {"temporary hold", 600, std::nullopt, scope, 700, "TEMPORARY_HOLD"},
      {"unbound store", 600, std::nullopt, std::nullopt, 0, "SCOPE_MISMATCH"},
  };
  for (const auto& c : cases)
    for (bool cached : {false, true}) {
      SCOPED_TRACE(c.name + (cached ? " (store statements)" : ""));
      auto store = market_store_open(":memory:").value();
      store.bound = scope;
      ASSERT_TRUE(market_rate_record(store, limited));
      auto tx = market_store_begin(store.db);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(market_store_exec(store.db, "INSERT INTO market_cooldowns VALUES(?,1,0)", {testing::hex64('b')}));
      std::optional<std::int64_t> clock = c.clock;
      MarketCommitContext ctx{c.now, &clock, c.bound, c.hold, scope, cached ? &store : nullptr};
      auto r = market_commit_gate(*tx, ctx);
      EXPECT_EQ(r ? "ok" : r.error().code, c.code);
      EXPECT_FALSE(store.db.in_transaction());
      auto rows = store.db.query_i64("SELECT count(*) FROM market_cooldowns")->value();
      EXPECT_EQ(rows, c.code == "ok" ? 2 : 1);
      EXPECT_EQ(clock, c.code == "ok" ? std::optional<std::int64_t>(c.now) : c.clock);
    }
}

}  // namespace
}  // namespace nivra::market
