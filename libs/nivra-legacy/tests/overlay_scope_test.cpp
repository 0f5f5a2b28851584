#include "nivra-legacy/overlay_scope.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "overlay_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::raw_exec;

std::string key_of() { return ledger_scope_key(testing::test_scope()).value(); }

void put_overlay_scope(base::Db& db, std::int64_t revision = 0) {
  const auto s = testing::test_scope();
  raw_exec(db, "INSERT INTO ledger_overlay_scopes VALUES('" + key_of() + "','" + s.workspace + "','" + s.owner_hash +
                   "','" + s.account_hash + "'," + std::to_string(revision) + ")");
}

void put_record(base::Db& db, std::string_view kind, std::string_view key, const std::string& body,
                std::optional<std::string> digest = std::nullopt) {
  ledger_exec(db, "INSERT INTO ledger_overlay_records VALUES(?,?,?,?,?)",
              {key_of(), kind, key, body, digest.value_or(ledger_digest_hex(body))})
      .value();
}

void put_initial_ref(base::Db& db, const ExternalRef& ref) {
  const auto s = testing::test_scope();
  raw_exec(db, "INSERT OR IGNORE INTO initial_inventory_scopes VALUES('" + key_of() + "','" + s.workspace + "','" +
                   s.owner_hash + "','" + s.account_hash + "')");
  const auto body = ledger_encode_plain(ref).value();
  ledger_exec(db, "INSERT INTO initial_inventory_records VALUES(?,?,?,?,?)",
              {key_of(), "externalRefs", ledger_string_pair_encode(ref.kind, ref.external_id), body,
               ledger_digest_hex(body)})
      .value();
}

TEST(OverlayScopeRead, ScopesWithoutBaseOrOverlay) {
  testing::OverlayStore s;
  put_initial_ref(s.db(), {"selling", "A-1", "u-1"});
  auto nothing = overlay_revisions_read(s.store, testing::test_scope());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->view);
  EXPECT_EQ(nothing->initial_snapshot, overlay_snapshot_empty(testing::test_scope()));
  EXPECT_EQ(nothing->initial_snapshot.schema, "stoneleaf-live-overlay-v1");

  put_overlay_scope(s.db(), 4);
  auto overlay_only = overlay_revisions_read(s.store, testing::test_scope());
  ASSERT_TRUE(overlay_only && overlay_only->view);
  EXPECT_FALSE(overlay_only->view->base);
  EXPECT_EQ(overlay_only->view->revision, 4);
  EXPECT_EQ(overlay_only->view->snapshot.schema, "stoneleaf-live-overlay-v1");
  EXPECT_EQ(overlay_only->view->snapshot.external_refs.size(), 1u);  // the initial inventory's
  EXPECT_EQ(overlay_only->view->unit_set_digest, legacy_snapshot_digest(overlay_only->view->snapshot).value());
}

TEST(OverlayScopeRead, OverlayRecordsMergeOverTheBase) {
  testing::OverlayStore s;
  LedgerObservation row = testing::stock_row("A-1");
  auto base_state = overlay_market_state_from_row(row, std::string("u-1"), "e-base").value();
  const ExternalRef base_ref{"inventory", "A-1", "u-1"};
  testing::put_base(s.store, testing::test_scope(), 7, {testing::unit_of("u-1")}, {base_state}, {base_ref});
  put_overlay_scope(s.db(), 2);
  auto newer = base_state;
  newer.last_event_id = "e-overlay";
  put_record(s.db(), "marketStates", ledger_string_pair_encode("inventory", "A-1"), ledger_encode_plain(newer).value());
  put_record(s.db(), "tradeEvidence", "e-overlay", ledger_encode_plain(row).value());
  put_record(s.db(), "compaction", "c-1", "{\"any\":1}");
  put_initial_ref(s.db(), base_ref);  // equal to the base's: adds nothing

  auto read = overlay_revisions_read(s.store, testing::test_scope());
  ASSERT_TRUE(read) << read.error().code;
  ASSERT_TRUE(read->view && read->view->base);
  EXPECT_EQ(read->view->revision, 9);
  EXPECT_EQ(read->view->snapshot.market_states, std::vector{newer});
  EXPECT_EQ(read->initial_snapshot.market_states, std::vector{base_state});
  EXPECT_EQ(read->initial_snapshot.external_refs, std::vector{base_ref});
  EXPECT_EQ(read->trade_evidence.at("e-overlay"), row);
  ASSERT_EQ(read->compactions.size(), 1u);
  EXPECT_EQ(read->compactions[0].first, "c-1");

  // An initial-inventory reference naming another unit for the base's trade is refused.
  testing::raw_exec(s.db(), "DELETE FROM initial_inventory_records");
  put_initial_ref(s.db(), {"inventory", "A-1", "u-2"});
  EXPECT_EQ(overlay_revisions_read(s.store, testing::test_scope()).error().code, "RECONCILIATION_FAILED");
}

// The view's digest is the digest of the view's own snapshot whichever lists the base,
// the initial inventory, the overlay or the canonical sort changed; with nothing changed
// it is the base's own digest.
TEST(OverlayScopeRead, ViewDigestIsTheSnapshotDigest) {
  struct Case {
    const char* name;
    bool stored_out_of_order;  // the base's record keys list u-2 before u-1
    bool overlay_unit;         // an overlay record replaces u-1
    bool initial_ref;          // the initial inventory adds a reference
  };
  const Case cases[] = {
      {"base as stored", false, false, false},
      {"overlay unit", false, true, false},
      {"stored order is not the canonical order", true, false, false},
      {"initial reference", false, false, true},
      {"all of them", true, true, true},
  };
  for (const auto& c : cases) {
    testing::OverlayStore s;
    const auto scope = testing::test_scope();
    testing::put_base(s.store, scope, 3);
    for (const auto& [record_key, unit_id] : {std::pair{"k-1", "u-1"}, std::pair{"k-2", "u-2"}})
      ledger_exec(s.db(), "INSERT INTO legacy_records VALUES(?,?,?,?)",
                  {key_of(), "units", c.stored_out_of_order ? (record_key == std::string("k-1") ? "k-2" : "k-1")
                                                            : record_key,
                   ledger_encode_plain(testing::unit_of(unit_id)).value()})
          .value();
    const auto base_digest = legacy_snapshot_digest(legacy_snapshot_read(s.store, scope).value().value()).value();
    ledger_exec(s.db(), "UPDATE legacy_scopes SET data_digest=? WHERE scope_key=?", {base_digest, key_of()}).value();
    put_overlay_scope(s.db(), 1);
    if (c.overlay_unit) put_record(s.db(), "units", "u-1", ledger_encode_plain(testing::unit_of("u-1", "sold")).value());
    if (c.initial_ref) put_initial_ref(s.db(), {"selling", "A-1", "u-2"});

    auto read = overlay_revisions_read(s.store, scope);
    ASSERT_TRUE(read && read->view) << c.name;
    const auto& view = *read->view;
    ASSERT_EQ(view.snapshot.units.size(), 2u) << c.name;
    EXPECT_EQ(view.snapshot.units[0].unit_id, "u-1") << c.name;
    EXPECT_EQ(view.snapshot.units[0].status, c.overlay_unit ? "sold" : "available") << c.name;
    EXPECT_EQ(view.unit_set_digest, legacy_snapshot_digest(view.snapshot).value()) << c.name;
    if (!c.stored_out_of_order && !c.overlay_unit && !c.initial_ref) EXPECT_EQ(view.unit_set_digest, base_digest);
    if (c.stored_out_of_order || c.overlay_unit || c.initial_ref) EXPECT_NE(view.unit_set_digest, base_digest) << c.name;
  }
}

TEST(OverlayScopeRead, RefusesWhatDoesNotReconcile) {
  const auto unit = testing::unit_of("u-1");
  const auto unit_body = ledger_encode_plain(unit).value();
  struct Case {
    std::string name;
    std::function<void(testing::OverlayStore&)> setup;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"base revision 0", [](auto& s) { testing::put_base(s.store, testing::test_scope(), 0); }, "RECONCILIATION_FAILED"},
      {"base digest differs",
       [](auto& s) {
         testing::put_base(s.store, testing::test_scope(), 1);
         raw_exec(s.db(), "UPDATE legacy_scopes SET data_digest='" + std::string(64, '0') + "'");
       },
       "RECONCILIATION_FAILED"},
      {"negative overlay revision", [](auto& s) { put_overlay_scope(s.db(), -1); }, "RECONCILIATION_FAILED"},
      {"unit under another key", [&](auto& s) { put_overlay_scope(s.db()); put_record(s.db(), "units", "u-2", unit_body); },
       "RECONCILIATION_FAILED"},
      {"unit body not a unit", [](auto& s) { put_overlay_scope(s.db()); put_record(s.db(), "units", "u-1", "{}"); },
       "INVALID_DATA"},
      {"kind only the initial inventory adds",
       [&](auto& s) { put_overlay_scope(s.db()); put_record(s.db(), "requests", "r", "{}"); }, "RECONCILIATION_FAILED"},
      {"body digest differs",
       [&](auto& s) { put_overlay_scope(s.db()); put_record(s.db(), "units", "u-1", unit_body, std::string(64, '0')); },
       "RECONCILIATION_FAILED"},
      {"evidence that fails its check",
       [&](auto& s) {
         put_overlay_scope(s.db());
         auto row = testing::stock_row("A-1");
         row.status = "sold";
         put_record(s.db(), "tradeEvidence", "e", ledger_encode_plain(row).value());
       },
       "INVALID_DATA"},
      {"bad scope in the request", [](auto&) {}, "INVALID_SCOPE"},
  };
  for (const auto& c : cases) {
    testing::OverlayStore s;
    c.setup(s);
    auto scope = testing::test_scope();
    if (c.code == "INVALID_SCOPE") scope.owner_hash = "A";
    auto read = overlay_revisions_read(s.store, scope);
    EXPECT_EQ(read ? std::string("ok") : read.error().code, c.code) << c.name;
  }
}

TEST(OverlayScopeRead, RowLimit) {
  for (const auto& [rows, code] : {std::pair<std::int64_t, std::string>{100'000, "ok"}, {100'001, "LIMIT_EXCEEDED"}}) {
    testing::OverlayStore s;
    put_overlay_scope(s.db());
    const std::string body = "{}";
    raw_exec(s.db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                         ") INSERT INTO ledger_overlay_records SELECT '" + key_of() +
                         "','compaction',printf('%08d',i),'{}','" + ledger_digest_hex(body) + "' FROM n");
    auto read = overlay_revisions_read(s.store, testing::test_scope());
    EXPECT_EQ(read ? std::string("ok") : read.error().code, code) << rows;
  }
}

TEST(OverlayScopeRead, ScopesList) {
  testing::OverlayStore s;
  testing::put_base(s.store, testing::test_scope(), 1);
  put_overlay_scope(s.db());
  auto other = testing::test_scope();
  other.owner_hash = std::string(64, '0');
  raw_exec(s.db(), "INSERT INTO ledger_overlay_scopes VALUES('" + std::string(64, 'c') + "','" + other.workspace +
                       "','" + other.owner_hash + "','" + other.account_hash + "',0)");
  auto list = ledger_scopes_list(s.store, "lab-main");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector{other, testing::test_scope()}));
  EXPECT_EQ(ledger_scopes_list(s.store, std::string(81, 'w')).error().code, "INVALID_SCOPE");
}

TEST(OverlayScopeRead, CanonicalSortIsStableByteOrder) {
  LegacySnapshot s = overlay_snapshot_empty(testing::test_scope());
  s.units = {testing::unit_of("b"), testing::unit_of("a"), testing::unit_of("ab")};
  s.sales = {{"selling", "2", "u", "x", {}, {}, {}, {}, {}, false}, {"inventory", "9", "u", "x", {}, {}, {}, {}, {}, false},
             {"selling", "10", "u", "x", {}, {}, {}, {}, {}, false}};
  s.candidates = {{"z", "1", {}}, {"a", "1", {}}};
  overlay_snapshot_canonical_sort(s);
  EXPECT_EQ(s.units[0].unit_id, "a");
  EXPECT_EQ(s.units[1].unit_id, "ab");
  EXPECT_EQ(s.sales[0].kind, "inventory");
  EXPECT_EQ(s.sales[1].external_id, "10");
  EXPECT_EQ(s.candidates[0].kind, "z");  // kept in its order
}

}  // namespace
}  // namespace nivra::legacy
