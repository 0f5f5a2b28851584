// Ledger sync: the row conversion and order rules, the compaction memo, and page syncs
// against a real ledger file beside a market store (replay, conflict, cancellation,
// pages without rows, an unreadable market store).
#include "collection/ledger_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "collection/collection_engine.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/repository.hpp"
#include "support/chrome_test_support.hpp"

namespace nivra::app {
namespace {

namespace nm = market;
namespace cc = collection_code;
using testing::TempDir;

std::string hex64(char c) { return std::string(64, c); }

nm::MarketScope scope_of(std::uint64_t generation = 7) {
  return nm::MarketScope{"lab-main", hex64('1'), hex64('2'), hex64('3'), hex64('4'), hex64('5'), generation};
}

nm::TradeEvidenceRow stored_row(const std::string& external_id, const std::string& size = "270") {
  nm::TradeEvidenceRow row;
  row.row.kind = "inventory";
  row.row.external_id = external_id;
  row.row.product_id = "P1";
  row.row.product_name = "Nike Dunk Low Retro";
  row.row.model_code = "DD1391-100";
  row.row.size = size;
  row.row.status = "in_stock";
  row.row.observed_at = 1'700'000'000;
  row.list_observed_at_seconds = 1'700'000'000;
  row.business_material_digest = base::sha256_hex("business-" + external_id);
  row.evidence_digest = base::sha256_hex("evidence-" + external_id);
  return row;
}

nm::VerifiedTypedPair page_of(const std::string& receipt, std::vector<nm::TradeEvidenceRow> rows) {
  nm::VerifiedTypedPair page;
  page.rows = std::move(rows);
  page.receipt.stable_id = base::sha256_hex("receipt-" + receipt);
  page.receipt_digest = base::sha256_hex("receipt-digest-" + receipt);
  return page;
}

TEST(LedgerSyncRows, ReferencesTakeTheirNamesAndAbsentMembersStayAbsent) {
  nm::TradeEvidenceRow row = stored_row("A1");
  row.references = {{"77", "order_id", 3, 1}, {"12", "ask_id", 0, 0}, {"5", "oid", 5, 1}};
  row.list_trade_date = nm::Date{"list", "2024-03-01", "2024-03-01"};
  const auto observation = ledger_sync_typed_row(row);
  ASSERT_EQ(observation.references.size(), 3u);
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
      {"storage_ref", "77", "order_id", "detail"},
      {"ask", "12", "ask_id", "list"},
      {"inventory_id", "5", "oid", "detail"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = observation.references[i];
    EXPECT_EQ(std::tie(r.role, r.value, r.source, r.origin), expected[i]) << i;
  }
  EXPECT_EQ(observation.ship_deadline, std::nullopt);
  EXPECT_EQ(observation.cancel_reason, std::nullopt);
  ASSERT_TRUE(observation.list_trade_date.has_value());
  EXPECT_EQ(observation.list_trade_date->business_day, "2024-03-01");
  EXPECT_EQ(observation.detail_trade_date, std::nullopt);
  const std::vector<nm::TradeEvidenceRow> rows = {stored_row("B"), stored_row("A")};
  const auto converted = ledger_sync_typed_rows(rows);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].external_id, "B");  // page order kept
}

TEST(LedgerSyncRows, OrderIsStrictlyAscendingByKindThenIdBytewise) {
  using Obs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<Obs, bool>> cases = {
      {{}, false},
      {{{"a", "2"}}, false},
      {{{"a", "2"}, {"a", "2"}}, true},
      {{{"a", "2"}, {"b", "1"}}, false},
      {{{"b", "1"}, {"a", "2"}}, true},
      {{{"a", "10"}, {"a", "9"}}, false},
      {{{"a", "Z"}, {"a", "a"}}, false},
      {{{"a", "\xc3\xa9"}, {"a", "z"}}, true},  // bytes above 0x7f sort last
  };
  for (const auto& [pairs, out_of_order] : cases) {
    std::vector<nm::BusinessObservation> observations;
    for (const auto& [kind, id] : pairs) {
      nm::BusinessObservation o;
      o.kind = kind;
      o.external_id = id;
      observations.push_back(o);
    }
    EXPECT_EQ(ledger_sync_rows_out_of_order(observations), out_of_order) << ::testing::PrintToString(pairs);
  }
  LedgerSyncRowMap map;
  for (const char* id : {"\xc3\xa9", "z", "Z", "10"}) {
    auto row = ledger_sync_typed_row(stored_row(id));
    map[{row.kind, row.external_id}] = row;
  }
  std::vector<std::string> ids;
  for (const auto& row : ledger_sync_rows_prepare(map)) ids.push_back(row.external_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "Z", "z", "\xc3\xa9"}));
}

TEST(LedgerSyncCompaction, AFullMemoIsEmptiedBeforeTheNextKey) {
  LedgerCompactionMemo memo;
  for (std::size_t i = 0; i < LedgerCompactionMemo::kMostKeys; ++i) memo.insert({"run-" + std::to_string(i), "x"});
  EXPECT_EQ(memo.size(), 256u);
  memo.insert({"run-1", "x"});  // already there, but the memo is full
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(memo.contains({"run-1", "x"}));
  memo.insert({"run-2", "x\ny"});
  EXPECT_EQ(memo.size(), 2u);
}

TEST(LedgerSyncCompaction, RunsInFlightComeFromTheMarketStoreOrNotAtAll) {
  TempDir dir;
  EXPECT_EQ(ledger_sync_runs_in_flight(dir.path / "market.sqlite3"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "market.sqlite3"));  // read-only: nothing created
  auto store = nm::market_store_open((dir.path / "market.sqlite3").string()).value();
  const auto scope = scope_of();
  store.bound = scope;
  auto first = nm::market_run_insert(store, scope, "active", 1'700'000'000).value();
  auto second = nm::market_run_insert(store, scope, "history", 1'700'000'000).value();
  ASSERT_TRUE(store.db.exec_batch("UPDATE market_runs SET phase='published' WHERE run_id='" + second.run_id + "'"));
  EXPECT_EQ(ledger_sync_runs_in_flight(dir.path / "market.sqlite3"), (std::set<std::string>{first.run_id}));
}

// A market store and the ledger beside it; page syncs at the store's generation.
struct SyncSite {
  TempDir dir;
  nm::MarketScope scope = scope_of();
  nm::MarketRunRecord run{scope, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "active", 1'700'000'000};
  LedgerSyncTarget target{dir.path / "market.sqlite3", 7, collection_ledger_guard(nullptr)};
  std::filesystem::path ledger_path() const { return dir.path / "legacy.sqlite3"; }

  base::Result<std::optional<legacy::LedgerOverlayReceipt>> sync(const nm::VerifiedTypedPair& page) {
    return collection_ledger_sync_run(target, scope, run, page);
  }
  std::int64_t revision() {
    auto db = base::Db::open(ledger_path().string()).value();
    return db.query_i64("SELECT coalesce(sum(revision),0) FROM ledger_overlay_scopes").value().value_or(0);
  }
  std::int64_t batches() {
    auto db = base::Db::open(ledger_path().string()).value();
    return db.query_i64("SELECT count(*) FROM ledger_overlay_batches").value().value_or(0);
  }
};

TEST(LedgerSyncPage, CancelledOrEmptyPagesOpenNoStore) {
  const auto page = page_of("p1", {stored_row("A1")});
  struct Case {
    const char* name;
    std::uint64_t connection_generation;
    bool move_run_scope;
    bool empty;
    std::optional<std::string_view> code;
  };
  const std::vector<Case> cases = {
      {"connection moved on", 8, false, false, cc::kCancelled},
      {"run of another scope", 7, true, false, cc::kCancelled},
      {"page without rows", 7, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SyncSite site;
    site.target.connection_generation = c.connection_generation;
    if (c.move_run_scope) site.run.scope.driver_hash = hex64('9');
    auto synced = site.sync(c.empty ? page_of("p1", {}) : page);
    if (c.code) {
      ASSERT_FALSE(synced) << c.name;
      EXPECT_EQ(synced.error().code, *c.code) << c.name;
    } else {
      ASSERT_TRUE(synced) << c.name << " " << synced.error().code;
      EXPECT_EQ(*synced, std::nullopt) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(site.ledger_path())) << c.name;
  }
}

TEST(LedgerSyncPage, APageIsAppliedOnceAndAChangedPageConflicts) {
  SyncSite site;
  // No market store beside the ledger: the compaction step is skipped, the sync goes on.
  const auto first = page_of("p1", {stored_row("A1"), stored_row("A2")});
  auto applied = site.sync(first);
  ASSERT_TRUE(applied) << applied.error().code;
  ASSERT_TRUE(applied->has_value());
  EXPECT_FALSE((*applied)->replayed);
  EXPECT_EQ((*applied)->batch_id, first.receipt.stable_id);
  EXPECT_EQ((*applied)->rows, 2u);
  EXPECT_EQ(site.revision(), 1);

  // Another page moves the revision on; the first page sent again is replayed from its
  // stored receipt at the new revision, leaving the ledger as it was.
  auto second = site.sync(page_of("p2", {stored_row("B1")}));
  ASSERT_TRUE(second && second->has_value()) << (second ? "" : second.error().code);
  EXPECT_EQ(site.revision(), 2);
  auto again = site.sync(first);
  ASSERT_TRUE(again && again->has_value()) << (again ? "" : again.error().code);
  EXPECT_TRUE((*again)->replayed);
  auto expected = **applied;
  expected.replayed = true;
  EXPECT_EQ(**again, expected);
  EXPECT_EQ(site.revision(), 2);
  EXPECT_EQ(site.batches(), 2);

  auto changed = site.sync(page_of("p1", {stored_row("A1"), stored_row("A2", "999")}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, cc::kLedgerConflict);
  EXPECT_EQ(site.revision(), 2);
  EXPECT_EQ(site.batches(), 2);
}

TEST(LedgerSyncPage, ARunInFlightInTheMarketStoreDoesNotStopTheSync) {
  SyncSite site;
  auto store = nm::market_store_open(site.target.market_store_path.string()).value();
  store.bound = site.scope;
  auto inserted = nm::market_run_insert(store, site.scope, "active", 1'700'000'000).value();
  site.run = inserted;
  auto applied = site.sync(page_of("p1", {stored_row("A1")}));
  ASSERT_TRUE(applied && applied->has_value()) << (applied ? "" : applied.error().code);
  EXPECT_EQ(site.revision(), 1);
}

TEST(LedgerSyncPage, ErrorsOfTheLedgerMapToFiveCodes) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"CANCELLED", cc::kCancelled},
      {"COLLECTION_CANCELLED", cc::kCancelled},
      {"AUTH_REQUIRED", cc::kCancelled},
      {"SCOPE_MISMATCH", cc::kStale},
      {"INVALID_SCOPE", cc::kStale},
      {"LIMIT_EXCEEDED", cc::kLedgerLimit},
      {"COMMAND_CONFLICT", cc::kLedgerConflict},
      {"REVISION_CONFLICT", cc::kLedgerConflict},
      {"STORAGE_ERROR", cc::kLedgerUncertain},
      {"OUTBOX_CORRUPT", cc::kLedgerUncertain},
      {"TARGET_NOT_STONELEAF", cc::kLedgerUncertain},
      {"INVALID_DATA", cc::kLedgerUncertain},
  };
  for (const auto& [ledger, collection] : cases) EXPECT_EQ(collection_ledger_error(ledger), collection) << ledger;
}

}  // namespace
}  // namespace nivra::app
