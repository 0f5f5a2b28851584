#include "nivra-legacy/initial_inventory_registration.hpp"

#include <gtest/gtest.h>

#include "initial_inventory_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::initial_scope;
using testing::InitialStore;
using testing::kFileSha;
using testing::open_trade;

// An issued session with one prefilled row (trade "i1") and 500 blank rows.
struct Registered : InitialStore {
  LoadedSession session = [this] {
    put_market_state(open_trade("inventory", "i1", "received"));
    auto issued = initial_inventory_store_issue(store, input(new_id(), true), services).value();
    return initial_inventory_store_mark_issued(store, initial_scope(), issued.session_id, kFileSha, services).value();
  }();

  std::vector<EditableRow> file_rows() const {
    std::vector<EditableRow> rows;
    for (const auto& r : session.plan.rows) rows.push_back(r.template_row);
    rows[1].product_name = "Boots";
    rows[1].quantity = 3;
    rows[2].product_name = "Sandals";
    return rows;
  }
  const std::string& row_id(std::size_t i) const { return session.plan.rows[i].template_row.row_id; }

  // A request against the scope as it stands now.
  StoredRequest request(std::vector<std::string> selected) {
    auto view = initial_inventory_view_read(store, initial_scope()).value().value();
    return StoredRequest{initial_scope(),      new_id(),    session.session_id, view.live_revision,
                         view.ledger_digest, std::string(64, 'f'), file_rows(), std::move(selected),
                         "2026-01-06T10:00:00Z"};
  }
};

TEST(InitialInventoryRegistration, RegistersOnceAndReplaysTheStoredReceipt) {
  Registered s;
  ASSERT_EQ(s.live_revision(), 1);
  const StoredRequest request = s.request({s.row_id(1), s.row_id(0)});
  auto receipt = initial_inventory_store_register(s.store, request, s.services);
  ASSERT_TRUE(receipt) << receipt.error().code;
  EXPECT_FALSE(receipt->replayed);
  EXPECT_EQ(receipt->unit_count, 4u);
  EXPECT_EQ(receipt->live_revision, 2);
  EXPECT_EQ(s.live_revision(), 2);
  ASSERT_EQ(receipt->row_units.size(), 2u);
  EXPECT_EQ(receipt->row_units[0].unit_ids.size(), 3u);

  // The view now holds the units, the reference and the trade bound to its unit.
  auto view = initial_inventory_view_read(s.store, initial_scope()).value().value();
  EXPECT_EQ(view.snapshot.units.size(), 4u);
  ASSERT_EQ(view.snapshot.external_refs.size(), 1u);
  EXPECT_EQ(view.snapshot.external_refs[0].unit_id, receipt->row_units[1].unit_ids[0]);
  EXPECT_EQ(view.snapshot.market_states[0].unit_id, receipt->row_units[1].unit_ids[0]);
  EXPECT_EQ(view.ledger_digest, receipt->ledger_digest);
  bool first_row_at_2 = false;
  for (const auto& row : view.snapshot.import_rows) first_row_at_2 |= row.row_number == 2 && row.unit_ids.size() == 1;
  EXPECT_TRUE(first_row_at_2);

  // The same request again: the stored receipt, marked replayed, and nothing written.
  auto again = initial_inventory_store_register(s.store, request, s.services);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_TRUE(again->replayed);
  again->replayed = false;
  EXPECT_EQ(*again, *receipt);
  EXPECT_EQ(s.live_revision(), 2);

  // The same command id with one more row: refused.
  StoredRequest more = request;
  more.selected_uuids.push_back(s.row_id(2));
  EXPECT_EQ(initial_inventory_store_register(s.store, more, s.services).error().code, kCommandConflict);

  EXPECT_EQ(initial_inventory_receipt_tx(s.store, initial_scope(), request.command_id, s.services).value(), *receipt);
  EXPECT_EQ(initial_inventory_registrations_tx(s.store, initial_scope(), s.services).value(),
            std::vector<StoredReceipt>{*receipt});
  auto rows = initial_inventory_registered_rows_tx(s.store, initial_scope(), s.session.session_id, s.services).value();
  EXPECT_EQ(rows.size(), 2u);
}

TEST(InitialInventoryRegistration, RefusesStaleRevisionsRegisteredRowsAndBadRequests) {
  Registered s;
  const StoredRequest first = s.request({s.row_id(1)});
  StoredRequest stale = s.request({s.row_id(2)});  // prepared before the first registers
  ASSERT_TRUE(initial_inventory_store_register(s.store, first, s.services));
  auto refused = initial_inventory_store_register(s.store, stale, s.services);
  EXPECT_EQ(refused.error().code, kRevisionConflict);
  EXPECT_EQ(s.live_revision(), 2);

  EXPECT_EQ(initial_inventory_store_register(s.store, s.request({s.row_id(1), s.row_id(2)}), s.services).error().code,
            kDuplicateRow);
  EXPECT_TRUE(initial_inventory_store_register(s.store, s.request({s.row_id(2)}), s.services));
  EXPECT_EQ(s.live_revision(), 3);

  struct Case {
    const char* name;
    void (*edit)(StoredRequest&);
    std::string_view code;
  };
  const Case cases[] = {
      {"upper-case command id", [](StoredRequest& r) { r.command_id[0] = 'A'; r.command_id[1] = 'B'; },
       kInvalidInitialRows},
      {"nothing selected", [](StoredRequest& r) { r.selected_uuids.clear(); }, kInvalidInitialRows},
      {"41-byte time", [](StoredRequest& r) { r.created_at = "2026-01-06T10:00:00.0000000000000000000000Z"; },
       kInvalidInitialRows},
      {"negative revision", [](StoredRequest& r) { r.expected_live_revision = -1; }, kInvalidInitialRows},
      {"unknown session", [](StoredRequest& r) { r.session_id = "0f0e0d0c-0b0a-4908-8706-050403020100"; },
       kInvalidIssuePlan},
  };
  for (const auto& c : cases) {
    StoredRequest request = s.request({s.row_id(3)});
    request.file_rows[3].product_name = "Clogs";
    c.edit(request);
    auto result = initial_inventory_store_register(s.store, request, s.services);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
  EXPECT_EQ(s.live_revision(), 3);
}

TEST(InitialInventoryRegistration, The257thRegistrationFailsWhileARepeatStillReplays) {
  Registered s;
  const StoredRequest request = s.request({s.row_id(1)});
  ASSERT_TRUE(initial_inventory_store_register(s.store, request, s.services));
  // 255 more registrations in another scope; this scope never reads them.
  const LegacyScope other = initial_scope('c');
  const std::string key = ledger_scope_key(other).value();
  const std::string session = s.new_id();
  ledger_exec(s.store.db(), "INSERT INTO initial_inventory_scopes VALUES(?,?,?,?)",
              {key, other.workspace, other.owner_hash, other.account_hash})
      .value();
  ledger_exec(s.store.db(), "INSERT INTO initial_inventory_sessions VALUES(?,?,?,'d','{}','{}','d')",
              {key, session, s.new_id()})
      .value();
  for (int i = 0; i < 255; ++i)
    ledger_exec(s.store.db(), "INSERT INTO initial_inventory_registrations VALUES(?,?,?,'d','{}','{}','d','{}','d')",
                {key, s.new_id(), session})
        .value();
  EXPECT_EQ(initial_inventory_store_register(s.store, s.request({s.row_id(2)}), s.services).error().code,
            kLimitExceeded);
  auto again = initial_inventory_store_register(s.store, request, s.services);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_TRUE(again->replayed);
}

TEST(InitialInventoryRegistration, ProofRefusesChangedRecords) {
  struct Damage {
    const char* name;
    const char* sql;
  };
  const Damage damage[] = {
      {"a unit record deleted", "DELETE FROM initial_inventory_records WHERE kind='units' AND rowid=(SELECT "
                                "min(rowid) FROM initial_inventory_records WHERE kind='units')"},
      {"the request record deleted", "DELETE FROM initial_inventory_records WHERE kind='requests'"},
      {"receipt edited", "UPDATE initial_inventory_registrations SET result=replace(result,'\"replayed\":false',"
                         "'\"replayed\":true')"},
  };
  for (const auto& d : damage) {
    Registered s;
    const StoredRequest request = s.request({s.row_id(1), s.row_id(0)});
    ASSERT_TRUE(initial_inventory_store_register(s.store, request, s.services)) << d.name;
    testing::raw_exec(s.store.db(), d.sql);
    auto read = initial_inventory_receipt_tx(s.store, initial_scope(), request.command_id, s.services);
    ASSERT_FALSE(read) << d.name;
    EXPECT_EQ(read.error().code, kOutboxCorrupt) << d.name;
  }
}

TEST(InitialInventoryRegistration, BlankRowUnitsGetOrigins) {
  Registered s;
  const StoredRequest request = s.request({s.row_id(1), s.row_id(0)});
  auto receipt = initial_inventory_store_register(s.store, request, s.services).value();
  auto loaded = initial_inventory_registrations_read(s.store.db(), initial_scope(), request.command_id).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->origins.size(), 3u);  // the blank row's three units, not the prefilled row's
  for (const auto& id : receipt.row_units[0].unit_ids) {
    ASSERT_TRUE(loaded->origins.contains(id));
    EXPECT_EQ(loaded->origins.at(id).row_id, s.row_id(1));
  }
}

}  // namespace
}  // namespace nivra::legacy
