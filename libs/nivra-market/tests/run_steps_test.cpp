#include "nivra-market/run_steps.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/run_pages.hpp"
#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::scope_of;

constexpr std::int64_t kStart = 1000;

std::string code_of(const MarketStatus& s) { return s ? "ok" : s.error().code; }
template <class T>
std::string code_of(const MarketResult<T>& r) {
  return r ? "ok" : r.error().code;
}

// A closed one-page category with a business total of its rows.
PageResponse closed_page(const std::string& category, std::int64_t at, std::size_t rows = 1) {
  auto p = testing::page_of(category, 1, std::nullopt, std::nullopt, rows, at);
  p.total = rows;
  p.total_basis = TotalBasis::kBusiness;
  return p;
}

// A store bound to one scope, with runs collected page by page through the library's
// page save and driven through the steps at times the test chooses.
struct Runs {
  MarketScope scope = scope_of('a');
  MarketStore store = testing::bound_store(scope);
  std::optional<std::int64_t> clock;

  // Each run keeps a step clock of its own, as each traversal does.
  MarketRunRecord collect(std::string_view task, std::int64_t start = kStart) {
    clock.reset();
    auto run = market_run_insert(store, scope, task, start).value();
    for (auto c : market_category_statuses(task))
      EXPECT_TRUE(market_run_page_save(store, scope, run, closed_page(std::string(market_category_name(c)), start), start, clock));
    return run;
  }
  TraversalProof proof(const MarketRunRecord& run) {
    auto pages = market_run_pages_load(store, scope, run).value();
    TraversalProof p{testing::binding_of(scope), market_pages_digest(run, pages), pages.size(), 0, 0, 2, true};
    for (const auto& page : pages) {
      p.row_total += page.rows.size();
      p.raw_total += page.raw_count;
    }
    return p;
  }
  MarketResult<ValidationReceipt> validate(const MarketRunRecord& run, std::int64_t now) {
    return market_run_mark_validated(store, scope, run, proof(run), run_step_driver_at(now, clock));
  }
  MarketStatus apply(const MarketRunRecord& run, const ValidationReceipt& receipt, std::int64_t now) {
    return market_run_mark_applied(store, scope, run, receipt, run_step_driver_at(now, clock));
  }
  MarketStatus publish(const MarketRunRecord& run, std::int64_t now, std::int64_t window = 60) {
    return market_run_publish(store, scope, run, window, run_step_driver_at(now, clock));
  }
  // Collects a run and drives it to "published" at `now`.
  MarketRunRecord published(std::string_view task, std::int64_t now, std::int64_t start = kStart) {
    auto run = collect(task, start);
    auto receipt = validate(run, now).value();
    EXPECT_TRUE(apply(run, receipt, now));
    EXPECT_TRUE(publish(run, now));
    return run;
  }
  std::string phase(const MarketRunRecord& run) { return market_run_page_contract(store, scope, run).value(); }
  std::string ready_row() {
    auto row = store.db.query_one(
        "SELECT coalesce(active_at,'-')||'|'||coalesce(history_at,'-')||'|'||ready FROM market_ready", {},
        [](const base::Stmt& s) { return s.text(0); });
    return row.value().value_or("none");
  }
};

TEST(RunSteps, RunMovesCollectingValidatedAppliedPublished) {
  Runs f;
  auto run = f.collect("active");
  EXPECT_EQ(f.phase(run), "collecting");
  auto receipt = f.validate(run, 1100).value();
  EXPECT_EQ(receipt.count, 7u);
  EXPECT_EQ(f.phase(run), "validated");
  EXPECT_EQ(f.clock, 1100);
  EXPECT_EQ(testing::count_rows(f.store, "SELECT verified_at FROM market_runs"), 1100);
  ASSERT_TRUE(f.apply(run, receipt, 1100));
  EXPECT_EQ(f.phase(run), "applied");
  ASSERT_TRUE(f.publish(run, 1120));
  EXPECT_EQ(f.phase(run), "published");
  EXPECT_EQ(f.clock, 1120);
  EXPECT_EQ(testing::count_rows(f.store, "SELECT count(*) FROM market_observations"), 7);
  EXPECT_EQ(f.ready_row(), "1100|-|2");
  // Every step run again after it succeeded matches no row.
  EXPECT_EQ(code_of(f.validate(run, 1130)), "COLLECTION_INCOMPLETE");
  EXPECT_EQ(code_of(f.apply(run, receipt, 1130)), "COLLECTION_INCOMPLETE");
  EXPECT_EQ(code_of(f.publish(run, 1130)), "COLLECTION_INCOMPLETE");
}

// A refusal at any step rolls that step back: phase, times, observations, ready row and
// step clock stay as they were, and the same step passes once the cause is gone.
TEST(RunSteps, ClockGoingBackRateHoldOrGuardRefusalLeavesTheRunWhereItWas) {
  enum class Step { kValidate, kApply, kPublish };
  struct Case {
    std::string name;
    Step step;
    std::string cause;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"validate, clock back", Step::kValidate, "clock", "COLLECTION_CLOCK_INVALID"},
      {"validate, rate hold", Step::kValidate, "rate", "RATE_LIMITED"},
      {"validate, guard", Step::kValidate, "guard", "COLLECTION_CANCELLED"},
      {"apply, clock back", Step::kApply, "clock", "COLLECTION_CLOCK_INVALID"},
      {"apply, temporary hold", Step::kApply, "hold", "TEMPORARY_HOLD"},
      {"apply, guard", Step::kApply, "guard", "COLLECTION_CANCELLED"},
      {"publish, clock back", Step::kPublish, "clock", "COLLECTION_CLOCK_INVALID"},
      {"publish, rate hold", Step::kPublish, "rate", "RATE_LIMITED"},
      {"publish, guard", Step::kPublish, "guard", "COLLECTION_CANCELLED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runs f;
    auto run = f.collect("active");
    ValidationReceipt receipt;
    if (c.step != Step::kValidate) receipt = f.validate(run, 1100).value();
    if (c.step == Step::kPublish) {
      ASSERT_TRUE(f.apply(run, receipt, 1100));
    }
    const std::string phase_before = f.phase(run);

    std::int64_t now = 1200;
    RunStepDriver driver = run_step_driver_at(now, f.clock);
    if (c.cause == "clock") {
      f.clock = 1201;
    } else if (c.cause == "rate") {
      auto limited = rate_snapshot_empty(f.scope.account_hash).value();
      limited.known_until = 1300;
      limited.strikes = 1;
      ASSERT_TRUE(market_rate_record(f.store, limited));
    } else if (c.cause == "hold") {
      f.store.temporary_holds[f.scope.account_hash] = 1300;
    } else {
      driver.guard = [](const std::function<MarketStatus()>&) -> MarketStatus {
        return std::unexpected(MarketError{"COLLECTION_CANCELLED", "수집 작업의 현재 연결을 확인하지 못했습니다."});
      };
    }
    const auto clock_set = f.clock;
    MarketStatus r;
    if (c.step == Step::kValidate) {
      auto v = market_run_mark_validated(f.store, f.scope, run, f.proof(run), driver);
      r = v ? MarketStatus{} : std::unexpected(v.error());
    } else if (c.step == Step::kApply) {
      r = market_run_mark_applied(f.store, f.scope, run, receipt, driver);
    } else {
      r = market_run_publish(f.store, f.scope, run, 60, driver);
    }
    EXPECT_EQ(code_of(r), c.code);
    EXPECT_FALSE(f.store.db.in_transaction());
    EXPECT_EQ(f.phase(run), phase_before);
    EXPECT_EQ(f.clock, clock_set);
    EXPECT_EQ(testing::count_rows(f.store, "SELECT count(*) FROM market_observations"), 0);
    EXPECT_EQ(f.ready_row(), "none");
    if (c.step == Step::kValidate) {
      EXPECT_EQ(testing::count_rows(f.store, "SELECT count(*) FROM market_runs WHERE verified_at IS NULL"), 1);
    }
  }
}

TEST(RunSteps, ValidatedStepRequiresAProofOfTheStoredRun) {
  Runs f;
  auto run = f.collect("history");
  auto short_count = f.proof(run);
  short_count.page_count -= 1;
  auto incomplete = f.proof(run);
  incomplete.complete = false;
  auto other_driver = f.proof(run);
  other_driver.binding.driver_hash = testing::hex64('9');
  auto unbound = f.proof(run);
  unbound.binding.bound = false;
  auto other_digest = f.proof(run);
  other_digest.pages_digest = testing::hex64('0');
  const std::vector<std::pair<TraversalProof, std::string>> cases = {
      {short_count, "COLLECTION_INCOMPLETE"},
      {incomplete, "COLLECTION_INCOMPLETE"},
      {other_driver, "SCOPE_MISMATCH"},
      {unbound, "SCOPE_MISMATCH"},
      {other_digest, "COLLECTION_INCOMPLETE"}};
  for (const auto& [proof, code] : cases) {
    EXPECT_EQ(code_of(market_run_mark_validated(f.store, f.scope, run, proof, run_step_driver_at(1100, f.clock))),
              code);
    EXPECT_EQ(f.phase(run), "collecting");
  }
  // A step clock before the run's start refuses too.
  std::optional<std::int64_t> early = kStart - 1;
  EXPECT_EQ(code_of(market_run_mark_validated(f.store, f.scope, run, f.proof(run), run_step_driver_at(1100, early))),
            "COLLECTION_INCOMPLETE");
  // A run whose categories are not all read is not complete.
  auto partial = market_run_insert(f.store, f.scope, "history", kStart).value();
  ASSERT_TRUE(market_run_page_save(f.store, f.scope, partial, closed_page("selling_finished", kStart), kStart, f.clock));
  EXPECT_EQ(code_of(f.validate(partial, 1100)), "COLLECTION_INCOMPLETE");
}

TEST(RunSteps, EvidenceCheckBlocksApplyAndPublishWhenStoredMaterialChanged) {
  // A page changed after validation: the stored pages digest no longer matches.
  {
    Runs f;
    auto run = f.collect("history");
    auto receipt = f.validate(run, 1100).value();
    f.store.db.exec("UPDATE market_runs SET pages_evidence_digest=?", {testing::hex64('0')}).value();
    EXPECT_EQ(code_of(f.apply(run, receipt, 1100)), "COLLECTION_INCOMPLETE");
    EXPECT_EQ(f.phase(run), "validated");
  }
  // A stored evidence row whose body lost its digest blocks both steps.
  for (bool at_publish : {false, true}) {
    Runs f;
    auto run = f.collect("history");
    auto receipt = f.validate(run, 1100).value();
    if (at_publish) {
      ASSERT_TRUE(f.apply(run, receipt, 1100));
    }
    auto key = market_scope_key(f.scope).value();
    f.store.db
        .exec("INSERT INTO market_validation_evidence VALUES(?,?,'verified_traversal','{}',?,2)",
              {key, run.run_id, market_digest_hex("{!")})
        .value();
    auto r = at_publish ? f.publish(run, 1100) : f.apply(run, receipt, 1100);
    EXPECT_EQ(code_of(r), "TRAVERSAL_EVIDENCE_INVALID");
    EXPECT_EQ(f.phase(run), at_publish ? "applied" : "validated");
  }
  // The merged observations must be the ones the ledger was given.
  Runs f;
  auto run = f.collect("history");
  auto receipt = f.validate(run, 1100).value();
  auto other = receipt;
  other.count += 1;
  EXPECT_EQ(code_of(f.apply(run, other, 1100)), "COLLECTION_INCOMPLETE");
  other = receipt;
  other.observations_digest = observations_digest({});
  EXPECT_EQ(code_of(f.apply(run, other, 1100)), "COLLECTION_INCOMPLETE");
  EXPECT_EQ(f.phase(run), "validated");
}

TEST(RunSteps, ObservationMergeKeepsTheLatestOfAgreeingRowsAndRefusesDisagreement) {
  // One sale listed in two selling categories of an active run.
  auto run_with = [](Runs& f, std::optional<std::int64_t> price) {
    auto run = market_run_insert(f.store, f.scope, "active", kStart).value();
    for (auto c : market_category_statuses("active")) {
      auto page = closed_page(std::string(market_category_name(c)), 1010);
      if (page.category == "selling_pending") {
        page.rows[0] = testing::observation("selling_bidding", "selling_bidding-1-0", 1020);
        page.rows[0].sale_price = price;
        page.observed_at = 1020;
      }
      EXPECT_TRUE(market_run_page_save(f.store, f.scope, run, page, 1030, f.clock));
    }
    return run;
  };
  Runs f;
  auto run = run_with(f, std::nullopt);
  auto merged = market_observations_merge(f.store, f.scope, run).value();
  ASSERT_EQ(merged.size(), 6u);
  EXPECT_EQ(merged[0].kind, "inventory");  // kind, then external id, in byte order
  auto sale = std::find_if(merged.begin(), merged.end(),
                           [](const BusinessObservation& o) { return o.external_id == "selling_bidding-1-0"; });
  ASSERT_NE(sale, merged.end());
  EXPECT_EQ(sale->observed_at, 1020);
  EXPECT_EQ(merged.back().external_id, "selling_bidding-1-0");

  Runs g;
  auto conflicting = run_with(g, 5000);
  EXPECT_EQ(code_of(market_observations_merge(g.store, g.scope, conflicting)), "CHECKPOINT_CONFLICT");
}

TEST(RunSteps, PublishKeepsNewerObservationsAndRefusesAConflictAtTheSameTime) {
  Runs f;
  auto key = market_scope_key(f.scope).value();
  auto stored_row = [&](std::int64_t at, std::string status) {
    auto o = testing::observation("selling_finished", "selling_finished-1-0", at);
    o.status = std::move(status);
    f.store.db
        .exec("INSERT OR REPLACE INTO market_observations VALUES(?,?,?,?,?)",
              {key, o.kind, o.external_id, at, business_observation_serialize_stored(o)})
        .value();
  };
  // A stored row newer than the run's is kept.
  stored_row(5000, "bid");
  f.published("history", 1100);
  EXPECT_EQ(testing::count_rows(f.store, "SELECT observed_at FROM market_observations WHERE kind='selling'"), 5000);

  // The same time with another body stops the publish with nothing of it kept.
  Runs g;
  auto gkey = market_scope_key(g.scope).value();
  auto o = testing::observation("selling_finished", "selling_finished-1-0", kStart);
  o.status = "canceled";
  g.store.db
      .exec("INSERT INTO market_observations VALUES(?,?,?,?,?)",
            {gkey, o.kind, o.external_id, kStart, business_observation_serialize_stored(o)})
      .value();
  auto run = g.collect("history");
  auto receipt = g.validate(run, 1100).value();
  ASSERT_TRUE(g.apply(run, receipt, 1100));
  EXPECT_EQ(code_of(g.publish(run, 1100)), "CHECKPOINT_CONFLICT");
  EXPECT_EQ(g.phase(run), "applied");
  EXPECT_EQ(testing::count_rows(g.store, "SELECT count(*) FROM market_observations"), 1);
  EXPECT_EQ(g.ready_row(), "none");
  EXPECT_EQ(code_of(g.publish(run, 1100, 0)), "COLLECTION_INCOMPLETE");
}

TEST(RunSteps, ReadyFlagsFollowTheWindowAndAScopeChangeResetsTheRow) {
  {
    Runs f;
    f.published("active", 1100);
    EXPECT_EQ(f.ready_row(), "1100|-|2");
    f.published("history", 1160);  // active verified exactly one window earlier
    EXPECT_EQ(f.ready_row(), "1100|1160|1");
    auto r = market_ready_read(f.store, f.scope, 1160).value();
    EXPECT_TRUE(r.ready);
    EXPECT_TRUE(r.ready_or_partial);
    EXPECT_TRUE(r.history_ready);
    EXPECT_EQ(r.observations, 9);
  }
  {
    Runs f;
    f.published("active", 1100);
    f.published("history", 1161);  // one second past the window
    EXPECT_EQ(f.ready_row(), "1100|1161|0");
    auto r = market_ready_read(f.store, f.scope, 1161).value();
    EXPECT_FALSE(r.ready);
    EXPECT_FALSE(r.ready_or_partial);
    EXPECT_TRUE(r.history_ready);
  }
  {
    Runs f;
    f.published("active", 1100);
    // The same account under another credential: the row starts over.
    f.scope.credential_hash = testing::hex64('7');
    f.store.bound = f.scope;
    f.published("history", 1120);
    EXPECT_EQ(f.ready_row(), "-|1120|0");
    auto r = market_ready_read(f.store, f.scope, 1120).value();
    EXPECT_FALSE(r.ready_or_partial);
    EXPECT_TRUE(r.history_ready);
    // The old scope reads through a store bound to it: its digest no longer owns the row.
    auto old = f.scope;
    old.credential_hash = testing::hex64('5');
    EXPECT_EQ(code_of(market_ready_read(f.store, old, 1120)), "SCOPE_MISMATCH");
    f.store.bound = old;
    auto o = market_ready_read(f.store, old, 1120).value();
    EXPECT_FALSE(o.history_ready);
    EXPECT_EQ(o.observations, 9);  // observations are filed by scope key
  }
  // No row: three false flags.
  Runs f;
  auto r = market_ready_read(f.store, f.scope, 1100).value();
  EXPECT_FALSE(r.ready || r.ready_or_partial || r.history_ready);
  EXPECT_EQ(r.observations, 0);
  EXPECT_TRUE(r.rate.clear);
}

}  // namespace
}  // namespace nivra::market
