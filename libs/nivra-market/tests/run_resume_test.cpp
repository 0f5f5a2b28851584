#include "nivra-market/run_resume.hpp"

#include <gtest/gtest.h>

#include "run_fixture.hpp"

namespace nivra::market {
namespace {

using testing::Fixture;
using testing::kSaved;
using testing::kStart;

template <class T>
std::string code_of(const MarketResult<T>& r) {
  return r ? "ok" : r.error().code;
}

std::int64_t count(Fixture& f, std::string_view table, const std::string& run_id) {
  return f.store.db.query_i64("SELECT count(*) FROM " + std::string(table) + " WHERE run_id='" + run_id + "'")
      ->value();
}

TEST(RunResume, AdoptsTheCollectionInsideTheLimitsOnly) {
  struct Case {
    std::string name;
    std::int64_t now;
    std::optional<std::int64_t> activity;
    std::vector<std::string> tasks;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"fresh", kSaved + 100, std::nullopt, {"history"}, true},
      {"idle exactly 30 minutes", kSaved + 1'800, std::nullopt, {"history"}, true},
      {"idle 30 minutes and a second", kSaved + 1'801, std::nullopt, {"history"}, false},
      {"started exactly 12 hours ago, active lately", kStart + 43'200, kStart + 43'200 - 1'800, {"history"}, true},
      {"started 12 hours and a second ago", kStart + 43'201, kStart + 43'201 - 10, {"history"}, false},
      {"activity after now", kSaved + 100, kSaved + 101, {"history"}, false},
      {"another task list", kSaved + 100, std::nullopt, {"active", "history"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.activity) {
      ASSERT_TRUE(market_run_activity_touch(f.store, f.scope, std::vector<MarketRunRecord>{f.run}, *c.activity));
    }
    auto adopted = market_run_resume_tx(f.store, f.scope, c.now, c.tasks);
    ASSERT_TRUE(adopted) << adopted.error().code;
    EXPECT_EQ(adopted->has_value(), c.adopted);
    EXPECT_FALSE(f.store.db.in_transaction());
    if (!c.adopted) {
      EXPECT_EQ(count(f, "market_pages", f.run.run_id), 3);
      continue;
    }
    const auto& fresh = (*adopted)->runs.at(0);
    EXPECT_NE(fresh.run_id, f.run.run_id);
    EXPECT_EQ(fresh.task, "history");
    EXPECT_EQ(fresh.started_at, kStart);
    EXPECT_EQ((*adopted)->traversal.size(), 3u);
    for (auto table : {"market_runs", "market_pages", "market_cursors", "market_typed_pages", "market_typed_receipts",
                       "market_page_resume", "market_run_activity"})
      EXPECT_EQ(count(f, table, f.run.run_id), 0) << table;
    EXPECT_EQ(count(f, "market_typed_receipts", fresh.run_id), 3);
    EXPECT_EQ(count(f, "market_cursors", fresh.run_id), 2);
    EXPECT_EQ(market_run_page_contract(f.store, f.scope, fresh).value(), "collecting");
    if (c.activity) {
      EXPECT_EQ(f.store.db.query_i64("SELECT activity_at FROM market_run_activity WHERE run_id='" + fresh.run_id + "'")
                    ->value(),
                *c.activity);
    }
  }
}

TEST(RunResume, RestartCopiesEveryOtherCategory) {
  Fixture f;
  auto restarted = market_run_page_resume_tx(f.store, f.scope, {f.run}, {"selling_finished"}, kSaved + 10).value();
  ASSERT_EQ(restarted.runs.size(), 1u);
  const auto& fresh = restarted.runs[0];
  auto pages = market_run_pages_load(f.store, f.scope, fresh).value();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].category, "inventory_payout_completed");
  EXPECT_TRUE(restarted.pages.empty());  // the carried page holds no row
  EXPECT_EQ(count(f, "market_runs", f.run.run_id), 0);

  EXPECT_EQ(code_of(market_run_page_resume_tx(f.store, f.scope, {}, {}, kSaved + 10)), "SCOPE_MISMATCH");
  EXPECT_EQ(code_of(market_run_page_resume_tx(f.store, f.scope, {f.run}, {}, kSaved + 10)), "CHECKPOINT_CONFLICT");
  ASSERT_TRUE(f.store.db.exec("UPDATE market_runs SET phase='validated'"));
  EXPECT_EQ(code_of(market_run_page_resume_tx(f.store, f.scope, {fresh}, {}, kSaved + 10)), "COLLECTION_INCOMPLETE");
  EXPECT_EQ(count(f, "market_pages", fresh.run_id), 1);
}

TEST(RunResume, ContinuationPointChecksAgeClockAndPage) {
  struct Case {
    std::string name;
    std::string category;
    std::uint32_t page;
    std::int64_t now;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"sound", "selling_finished", 2, kSaved, "ok"},
      {"run exactly a day old", "selling_finished", 1, kStart + 86'400, "ok"},
      {"run a day and a second old", "selling_finished", 1, kStart + 86'401, "WORKSHOP_EXPIRED"},
      {"before the run started", "selling_finished", 1, kStart - 1, "COLLECTION_CLOCK_INVALID"},
      {"before the receipt was saved", "selling_finished", 1, kSaved - 1, "COLLECTION_CLOCK_INVALID"},
      {"page not stored", "selling_finished", 3, kSaved, "CHECKPOINT_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto point = market_traversal_resume_check(f.store, f.scope, f.run, c.category, c.page, c.now);
    EXPECT_EQ(code_of(point), c.code);
    if (point) {
      EXPECT_EQ(point->page.page, c.page);
      ASSERT_TRUE(point->pair);
      EXPECT_EQ(point->pair->receipt.saved_at, kSaved);
    }
  }
}

}  // namespace
}  // namespace nivra::market
