#include "nivra-legacy/whole_listing_apply.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "overlay_fixture.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

using testing::batch_of;
using testing::code_of;
using testing::count;
using testing::stock_row;

LedgerNativeScope native_scope() {
  const auto scope = testing::test_scope();
  return {scope.workspace, scope.owner_hash, testing::hex_id("member"), scope.account_hash,
          testing::hex_id("driver"), testing::hex_id("credential"), 1};
}

// A run of two page batches (trade A-1 seen on both, at 5 then 7) applied to the scope,
// and the whole-listing request that describes it.
struct CollectedRun {
  testing::OverlayStore s;
  std::vector<LedgerOverlayBatch> batches;
  LedgerWholeRequest request;

  CollectedRun() {
    const auto binding = overlay_native_binding_digest(native_scope()).value();
    batches.push_back(batch_of("p1", {stock_row("A-1", 5), stock_row("A-2", 5)}, 0));
    batches.push_back(batch_of("p2", {stock_row("A-1", 7), stock_row("A-3", 7)}, 1));
    for (auto& batch : batches) {
      batch.native_binding_digest = binding;
      EXPECT_TRUE(overlay_batch_apply(s.store, batch));
    }
    request.scope = testing::test_scope();
    request.receipt_id = testing::hex_id("receipt");
    request.run_id = "run-1";
    request.native_scope = native_scope();
    request.native_binding_digest = binding;
    request.expected_overlay_revision = 2;
    for (const auto& batch : batches) {
      request.pages.push_back({batch.batch_id, overlay_batch_request_digest(batch).value()});
      request.rows.insert(request.rows.end(), batch.rows.begin(), batch.rows.end());
    }
    request.rows = overlay_whole_rows_merge(request.rows).value();
    request.rows_digest = overlay_rows_digest(request.rows).value();
  }
};

TEST(WholeListingApply, AppliesOnceAndAnswersRepeatsFromTheStore) {
  CollectedRun run;
  auto receipt = overlay_whole_receipt_apply(run.s.store, run.request);
  ASSERT_TRUE(receipt) << receipt.error().code;
  EXPECT_EQ(receipt->overlay_revision, 3);
  EXPECT_EQ(receipt->effective_revision, 3);
  EXPECT_EQ(receipt->applied_count, 3u);
  EXPECT_FALSE(receipt->replayed);
  EXPECT_EQ(receipt->data_digest,
            overlay_revisions_read(run.s.store, testing::test_scope()).value().view->unit_set_digest);

  const auto stored_records = count(run.s.db(), "SELECT count(*) FROM ledger_overlay_records");
  auto repeated = *receipt;
  repeated.replayed = true;
  EXPECT_EQ(overlay_whole_receipt_apply(run.s.store, run.request).value(), repeated);
  auto other_expectation = run.request;
  other_expectation.expected_overlay_revision = 1;
  EXPECT_EQ(overlay_whole_receipt_replay(run.s.store, other_expectation).value(), repeated);
  EXPECT_EQ(overlay_whole_receipt_lookup(run.s.store, run.request.scope, receipt->receipt_id, receipt->request_digest)
                .value(),
            *receipt);
  EXPECT_EQ(count(run.s.db(), "SELECT revision FROM ledger_overlay_scopes"), 3);
  EXPECT_EQ(count(run.s.db(), "SELECT count(*) FROM ledger_overlay_records"), stored_records);

  // The same id with other content, and a repeat once the scope moved on.
  EXPECT_EQ(code_of(overlay_whole_receipt_apply(run.s.store, other_expectation)), "COMMAND_CONFLICT");
  auto other_run = run.request;
  other_run.run_id = "run-2";
  EXPECT_EQ(code_of(overlay_whole_receipt_replay(run.s.store, other_run)), "COMMAND_CONFLICT");
  EXPECT_EQ(code_of(overlay_whole_receipt_lookup(run.s.store, run.request.scope, receipt->receipt_id, "ABC")),
            "INVALID_DATA");
  ASSERT_TRUE(overlay_batch_apply(run.s.store, batch_of("later", {stock_row("Z-1")}, 3)));
  EXPECT_EQ(code_of(overlay_whole_receipt_apply(run.s.store, run.request)), "REVISION_CONFLICT");
  EXPECT_EQ(code_of(overlay_whole_receipt_replay(run.s.store, run.request)), "REVISION_CONFLICT");
}

TEST(WholeListingApply, RunReconciliation) {
  struct Case {
    std::string name;
    std::function<void(CollectedRun&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"as collected", [](CollectedRun&) {}, "ok"},
      {"a batch of another run is skipped",
       [](CollectedRun& r) {
         auto other = batch_of("other", {stock_row("X-1")}, 2);
         other.run_id = "run-9";
         ASSERT_TRUE(overlay_batch_apply(r.s.store, other));
         r.request.expected_overlay_revision = 3;
       },
       "ok"},
      {"a page left out",
       [](CollectedRun& r) {
         r.request.pages.pop_back();
       },
       "COMMAND_CONFLICT"},
      {"a page under another digest", [](CollectedRun& r) { r.request.pages[0].request_digest = testing::hex_id("x"); },
       "COMMAND_CONFLICT"},
      {"the older row of a trade",
       [](CollectedRun& r) {
         r.request.rows[0] = stock_row("A-1", 5);
         r.request.rows_digest = overlay_rows_digest(r.request.rows).value();
       },
       "COMMAND_CONFLICT"},
      {"evidence never written",
       [](CollectedRun& r) { testing::raw_exec(r.s.db(), "DELETE FROM ledger_overlay_records WHERE kind='tradeEvidence'"); },
       "RECONCILIATION_FAILED"},
      {"observation of another status",
       [](CollectedRun& r) {
         auto rows = r.s.db().query_rows(
             "SELECT record_key,body FROM ledger_overlay_records WHERE kind='observations'", {},
             [](const base::Stmt& st) -> base::Result<std::pair<std::string, std::string>> {
               return std::pair{st.text(0).value(), st.text(1).value()};
             });
         for (const auto& [key, body] : rows.value()) {
           auto observation = ledger_decode<Observation>(body).value();
           observation.event_type = "sale";
           const auto changed = ledger_encode_plain(observation).value();
           ledger_exec(r.s.db(), "UPDATE ledger_overlay_records SET body=?,body_digest=? WHERE record_key=? AND kind=?",
                       {changed, ledger_digest_hex(changed), key, "observations"})
               .value();
         }
       },
       "RECONCILIATION_FAILED"},
      {"stale expected revision", [](CollectedRun& r) { r.request.expected_overlay_revision = 1; }, "REVISION_CONFLICT"},
      {"base digest expected without base",
       [](CollectedRun& r) { r.request.expected_base_digest = testing::hex_id("base"); }, "REVISION_CONFLICT"},
  };
  for (const auto& c : cases) {
    CollectedRun run;
    c.change(run);
    const auto revision = count(run.s.db(), "SELECT revision FROM ledger_overlay_scopes");
    const auto evidence = count(run.s.db(), "SELECT count(*) FROM ledger_overlay_records");
    EXPECT_EQ(code_of(overlay_whole_receipt_apply(run.s.store, run.request)), c.code) << c.name;
    if (c.code != "ok") {
      EXPECT_EQ(count(run.s.db(), "SELECT revision FROM ledger_overlay_scopes"), revision) << c.name;
      EXPECT_EQ(count(run.s.db(), "SELECT count(*) FROM ledger_overlay_records"), evidence) << c.name;
      EXPECT_EQ(count(run.s.db(), "SELECT count(*) FROM ledger_overlay_whole_receipts"), 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace nivra::legacy
