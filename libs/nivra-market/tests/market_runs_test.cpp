#include "nivra-market/market_runs.hpp"

#include <gtest/gtest.h>

#include "nivra-base/ids.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::bound_store;
using testing::scope_of;

std::int64_t count(MarketStore& store, std::string_view sql) { return testing::count_rows(store, sql); }

void set_phase(MarketStore& store, const MarketRunRecord& run, std::string_view phase) {
  ASSERT_EQ(store.db.exec("UPDATE market_runs SET phase=? WHERE run_id=?", {phase, run.run_id}).value(), 1);
}

// A page row (and a cursor row) under the run, so deletions have children to count.
void add_page(MarketStore& store, const MarketRunRecord& run, std::uint32_t page) {
  auto key = market_scope_key(run.scope).value();
  ASSERT_TRUE(store.db.exec("INSERT INTO market_pages VALUES(?,?,'selling_bidding',?,'{}','d')",
                            {key, run.run_id, page}));
  ASSERT_TRUE(store.db.exec("INSERT OR REPLACE INTO market_cursors VALUES(?,?,'selling_bidding','{}')",
                            {key, run.run_id}));
}

TEST(MarketRuns, InsertCreatesCollectingRunsWithFreshIds) {
  auto scope = scope_of('a');
  auto store = bound_store(scope);
  auto a = market_run_insert(store, scope, "active", 1000).value();
  auto b = market_run_insert(store, scope, "history", 1000).value();
  EXPECT_NE(a.run_id, b.run_id);
  EXPECT_TRUE(base::uuid_text_canonical(a.run_id));
  EXPECT_EQ(a.run_id[14], '4');
  EXPECT_EQ(a.scope, scope);
  EXPECT_EQ(a.task, "active");
  EXPECT_EQ(a.started_at, 1000);
  EXPECT_EQ(a.page_contract_version, 2u);
  auto row = market_run_row_read(store, market_scope_key(scope).value(), a.run_id).value().value();
  EXPECT_EQ(row.scope, market_scope_serialize(scope));
  EXPECT_EQ(row.phase, "collecting");
  EXPECT_EQ(row.started_at, 1000);
  EXPECT_EQ(count(store, "SELECT count(*) FROM market_runs WHERE verified_at IS NULL AND page_contract_version=2 "
                         "AND pages_evidence_digest IS NULL"),
            2);
}

TEST(MarketRuns, InsertRefusalsWriteNothing) {
  auto scope = scope_of('a');
  struct Case {
    std::string name;
    std::string task;
    std::int64_t started_at;
    std::optional<MarketScope> bound;
    std::int64_t cooldown_until;  // 0: none
    std::int64_t hold;
    std::string code;
  };
  std::vector<Case> cases = {
      {"task inventory", "inventory", 1000, scope, 0, 0, "INVALID_DATA"},
      {"empty task", "", 1000, scope, 0, 0, "INVALID_DATA"},
      {"negative start", "active", -1, scope, 0, 0, "INVALID_DATA"},
      {"unbound store", "active", 1000, std::nullopt, 0, 0, "SCOPE_MISMATCH"},
      {"store bound elsewhere", "active", 1000, scope_of('b'), 0, 0, "SCOPE_MISMATCH"},
      {"cooldown running", "active", 1000, scope, 1200, 0, "RATE_LIMITED"},
      {"temporary hold", "active", 1000, scope, 0, 1100, "TEMPORARY_HOLD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = market_store_open(":memory:").value();
    store.bound = scope;
    if (c.cooldown_until) {
      auto snap = rate_snapshot_empty(scope.account_hash).value();
      snap.known_until = c.cooldown_until;
      snap.strikes = 1;
      ASSERT_TRUE(market_rate_record(store, snap));
    }
    if (c.hold) store.temporary_holds[scope.account_hash] = c.hold;
    store.bound = c.bound;
    auto r = market_run_insert(store, scope, c.task, c.started_at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(count(store, "SELECT count(*) FROM market_runs"), 0);
  }
}

TEST(MarketRuns, ActivityOnlyGrowsAndOneRefusalRecordsNothing) {
  auto scope = scope_of('a');
  auto store = bound_store(scope);
  auto a = market_run_insert(store, scope, "active", 50).value();
  auto b = market_run_insert(store, scope, "history", 50).value();
  std::vector<MarketRunRecord> both{a, b};
  ASSERT_TRUE(market_run_activity_touch(store, scope, both, 100));
  ASSERT_TRUE(market_run_activity_touch(store, scope, both, 90));
  EXPECT_EQ(count(store, "SELECT min(activity_at) FROM market_run_activity"), 100);
  EXPECT_EQ(count(store, "SELECT count(*) FROM market_run_activity"), 2);

  auto c = market_run_insert(store, scope, "active", 50).value();
  auto d = market_run_insert(store, scope, "active", 50).value();
  set_phase(store, d, "validated");
  auto other = c;
  other.scope = scope_of('b');
  auto missing = c;
  missing.run_id = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string name;
    std::vector<MarketRunRecord> runs;
    std::int64_t at;
    std::string code;
  };
  std::vector<Case> cases = {
      {"a validated run after a collecting one", {c, d}, 200, "CHECKPOINT_CONFLICT"},
      {"a missing run", {c, missing}, 200, "CHECKPOINT_CONFLICT"},
      {"a run of another scope", {c, other}, 200, "SCOPE_MISMATCH"},
      {"negative time", {c}, -1, "INVALID_DATA"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = market_run_activity_touch(store, scope, k.runs, k.at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, k.code);
    EXPECT_EQ(count(store, "SELECT count(*) FROM market_run_activity"), 2);
    EXPECT_FALSE(store.db.in_transaction());
  }
  store.bound.reset();
  EXPECT_EQ(market_run_activity_touch(store, scope, both, 300).error().code, "SCOPE_MISMATCH");
}

TEST(MarketRuns, PageContractChecksTheRecordAgainstItsRow) {
  auto scope = scope_of('a');
  struct Case {
    std::string name;
    std::function<void(MarketStore&, MarketRunRecord&)> change;
    std::string expect;  // the phase, or the error code
  };
  std::vector<Case> cases = {
      {"matching run", [](MarketStore&, MarketRunRecord&) {}, "collecting"},
      {"published run", [](MarketStore& s, MarketRunRecord& r) { set_phase(s, r, "published"); }, "published"},
      {"record with contract 1", [](MarketStore&, MarketRunRecord& r) { r.page_contract_version = 1; },
       "CHECKPOINT_CONFLICT"},
      {"row with contract 1",
       [](MarketStore& s, MarketRunRecord&) { (void)s.db.exec("UPDATE market_runs SET page_contract_version=1"); },
       "CHECKPOINT_CONFLICT"},
      {"row with another task", [](MarketStore& s, MarketRunRecord&) { (void)s.db.exec("UPDATE market_runs SET task='history'"); },
       "CHECKPOINT_CONFLICT"},
      {"record with another start", [](MarketStore&, MarketRunRecord& r) { r.started_at += 1; },
       "CHECKPOINT_CONFLICT"},
      {"missing run", [](MarketStore& s, MarketRunRecord&) { (void)s.db.exec("DELETE FROM market_runs"); },
       "CHECKPOINT_CONFLICT"},
      {"stored scope not JSON",
       [](MarketStore& s, MarketRunRecord&) { (void)s.db.exec("UPDATE market_runs SET scope='{'"); }, "INVALID_DATA"},
      {"stored scope of another generation",
       [&](MarketStore& s, MarketRunRecord&) {
         (void)s.db.exec("UPDATE market_runs SET scope=?", {market_scope_serialize(scope_of('a', "lab-main", 2))});
       },
       "CHECKPOINT_CONFLICT"},
      {"record of another scope", [](MarketStore&, MarketRunRecord& r) { r.scope = scope_of('b'); }, "SCOPE_MISMATCH"},
      {"unbound store", [](MarketStore& s, MarketRunRecord&) { s.bound.reset(); }, "SCOPE_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = bound_store(scope);
    auto run = market_run_insert(store, scope, "active", 10).value();
    c.change(store, run);
    auto r = market_run_page_contract(store, scope, run);
    EXPECT_EQ(r ? *r : r.error().code, c.expect);
  }
}

TEST(MarketRuns, DiscardDeletesOnlyCollectingRuns) {
  auto scope = scope_of('a');
  auto store = bound_store(scope);
  auto collecting = market_run_insert(store, scope, "active", 10).value();
  auto published = market_run_insert(store, scope, "active", 10).value();
  auto missing = collecting;
  missing.run_id = "00000000-0000-4000-8000-000000000000";
  add_page(store, collecting, 1);
  add_page(store, collecting, 2);
  add_page(store, published, 1);
  set_phase(store, published, "published");
  std::vector<MarketRunRecord> runs{missing, collecting, published};
  EXPECT_EQ(market_runs_discard_unfinished(store, runs).value(), 2);
  EXPECT_EQ(count(store, "SELECT count(*) FROM market_runs"), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM market_pages"), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM market_cursors"), 1);
  EXPECT_EQ(market_run_row_read(store, market_scope_key(scope).value(), published.run_id).value()->phase,
            "published");
}

TEST(MarketRuns, PruneKeepsOtherWorkspacesKeptRunsAndPublishedOnes) {
  auto scope = scope_of('a', "lab-main", 2);
  struct Fixture {
    MarketStore store;
    MarketRunRecord own_active, own_history, own_published, kept, older_generation, other_account, foreign, broken;
  };
  auto make = [&] {
    Fixture f{bound_store(scope), {}, {}, {}, {}, {}, {}, {}, {}};
    auto insert = [&](const MarketScope& s, std::string_view task, std::string_view phase = "collecting") {
      f.store.bound = s;
      auto run = market_run_insert(f.store, s, task, 10).value();
      f.store.bound = scope;
      set_phase(f.store, run, phase);
      return run;
    };
    f.own_active = insert(scope, "active");
    f.own_history = insert(scope, "history");
    f.own_published = insert(scope, "active", "published");
    f.kept = insert(scope, "active");
    f.older_generation = insert(scope_of('a', "lab-main", 1), "history", "published");
    f.other_account = insert(scope_of('c'), "active", "published");
    f.foreign = insert(scope_of('a', "lab-other"), "active");
    f.broken = insert(scope_of('d'), "active");
    (void)f.store.db.exec("UPDATE market_runs SET scope='not json' WHERE run_id=?", {f.broken.run_id});
    add_page(f.store, f.own_active, 1);
    add_page(f.store, f.own_history, 1);
    add_page(f.store, f.own_history, 2);
    return f;
  };
  auto alive = [](Fixture& f, const MarketRunRecord& r) {
    return f.store.db.query_i64("SELECT count(*) FROM market_runs WHERE run_id=?", {r.run_id})->value() == 1;
  };

  {
    SCOPED_TRACE("all tasks, published kept");
    auto f = make();
    std::vector<MarketRunRecord> keep{f.kept};
    EXPECT_EQ(market_runs_prune_all_tasks(f.store, scope, keep, false).value(), 3);
    EXPECT_FALSE(alive(f, f.own_active));
    EXPECT_FALSE(alive(f, f.own_history));
    EXPECT_TRUE(alive(f, f.own_published));
    EXPECT_TRUE(alive(f, f.kept));
    EXPECT_FALSE(alive(f, f.older_generation));  // another scope of the workspace: any phase, any task
    EXPECT_FALSE(alive(f, f.other_account));
    EXPECT_TRUE(alive(f, f.foreign));
    EXPECT_FALSE(alive(f, f.broken));  // an unreadable scope counts as this workspace
    EXPECT_EQ(count(f.store, "SELECT count(*) FROM market_pages"), 0);
    EXPECT_EQ(count(f.store, "SELECT count(*) FROM market_cursors"), 0);
  }
  {
    SCOPED_TRACE("active only");
    auto f = make();
    std::vector<std::string> active{"active"};
    EXPECT_EQ(market_runs_prune(f.store, scope, {}, false, active).value(), 1);
    EXPECT_FALSE(alive(f, f.own_active));
    EXPECT_TRUE(alive(f, f.own_history));
    EXPECT_TRUE(alive(f, f.own_published));
    EXPECT_FALSE(alive(f, f.kept));
    EXPECT_FALSE(alive(f, f.older_generation));
  }
  {
    SCOPED_TRACE("published included");
    auto f = make();
    (void)market_runs_prune_all_tasks(f.store, scope, {}, true).value();
    EXPECT_EQ(count(f.store, "SELECT count(*) FROM market_runs"), 1);
    EXPECT_TRUE(alive(f, f.foreign));
  }
  {
    SCOPED_TRACE("unbound store");
    auto f = make();
    f.store.bound.reset();
    EXPECT_EQ(market_runs_prune_all_tasks(f.store, scope, {}, true).error().code, "SCOPE_MISMATCH");
    EXPECT_EQ(count(f.store, "SELECT count(*) FROM market_runs"), 8);
  }
}

TEST(MarketRuns, AMovedStoreKeepsWorking) {
  auto scope = scope_of('a');
  auto store = bound_store(scope);
  auto a = market_run_insert(store, scope, "active", 10).value();
  MarketStore moved(std::move(store));
  auto b = market_run_insert(moved, scope, "active", 10).value();
  auto third = bound_store(scope);
  third = std::move(moved);
  EXPECT_EQ(market_run_page_contract(third, scope, a).value(), "collecting");
  EXPECT_EQ(market_run_page_contract(third, scope, b).value(), "collecting");
}

TEST(MarketRuns, BoundStateReadsTheHandleOnly) {
  auto scope = scope_of('a');
  auto store = bound_store(scope);
  EXPECT_EQ(market_store_bound_state(store, scope).temporary_hold, 0);
  store.temporary_holds[scope.account_hash] = 77;
  auto state = market_store_bound_state(store, scope);
  EXPECT_EQ(state.bound, scope);
  EXPECT_EQ(state.temporary_hold, 77);
}

}  // namespace
}  // namespace nivra::market
