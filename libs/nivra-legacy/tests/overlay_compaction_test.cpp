#include "nivra-legacy/overlay_compaction.hpp"

#include <gtest/gtest.h>

#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/whole_listing_apply.hpp"
#include "nivra-legacy/whole_listing_records.hpp"
#include "record_table.hpp"
#include "view_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::code_of;
using testing::count;
using testing::kViewT0;
using testing::observed;
using testing::test_scope;

// Another scope's 9,000,000-byte record: the store then stands at 140 per mille of its
// byte limit, above the eager threshold and below the automatic one.
void add_ballast(base::Db& db) {
  testing::raw_exec(db, "INSERT INTO legacy_scopes VALUES('ballast','lab-other','" + std::string(64, 'c') + "','" +
                            std::string(64, 'd') + "',1,'fp','pending','stoneleaf-v1')");
  testing::raw_exec(db, "INSERT INTO legacy_records VALUES('ballast','units','x',printf('%.*c',9000000,'x'))");
}

std::string compaction_scope_body(base::Db& db) {
  return db.query_one("SELECT body FROM ledger_overlay_records WHERE kind='compaction' AND record_key='scope'", {},
                      [](const base::Stmt& s) { return s.text(0); })
      .value()
      .value_or("");
}

struct Before {
  EffectiveView view;
  std::optional<std::string> synced;
};
Before capture(LegacyStore& store) {
  return {overlay_effective_view_build(store, test_scope()).value().value(),
          kream_whole_synced_at(store, test_scope()).value()};
}

TEST(OverlayCompaction, FoldsFinishedBatchesAndKeepsTheViewUnchanged) {
  testing::ViewLedger ledger;
  ledger.apply_batches();
  auto& db = ledger.s.db();
  add_ballast(db);
  const Before before = capture(ledger.s.store);

  // Below the automatic threshold nothing runs.
  auto idle = overlay_compaction_run(ledger.s.store, test_scope(), {}, CompactionMode::kAutomatic);
  ASSERT_TRUE(idle) << idle.error().code;
  EXPECT_FALSE(idle->compacted);
  EXPECT_GE(idle->pressure_before, 140u);
  EXPECT_LT(idle->pressure_before, 700u);
  EXPECT_EQ(idle->pressure_after, idle->pressure_before);
  // Batches of a run still in progress stay.
  auto active = overlay_compaction_run(ledger.s.store, test_scope(), {"run-1"}, CompactionMode::kEager);
  ASSERT_TRUE(active) << active.error().code;
  EXPECT_FALSE(active->compacted);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_batches"), 2);

  auto run = overlay_compaction_run(ledger.s.store, test_scope(), {"run-9"}, CompactionMode::kEager);
  ASSERT_TRUE(run) << run.error().code;
  EXPECT_TRUE(run->compacted);
  EXPECT_EQ(run->batches_folded, 2u);
  EXPECT_EQ(run->trades_written, 5u);
  EXPECT_EQ(run->receipts_folded, 0u);
  EXPECT_LE(run->bytes_after, run->bytes_before);
  // The load after the fold is the store's as it was committed.
  const auto committed = overlay_store_load(ledger.s.store, false, manual_overlay_layer_none()).value();
  EXPECT_EQ(run->bytes_after, committed.bytes);
  EXPECT_EQ(run->pressure_after, committed.pressure);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_batches"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_records WHERE kind='compaction'"), 6);
  auto scope = compacted_scope_read(compaction_scope_body(db)).value();
  EXPECT_EQ(scope.compactions, 1u);
  EXPECT_EQ(scope.batches, 2u);
  EXPECT_EQ(scope.pages_revision, 2);
  EXPECT_EQ(scope.pairs, 5u);

  // The view is the same in every member, its data digest and revision included.
  const Before after = capture(ledger.s.store);
  EXPECT_EQ(after.view, before.view);
  EXPECT_EQ(after.view.view.unit_set_digest, testing::ledger_vectors("effective_view.json")["unitSetDigest"]);
  EXPECT_EQ(after.view.view.revision, 5);
  EXPECT_EQ(after.synced, before.synced);

  // A later batch folds into the existing trade records.
  auto third = testing::batch_of("c", {observed("selling", "S-1", "sale", kViewT0 + 7'200)}, 2);
  third.expected_base_digest = ledger.base_digest();
  ASSERT_TRUE(overlay_batch_apply(ledger.s.store, third));
  const Before before_second = capture(ledger.s.store);
  auto second = overlay_compaction_run(ledger.s.store, test_scope(), {}, CompactionMode::kEager);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(second->batches_folded, 1u);
  EXPECT_EQ(second->trades_written, 1u);
  scope = compacted_scope_read(compaction_scope_body(db)).value();
  EXPECT_EQ(scope.compactions, 2u);
  EXPECT_EQ(scope.batches, 3u);
  EXPECT_EQ(scope.pages_revision, 3);
  EXPECT_EQ(capture(ledger.s.store).view, before_second.view);
  EXPECT_EQ(before_second.view.trade_latest.at({"selling", "S-1"}).status, "sale");
}

TEST(OverlayCompaction, AnEditedCompactionBodyFailsTheNextRead) {
  const struct {
    const char* name;
    const char* sql;
  } edits[] = {
      {"body changed, stored digest left", "UPDATE ledger_overlay_records SET body=replace(body,'\"compactions\":1',"
                                           "'\"compactions\":2') WHERE kind='compaction' AND record_key='scope'"},
      {"body and digest changed together",
       "UPDATE ledger_overlay_records SET body=replace(body,'\"pagesRevision\":2','\"pagesRevision\":3') WHERE kind='compaction' AND record_key='scope'"},
      {"a trade record's byte", "UPDATE ledger_overlay_records SET body=replace(body,'\"latestAt\":17','\"latestAt\":27') "
                                "WHERE kind='compaction' AND record_key<>'scope'"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    testing::ViewLedger ledger;
    ledger.apply_batches();
    auto& db = ledger.s.db();
    add_ballast(db);
    ASSERT_TRUE(overlay_compaction_run(ledger.s.store, test_scope(), {}, CompactionMode::kEager).value().compacted);
    const std::string body = compaction_scope_body(db);
    testing::raw_exec(db, edit.sql);
    if (std::string_view(edit.name).starts_with("body and digest")) {
      // Keep the digest column right so that only the record checks can notice.
      const std::string edited = compaction_scope_body(db);
      ASSERT_NE(edited, body);
      ledger_exec(db, "UPDATE ledger_overlay_records SET body_digest=? WHERE kind='compaction' AND record_key='scope'",
                  {ledger_digest_hex(edited)})
          .value();
    }
    EXPECT_EQ(code_of(overlay_effective_view_build(ledger.s.store, test_scope())), "RECONCILIATION_FAILED");
  }
}

// Run k of a scope without base: one page batch of trade T-k, then its whole listing.
void collect_run(LegacyStore& store, int k) {
  const auto scope = test_scope();
  const LedgerNativeScope native{scope.workspace,           scope.owner_hash,
                                 testing::hex_id("member"), scope.account_hash,
                                 testing::hex_id("driver"), testing::hex_id("credential"),
                                 1};
  const auto binding = overlay_native_binding_digest(native).value();
  auto batch = testing::batch_of("run" + std::to_string(k), {testing::stock_row("T-" + std::to_string(k), 100 * k)},
                                 2 * k - 2);
  batch.run_id = "run-" + std::to_string(k);
  batch.native_binding_digest = binding;
  ASSERT_TRUE(overlay_batch_apply(store, batch));
  LedgerWholeRequest request;
  request.scope = scope;
  request.receipt_id = testing::hex_id("receipt-" + std::to_string(k));
  request.run_id = batch.run_id;
  request.native_scope = native;
  request.native_binding_digest = binding;
  request.expected_overlay_revision = 2 * k - 1;
  request.pages.push_back({batch.batch_id, overlay_batch_request_digest(batch).value()});
  request.rows = batch.rows;
  request.rows_digest = overlay_rows_digest(request.rows).value();
  auto receipt = overlay_whole_receipt_apply(store, request);
  ASSERT_TRUE(receipt) << receipt.error().code;
}

TEST(OverlayCompaction, FoldsOlderWholeReceiptsAndKeepsTheSyncTime) {
  testing::OverlayStore s;
  for (int k = 1; k <= 3; ++k) collect_run(s.store, k);
  add_ballast(s.db());
  const Before before = capture(s.store);
  ASSERT_TRUE(before.synced);
  EXPECT_EQ(*before.synced, "1970-01-01T00:05:00+00:00");  // the newest row, observed at 300

  // The oldest receipt's run is still active: only batches fold.
  auto active = overlay_compaction_run(s.store, test_scope(), {"run-1"}, CompactionMode::kEager);
  ASSERT_TRUE(active) << active.error().code;
  EXPECT_EQ(active->receipts_folded, 0u);
  EXPECT_EQ(active->batches_folded, 2u);

  auto run = overlay_compaction_run(s.store, test_scope(), {}, CompactionMode::kEager);
  ASSERT_TRUE(run) << run.error().code;
  EXPECT_EQ(run->receipts_folded, 1u);  // the two newest stay
  EXPECT_EQ(run->batches_folded, 1u);
  EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_whole_receipts"), 2);
  const auto scope = compacted_scope_read(compaction_scope_body(s.db())).value();
  EXPECT_EQ(scope.whole_receipts, 1u);
  EXPECT_EQ(scope.whole_max_observed_at, 100);
  EXPECT_EQ(scope.compactions, 2u);
  const Before after = capture(s.store);
  EXPECT_EQ(after.synced, before.synced);
  EXPECT_EQ(after.view.view, before.view.view);
  EXPECT_EQ(after.view.latest_observed_at, before.view.latest_observed_at);
}

TEST(OverlayCompaction, MarkersAndTheNothingToCompactTest) {
  EXPECT_EQ(overlay_active_run_markers({"run-2", "r\"1"}),
            (std::vector<std::string>{R"("runId":"r\"1")", R"("runId":"run-2")"}));
  testing::ViewLedger ledger;
  ledger.apply_batches();
  const auto key = ledger_scope_key(test_scope()).value();
  const struct {
    ActiveRuns active;
    bool nothing;
  } cases[] = {{{}, false}, {{"run-1"}, true}, {{"run-0", "run-1"}, true}, {{"run-0", "run-2"}, false}};
  for (const auto& c : cases)
    EXPECT_EQ(overlay_compaction_needed(ledger.s.store, key, c.active).value(), c.nothing) << c.active.size();
}

}  // namespace
}  // namespace nivra::legacy
