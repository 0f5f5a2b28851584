#include "nivra-legacy/overlay_batch_apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "overlay_fixture.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

using testing::batch_of;
using testing::code_of;
using testing::count;
using testing::stock_row;

std::int64_t overlay_revision(base::Db& db) {
  return count(db, "SELECT coalesce((SELECT revision FROM ledger_overlay_scopes),0)");
}

TEST(OverlayBatchApply, AppliesOnceAndReplaysTheStoredReceipt) {
  testing::OverlayStore s;
  const auto batch = batch_of("a", {stock_row("A-1"), stock_row("A-2")});
  auto first = overlay_batch_apply(s.store, batch);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->overlay_revision, 1);
  EXPECT_EQ(first->effective_revision, 1);
  EXPECT_EQ(first->rows, 2u);
  ASSERT_EQ(first->outcomes.size(), 2u);
  EXPECT_EQ(first->outcomes[0].outcome, "review");
  EXPECT_EQ(first->outcomes[0].reason, "unit_unlinked");
  EXPECT_FALSE(first->replayed || first->complete || first->ready);
  // The returned receipt is the stored result, byte for byte.
  EXPECT_EQ(s.db().query_one("SELECT result FROM ledger_overlay_batches", {}, [](const base::Stmt& st) {
                   return st.text(0);
                 }).value().value(),
            overlay_receipt_result_text(*first).value());

  auto again = overlay_batch_apply(s.store, batch);
  ASSERT_TRUE(again) << again.error().code;
  auto replayed = overlay_batch_replay(s.store, batch);
  ASSERT_TRUE(replayed && *replayed);
  auto expected = *first;
  expected.replayed = true;
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(**replayed, expected);
  EXPECT_EQ(overlay_revision(s.db()), 1);
  EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_batches"), 1);

  // The view the next batch sees: its rows are recorded events now.
  auto next = overlay_batch_apply(s.store, batch_of("b", {stock_row("A-1"), stock_row("A-3")}, 1));
  ASSERT_TRUE(next) << next.error().code;
  EXPECT_EQ(next->overlay_revision, 2);
  EXPECT_EQ(next->outcomes[0].outcome, "duplicate");
  EXPECT_EQ(next->outcomes[1].outcome, "review");
  EXPECT_EQ(next->data_digest, overlay_revisions_read(s.store, testing::test_scope()).value().view->unit_set_digest);
}

TEST(OverlayBatchApply, ConflictsAndStaleRevisionsWriteNothing) {
  testing::OverlayStore s;
  const auto batch = batch_of("a", {stock_row("A-1")});
  ASSERT_TRUE(overlay_batch_apply(s.store, batch));
  const auto records = count(s.db(), "SELECT count(*) FROM ledger_overlay_records");

  auto other_rows = batch;
  other_rows.rows[0].size = "280";
  EXPECT_EQ(code_of(overlay_batch_apply(s.store, other_rows)), "COMMAND_CONFLICT");
  EXPECT_EQ(code_of(overlay_batch_replay(s.store, other_rows)), "COMMAND_CONFLICT");
  // Only the expected base digest may differ on a replay.
  auto other_base = batch;
  other_base.expected_base_digest = testing::hex_id("base");
  auto replayed = overlay_batch_replay(s.store, other_base);
  ASSERT_TRUE(replayed && *replayed);
  EXPECT_TRUE((*replayed)->replayed);
  EXPECT_EQ(overlay_batch_replay(s.store, batch_of("unknown", {stock_row("A-1")})).value(), std::nullopt);

  const struct {
    const char* name;
    std::int64_t revision;
    std::optional<std::string> base_digest;
  } stale[] = {{"revision already passed", 0, std::nullopt},
               {"revision not reached", 2, std::nullopt},
               {"base digest without base", 1, testing::hex_id("base")}};
  for (const auto& c : stale) {
    auto b = batch_of("stale", {stock_row("S-1")}, c.revision);
    b.expected_base_digest = c.base_digest;
    EXPECT_EQ(code_of(overlay_batch_apply(s.store, b)), "REVISION_CONFLICT") << c.name;
  }
  EXPECT_EQ(overlay_revision(s.db()), 1);
  EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_batches"), 1);
  EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_records"), records);
}

TEST(OverlayBatchApply, RevisionsAddTheBase) {
  testing::OverlayStore s;
  testing::put_base(s.store, testing::test_scope(), 7);
  const auto base_digest =
      s.db().query_one("SELECT data_digest FROM legacy_scopes", {}, [](const base::Stmt& st) { return st.text(0); });
  auto first = batch_of("a", {stock_row("A-1")});
  EXPECT_EQ(code_of(overlay_batch_apply(s.store, first)), "REVISION_CONFLICT");  // base digest expected
  first.expected_base_digest = base_digest.value().value();
  ASSERT_TRUE(overlay_batch_apply(s.store, first));
  auto second = batch_of("b", {stock_row("A-2")}, 1);
  second.expected_base_digest = first.expected_base_digest;
  ASSERT_TRUE(overlay_batch_apply(s.store, second));
  auto third = batch_of("c", {stock_row("A-3")}, 2);
  third.expected_base_digest = first.expected_base_digest;
  auto receipt = overlay_batch_apply(s.store, third);
  ASSERT_TRUE(receipt) << receipt.error().code;
  EXPECT_EQ(receipt->overlay_revision, 3);
  EXPECT_EQ(receipt->effective_revision, 10);
}

TEST(OverlayBatchApply, EditedStoredRequestIsCorruptOnEveryUse) {
  testing::OverlayStore s;
  const auto batch = batch_of("a", {stock_row("A-1")});
  ASSERT_TRUE(overlay_batch_apply(s.store, batch));
  testing::raw_exec(s.db(), "UPDATE ledger_overlay_batches SET request_body=replace(request_body,'run-1','run-2')");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(code_of(overlay_batch_replay(s.store, batch)), "OUTBOX_CORRUPT");
    EXPECT_EQ(code_of(overlay_batch_apply(s.store, batch)), "OUTBOX_CORRUPT");
  }
  auto edited = batch;
  edited.run_id = "run-2";
  EXPECT_EQ(code_of(overlay_batch_replay(s.store, edited)), "OUTBOX_CORRUPT");

  // A result that no longer matches its digest is corrupt the same way.
  testing::OverlayStore t;
  ASSERT_TRUE(overlay_batch_apply(t.store, batch));
  testing::raw_exec(t.db(), "UPDATE ledger_overlay_batches SET result=replace(result,'false','true')");
  EXPECT_EQ(code_of(overlay_batch_replay(t.store, batch)), "OUTBOX_CORRUPT");
  EXPECT_EQ(code_of(overlay_batch_apply(t.store, batch)), "OUTBOX_CORRUPT");
}

// Every stored overlay record and batch of the store, in key order.
std::string stored_overlay(base::Db& db) {
  std::string out;
  for (const char* sql : {"SELECT kind||'|'||record_key||'|'||body||'|'||body_digest FROM ledger_overlay_records "
                          "ORDER BY scope_key,kind,record_key",
                          "SELECT batch_id||'|'||request_body||'|'||result FROM ledger_overlay_batches ORDER BY batch_id",
                          "SELECT scope_key||'|'||revision FROM ledger_overlay_scopes ORDER BY scope_key"}) {
    const auto lines = db.query_rows(sql, {}, [](const base::Stmt& st) { return st.text(0); }).value();
    for (const auto& line : lines) out += line + "\n";
  }
  return out;
}

// The view a handle remembers from its own last apply gives what the full read gives:
// one store applies every batch through one handle, the other through a handle opened
// afresh for each batch; receipts, stored records and the scope read agree throughout.
TEST(OverlayBatchApply, RememberedViewMatchesTheFullRead) {
  testing::OverlayStore kept;
  testing::OverlayStore fresh;
  const auto scope = testing::test_scope();
  std::optional<std::string> base_digest;
  for (auto* s : {&kept, &fresh}) {
    testing::put_base(s->store, scope, 3, {testing::unit_of("u-1"), testing::unit_of("u-2")}, {},
                      {{"inventory", "L-1", "u-1"}, {"selling", "S-2", "u-2"}});
    base_digest =
        s->db().query_one("SELECT data_digest FROM legacy_scopes", {}, [](const base::Stmt& st) { return st.text(0); })
            .value();
  }
  auto sold = stock_row("S-2");
  sold.kind = "selling";
  sold.status = "settled";
  sold.sale_price = 150'000;
  sold.payout = 135'000;
  sold.sale_date = "2024-02-01";
  sold.settled_date = "2024-02-03";
  auto canceled = sold;
  canceled.status = "canceled";
  canceled.observed_at = 1'700'000'300;
  canceled.cancel_reason = "buyer_canceled";
  auto failed = stock_row("L-1", 1'700'000'400);
  failed.status = "inspection_failed";
  // Rows that change the units, sales and market states in place as well as add to them.
  const std::vector<std::vector<LedgerObservation>> rounds = {
      {stock_row("A-1"), stock_row("L-1")},
      {stock_row("A-1"), stock_row("A-2"), stock_row("L-1", 1'700'000'100)},
      {sold, stock_row("A-3")},
      {sold, stock_row("A-2", 1'700'000'200), stock_row("A-4")},
      {canceled, stock_row("A-0"), stock_row("Z-9")},
      {failed, stock_row("A-5")},
  };
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    auto batch = batch_of(std::to_string(i), rounds[i], static_cast<std::int64_t>(i));
    batch.expected_base_digest = base_digest;
    auto a = overlay_batch_apply(kept.store, batch);
    ASSERT_TRUE(a) << i << " " << a.error().code;
    LegacyStore reopened = legacy_store_open_create(fresh.path()).value();
    auto b = overlay_batch_apply(reopened, batch);
    ASSERT_TRUE(b) << i << " " << b.error().code;
    EXPECT_EQ(*a, *b) << i;
    EXPECT_EQ(a->data_digest, overlay_revisions_read(kept.store, scope).value().view->unit_set_digest) << i;
  }
  EXPECT_EQ(stored_overlay(kept.db()), stored_overlay(fresh.db()));
}

// A write the handle's apply did not make (another connection, or another function
// through the same handle) drops the remembered view, and the full read then finds the
// tampered record.
TEST(OverlayBatchApply, OutsideWritesDropTheRememberedView) {
  const std::string tamper = "UPDATE ledger_overlay_records SET body=replace(body,'in_stock','sold') WHERE kind='"
                             "observations'";
  for (const bool other_connection : {true, false}) {
    testing::OverlayStore s;
    ASSERT_TRUE(overlay_batch_apply(s.store, batch_of("a", {stock_row("A-1")})));
    if (other_connection) {
      auto other = base::Db::open(s.path()).value();
      testing::raw_exec(other, tamper);
    } else {
      testing::raw_exec(s.db(), tamper);
    }
    EXPECT_EQ(code_of(overlay_batch_apply(s.store, batch_of("b", {stock_row("A-2")}, 1))), "RECONCILIATION_FAILED")
        << other_connection;
    EXPECT_EQ(overlay_revision(s.db()), 1);
  }
}

// Fills another scope of the store with `n` records.
void fill_records(base::Db& db, std::int64_t n) {
  const std::string other(64, 'f');
  testing::raw_exec(db, "INSERT INTO ledger_overlay_scopes VALUES('" + other + "','w','" + other + "','" + other +
                            "',1); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                            std::to_string(n) + ") INSERT INTO ledger_overlay_records SELECT '" + other +
                            "','units',printf('%08d',i),'{}','x' FROM n;");
}

TEST(OverlayBatchApply, StoreRecordLimitRollsTheWriteBack) {
  // One unlinked row writes four records: market state, observation, evidence, review;
  // the 100,001st record is refused (the exact boundary of the totals is StoreTotals').
  for (const auto& [held, code] : {std::pair<std::int64_t, std::string>{90'000, "ok"}, {99'997, "LIMIT_EXCEEDED"}}) {
    testing::OverlayStore s;
    fill_records(s.db(), held);
    EXPECT_EQ(code_of(overlay_batch_apply(s.store, batch_of("a", {stock_row("A-1")}))), code) << held;
    const std::int64_t written = code == "ok" ? 4 : 0;
    EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_records"), held + written);
    EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_batches"), written ? 1 : 0);
    EXPECT_EQ(count(s.db(), "SELECT count(*) FROM ledger_overlay_scopes"), written ? 2 : 1);
  }
}

// Near the store's limits, the totals a handle carries from its own applies answer as
// a full count does: one handle kept for every batch and a handle opened afresh for
// each agree batch after batch while the records pass the limit. New trades add four
// records each; a trade seen again only rewrites its own records, which the kept bounds
// count as added, so they pass the limit before the store does. Both the plain and the
// verified open.
TEST(OverlayBatchApply, RememberedTotalsAnswerAsTheFullCount) {
  for (const bool verified : {false, true}) {
    testing::OverlayStore kept;
    testing::OverlayStore fresh;
    for (auto* s : {&kept, &fresh}) fill_records(s->db(), 99'975);
    auto open = [&](const std::string& path) {
      return verified ? legacy_store_open(path, nullptr).value() : legacy_store_open_create(path).value();
    };
    LegacyStore kept_store = open(kept.path());
    std::int64_t revision = 0;
    std::vector<std::string> codes;
    for (int i = 0; i < 16; ++i) {
      const auto row = i % 4 == 3 ? stock_row("A-" + std::to_string(i), 1'700'000'000)
                                  : stock_row("A-0", 1'700'000'000 + i);
      const auto batch = batch_of(std::to_string(i), {row}, revision);
      auto a = overlay_batch_apply(kept_store, batch);
      LegacyStore reopened = open(fresh.path());
      auto b = overlay_batch_apply(reopened, batch);
      ASSERT_EQ(code_of(a), code_of(b)) << verified << " " << i;
      if (a) {
        EXPECT_EQ(*a, *b) << verified << " " << i;
        ++revision;
      }
      codes.push_back(code_of(a));
    }
    EXPECT_EQ(codes.front(), "ok") << verified;
    EXPECT_NE(std::find(codes.begin(), codes.end(), "LIMIT_EXCEEDED"), codes.end()) << verified;
    EXPECT_EQ(stored_overlay(kept.db()), stored_overlay(fresh.db())) << verified;
  }
}

TEST(OverlayBatchApply, StoreTotals) {
  struct Case {
    const char* name;
    std::string sql;
    std::string code;
  };
  const std::string scope(64, 'f');
  const std::string scope_row = "INSERT INTO ledger_overlay_scopes VALUES('" + scope + "','w','" + scope + "','" +
                                scope + "',1);";
  auto rows = [&](const std::string& table, const std::string& values, std::int64_t n) {
    return scope_row + "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(n) +
           ") INSERT INTO " + table + " SELECT " + values + " FROM n;";
  };
  const std::string batch_values = "'" + scope + "',printf('%08d',i),'d','','','d'";
  const std::vector<Case> cases = {
      {"100,000 records", rows("ledger_overlay_records", "'" + scope + "','units',printf('%08d',i),'','x'", 100'000),
       "ok"},
      {"100,001 records", rows("ledger_overlay_records", "'" + scope + "','units',printf('%08d',i),'','x'", 100'001),
       "LIMIT_EXCEEDED"},
      {"100,000 batches", rows("ledger_overlay_batches", batch_values, 100'000), "ok"},
      {"100,001 batches", rows("ledger_overlay_batches", batch_values, 100'001), "LIMIT_EXCEEDED"},
      {"10,000 receipts", rows("ledger_overlay_whole_receipts", batch_values, 10'000), "ok"},
      {"10,001 receipts", rows("ledger_overlay_whole_receipts", batch_values, 10'001), "LIMIT_EXCEEDED"},
      {"64,000,000 bytes", scope_row + "INSERT INTO ledger_overlay_records VALUES('" + scope +
                               "','units','k',CAST(zeroblob(64000000) AS TEXT),'x')", "ok"},
      {"64,000,001 bytes", scope_row + "INSERT INTO ledger_overlay_records VALUES('" + scope +
                               "','units','k',CAST(zeroblob(64000001) AS TEXT),'x')", "LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    testing::OverlayStore s;
    testing::raw_exec(s.db(), c.sql);
    base::StmtCache statements(s.db());
    EXPECT_EQ(code_of(overlay_totals_check(statements)), c.code) << c.name;
  }
}

}  // namespace
}  // namespace nivra::legacy
