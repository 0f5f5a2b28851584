#include "nivra-legacy/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/stored_history.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::raw_exec;
using testing::TempDir;

const std::string kH(64, 'a');
const LegacyScope kScope{"lab-main", kH, std::string(64, 'b')};

Sale sale(std::string kind, std::string id, std::optional<std::int64_t> price = 1000) {
  return Sale{std::move(kind), std::move(id), "u1", "settled", price, "2024-01-01", 900, "2024-01-02", 100, false};
}

MarketState state(std::string kind, std::string id) {
  MarketState s;
  s.kind = std::move(kind);
  s.external_id = std::move(id);
  return s;
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = legacy_store_open_create(dir_.file("legacy.sqlite3"));
    ASSERT_TRUE(opened);
    store_.emplace(std::move(*opened));
    key_ = *ledger_scope_key(kScope);
  }
  base::Db& db() { return store_->db(); }
  void add_scope(std::int64_t revision = 1) {
    ASSERT_TRUE(db().exec("INSERT INTO legacy_scopes VALUES(?,?,?,?,?,'f','d','schema-1')",
                          {key_, kScope.workspace, kScope.owner_hash, kScope.account_hash, revision}));
  }
  template <class T>
  void add(std::string_view table, std::string_view kind, std::string_view record_key, const T& record) {
    const auto body = *ledger_encode_plain(record);
    if (table == "legacy_records")
      ASSERT_TRUE(db().exec("INSERT INTO legacy_records VALUES(?,?,?,?)", {key_, kind, record_key, body}));
    else
      ASSERT_TRUE(db().exec("INSERT INTO " + std::string(table) + " VALUES(?,?,?,?,?)",
                            {key_, kind, record_key, body, ledger_digest_hex(body)}));
  }
  void add_overlay_scope(std::int64_t revision) {
    ASSERT_TRUE(db().exec("INSERT INTO ledger_overlay_scopes VALUES(?,?,?,?,?)",
                          {key_, kScope.workspace, kScope.owner_hash, kScope.account_hash, revision}));
    ASSERT_TRUE(db().exec("INSERT INTO initial_inventory_scopes VALUES(?,?,?,?)",
                          {key_, kScope.workspace, kScope.owner_hash, kScope.account_hash}));
  }
  static LedgerResult<std::set<TradeKey>> none(LegacyStore&, const LegacyScope&) { return std::set<TradeKey>{}; }

  TempDir dir_;
  std::optional<LegacyStore> store_;
  std::string key_;
};

TEST_F(Snapshot, ReadsBackInKindAndRowOrder) {
  EXPECT_EQ(legacy_snapshot_read(*store_, kScope).value(), std::nullopt);
  add_scope();
  add("legacy_records", "sales", "1", sale("selling", "A"));
  add("legacy_records", "sales", "2", sale("inventory", "B"));
  for (auto [key, row] : {std::pair{"a", 10}, {"b", 9}, {"c", -1}})
    add("legacy_records", "importRows", key, ImportRow{"f", "s", row, {}});
  add("legacy_records", "marketStates", "1", state("selling", "Z"));
  add("legacy_records", "marketStates", "2", state("selling", "Y"));
  auto snapshot = legacy_snapshot_read(*store_, kScope);
  ASSERT_TRUE(snapshot && *snapshot) << (snapshot ? "" : snapshot.error().code);
  EXPECT_EQ((*snapshot)->schema, "schema-1");
  ASSERT_EQ((*snapshot)->sales.size(), 2u);
  EXPECT_EQ((*snapshot)->sales[0].kind, "inventory");
  EXPECT_EQ((*snapshot)->import_rows[0].row_number, -1);
  EXPECT_EQ((*snapshot)->import_rows[2].row_number, 10);
  EXPECT_EQ((*snapshot)->market_states[0].external_id, "Y");
  EXPECT_EQ(legacy_scope_revision(*store_, kScope).value(), 1);

  // The sales view keeps record_key order.
  auto page = legacy_sales_view(*store_, kScope, 0, 10, none);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items[0].kind, "selling");
  EXPECT_EQ(page->total, 2);

  // A row under the key whose members differ from the scope's is not found.
  raw_exec(db(), "UPDATE legacy_scopes SET workspace='lab-alt'");
  EXPECT_EQ(legacy_snapshot_read(*store_, kScope).value(), std::nullopt);
  raw_exec(db(), "UPDATE legacy_scopes SET workspace='lab-main'");

  raw_exec(db(), "UPDATE legacy_records SET body=body||' x' WHERE kind='sales' AND record_key='2'");
  EXPECT_EQ(legacy_snapshot_read(*store_, kScope).error().code, "INVALID_DATA");
  EXPECT_EQ(legacy_snapshot_read(*store_, LegacyScope{"lab main", kH, kH}).error().code, "INVALID_SCOPE");
}

// The list-by-list comparison answers as a whole read followed by ==, for a match, a
// difference in any list or in the schema, a missing scope row, and a body that does
// not decode after an earlier difference.
TEST_F(Snapshot, MatchesAnswersAsTheWholeRead) {
  LegacySnapshot expected;
  expected.scope = kScope;
  expected.schema = "schema-1";
  EXPECT_EQ(legacy_snapshot_matches(*store_, expected).value(), std::nullopt);
  add_scope();
  add("legacy_records", "sales", "1", sale("selling", "A"));
  add("legacy_records", "sales", "2", sale("inventory", "B"));
  add("legacy_records", "marketStates", "1", state("selling", "Z"));
  add("legacy_records", "importRows", "a", ImportRow{"f", "s", 3, {"u1"}});
  // A body in another member order than the writer's still reads as its record.
  ASSERT_TRUE(db().exec("INSERT INTO legacy_records VALUES(?,'restockRequests','r1',?)",
                        {key_, R"({"unitId":"u1","requestId":"r1"})"}));
  expected = **legacy_snapshot_read(*store_, kScope);
  ASSERT_EQ(expected.restock_requests.size(), 1u);

  struct Case {
    const char* name;
    std::function<void(LegacySnapshot&)> change;
    bool same;
  };
  const Case cases[] = {
      {"equal", [](LegacySnapshot&) {}, true},
      {"schema", [](LegacySnapshot& s) { s.schema = "schema-2"; }, false},
      {"a record", [](LegacySnapshot& s) { s.sales[1].sale_price = 1; }, false},
      {"a record too many", [](LegacySnapshot& s) { s.units.emplace_back(); }, false},
      {"a record too few", [](LegacySnapshot& s) { s.import_rows.clear(); }, false},
      {"order", [](LegacySnapshot& s) { std::swap(s.sales[0], s.sales[1]); }, false},
      {"a record of a reordered body", [](LegacySnapshot& s) { s.restock_requests[0].unit_id = "u2"; }, false},
  };
  for (const auto& c : cases) {
    LegacySnapshot asked = expected;
    c.change(asked);
    auto same = legacy_snapshot_matches(*store_, asked);
    ASSERT_TRUE(same && *same) << c.name;
    EXPECT_EQ(**same, c.same) << c.name;
    EXPECT_EQ(**same, legacy_snapshot_read(*store_, kScope).value().value() == asked) << c.name;
  }

  LegacySnapshot differs = expected;
  differs.sales[0].sale_price = 1;
  raw_exec(db(), "UPDATE legacy_records SET body=body||' x' WHERE kind='importRows'");
  EXPECT_EQ(legacy_snapshot_matches(*store_, differs).error().code, "INVALID_DATA");
}

TEST_F(Snapshot, SalesViewLimitsAndPages) {
  add_scope(4);
  for (int i = 0; i < 3; ++i) add("legacy_records", "sales", std::to_string(i), sale("selling", std::to_string(i)));
  for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 1001}, {100001, 1}})
    EXPECT_EQ(legacy_sales_view(*store_, kScope, offset, limit, none).error().code, "LIMIT_EXCEEDED");
  auto far = legacy_sales_view(*store_, kScope, 100000, 1000, none);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->items.empty());
  EXPECT_EQ(far->total, 3);
  EXPECT_EQ(far->revision, 4);
  auto second = legacy_sales_view(*store_, kScope, 1, 1, none);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].external_id, "1");
}

TEST_F(Snapshot, OverlaySalesReplaceOlderOnesAndUnresolvedTradesLoseAmounts) {
  add_scope(2);
  add("legacy_records", "sales", "k1", sale("selling", "old"));
  add("legacy_records", "sales", "k2", sale("selling", "migrated"));
  add("legacy_records", "sales", "k3", sale("selling", "migrated3"));
  // Initial-inventory sales count only once the scope has an overlay.
  add_overlay_scope(0);
  add("initial_inventory_records", "sales", "k2", sale("inventory", "initial"));
  add("ledger_overlay_records", "sales", "k1", sale("selling", "overlay"));
  auto plain = legacy_sales_view(*store_, kScope, 0, 10, none);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->total, 3);
  EXPECT_EQ(plain->items[0].external_id, "old");

  raw_exec(db(), "UPDATE ledger_overlay_scopes SET revision=5");
  auto unresolved = [](LegacyStore&, const LegacyScope&) -> LedgerResult<std::set<TradeKey>> {
    return std::set<TradeKey>{{"inventory", "initial"}};
  };
  auto page = legacy_sales_view(*store_, kScope, 0, 10, unresolved);
  ASSERT_TRUE(page) << page.error().code;
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].external_id, "overlay");
  EXPECT_EQ(page->items[1].external_id, "initial");
  EXPECT_EQ(page->items[2].external_id, "migrated3");
  EXPECT_EQ(page->revision, 7);
  EXPECT_FALSE(page->items[1].sale_price);
  EXPECT_FALSE(page->items[1].settled_date);
  EXPECT_TRUE(page->items[1].detail_unconfirmed);
  EXPECT_EQ(page->items[1].unit_id, "u1");
  EXPECT_TRUE(page->items[0].sale_price);

  raw_exec(db(), "UPDATE ledger_overlay_records SET body_digest=upper(body_digest)");
  EXPECT_EQ(legacy_sales_view(*store_, kScope, 0, 10, unresolved).error().code, "RECONCILIATION_FAILED");
  raw_exec(db(), "UPDATE ledger_overlay_scopes SET revision=-1");
  EXPECT_EQ(legacy_sales_view(*store_, kScope, 0, 10, unresolved).error().code, "RECONCILIATION_FAILED");
  raw_exec(db(), "UPDATE ledger_overlay_scopes SET revision=9223372036854775807");
  raw_exec(db(), "UPDATE ledger_overlay_records SET body_digest=lower(body_digest)");
  EXPECT_EQ(legacy_sales_view(*store_, kScope, 0, 10, unresolved).error().code, "LIMIT_EXCEEDED");
}

TEST_F(Snapshot, StoredHistoryIsWrittenOnceAndCheckedOnRead) {
  add_scope();
  LegacySnapshot snapshot;
  snapshot.scope = kScope;
  snapshot.market_states = {state("selling", "b"), state("selling", "a"), state("selling", "b"),
                            state("inventory", "i")};
  for (std::size_t i = 0; i < snapshot.market_states.size(); ++i)
    add("legacy_records", "marketStates", std::to_string(i), snapshot.market_states[i]);
  snapshot = **legacy_snapshot_read(*store_, kScope);
  const auto digest = *legacy_snapshot_digest(snapshot);

  EXPECT_EQ(legacy_stored_history_build({false, "f", digest, kScope}, snapshot, true, false).value(), std::nullopt);
  EXPECT_EQ(legacy_stored_history_build({true, "f", std::string(64, 'c'), kScope}, snapshot, true, false).error().code,
            "RECONCILIATION_FAILED");
  auto history = legacy_stored_history_build({true, "f", digest, kScope}, snapshot, true, false);
  ASSERT_TRUE(history && *history);
  EXPECT_EQ((*history)->covered_selling_keys, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(legacy_stored_history_write(*store_, **history));
  EXPECT_EQ(legacy_stored_history_write(*store_, **history).error().code, "STORAGE_ERROR");

  const ExpectedBase base{"f", digest};
  auto read = legacy_stored_history_read(*store_, kScope, base, &snapshot);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().code);
  EXPECT_EQ(**read, **history);
  EXPECT_EQ(legacy_stored_history_read(*store_, kScope, ExpectedBase{"g", digest}, &snapshot).error().code,
            "OUTBOX_CORRUPT");

  // A history whose inventory keys miss one the snapshot holds is refused; protocol 1
  // without inventory keys is accepted.
  auto rewrite = [&](const StoredHistory& h) {
    const auto body = *ledger_encode_plain(h);
    ASSERT_TRUE(db().exec("UPDATE legacy_stored_history SET body=?,body_digest=?", {body, ledger_digest_hex(body)}));
  };
  StoredHistory missing = **history;
  missing.covered_inventory_keys = std::vector<std::string>{};
  rewrite(missing);
  EXPECT_EQ(legacy_stored_history_read(*store_, kScope, base, &snapshot).error().code, "OUTBOX_CORRUPT");
  StoredHistory first = **history;
  first.protocol = 1;
  first.covered_inventory_keys.reset();
  rewrite(first);
  EXPECT_TRUE(legacy_stored_history_read(*store_, kScope, base, &snapshot));

  raw_exec(db(), "UPDATE legacy_stored_history SET body=replace(body,'\"fingerprint\":\"f\"','\"fingerprint\":\"g\"')");
  EXPECT_EQ(legacy_stored_history_read(*store_, kScope, std::nullopt, nullptr).error().code, "OUTBOX_CORRUPT");
}

}  // namespace
}  // namespace nivra::legacy
