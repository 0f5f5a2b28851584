#include "nivra-legacy/initial_inventory_store.hpp"

#include <gtest/gtest.h>

#include "initial_inventory_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::initial_scope;
using testing::InitialStore;

TEST(InitialInventoryStore, TargetCheckRefusesForeignStores) {
  struct Case {
    const char* name;
    int version;
    const char* sql;  // run on a fixture of `version`
    bool accepted;
  };
  const Case cases[] = {
      {"version 4", 4, "", true},
      {"version 5", 5, "", true},
      {"version 6", 6, "", true},
      {"version 3", 3, "", false},
      {"version 7", 6, "PRAGMA user_version=7;", false},
      {"another application id", 6, "PRAGMA application_id=1;", false},
      {"no stored history", 6, "DROP TABLE legacy_stored_history;", false},
      {"five of six tables", 6, "DROP TABLE initial_inventory_registrations;", false},
      {"protocol row missing", 6, "DELETE FROM initial_inventory_protocol;", false},
      {"restore tables at version 4", 4, "CREATE TABLE ledger_restore_intents(x);", false},
      {"definition differs in case and spaces only", 6,
       "DROP TABLE initial_inventory_registrations; create table initial_inventory_registrations ( SCOPE_KEY text NOT "
       "NULL,command_id TEXT NOT NULL,session_id TEXT NOT NULL,request_digest TEXT NOT NULL,request_body TEXT NOT "
       "NULL,creation_body TEXT NOT NULL,creation_digest TEXT NOT NULL,result TEXT NOT NULL,result_digest TEXT NOT "
       "NULL,PRIMARY KEY(scope_key,command_id),FOREIGN KEY(scope_key,session_id) REFERENCES "
       "initial_inventory_sessions(scope_key,session_id));",
       true},
      {"an extra column", 6,
       "ALTER TABLE initial_inventory_records ADD COLUMN extra TEXT;", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("legacy.sqlite3");
    testing::make_fixture(path, c.version);
    auto db = testing::raw_open(path);
    testing::raw_exec(db, c.sql);
    auto checked = initial_inventory_target_check(db);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) EXPECT_EQ(checked.error().code, kTargetNotStoneleaf) << c.name;
  }
}

TEST(InitialInventoryStore, RevisionBumpStartsAtZeroAndRefusesBadRevisions) {
  InitialStore s;
  auto tx = ledger_tx_begin(s.store).value();
  EXPECT_EQ(overlay_scope_revision_bump(s.store, initial_scope()).value(), 1);
  EXPECT_EQ(overlay_scope_revision_bump(s.store, initial_scope()).value(), 2);
  const std::string key = ledger_scope_key(initial_scope()).value();
  ledger_exec(s.store.db(), "UPDATE ledger_overlay_scopes SET revision=-1 WHERE scope_key=?", {key}).value();
  EXPECT_EQ(overlay_scope_revision_bump(s.store, initial_scope()).error().code, kReconciliationFailed);
  ledger_exec(s.store.db(), "UPDATE ledger_overlay_scopes SET revision=9223372036854775807 WHERE scope_key=?", {key})
      .value();
  EXPECT_EQ(overlay_scope_revision_bump(s.store, initial_scope()).error().code, kLimitExceeded);
}

TEST(InitialInventoryStore, MarketStatesMarkClosedAndStagelessTrades) {
  InitialStore s;
  auto open = testing::open_trade("inventory", "i1", "in_stock");
  auto stageless = testing::open_trade("inventory", "i2", "sold");
  auto cancelled = testing::open_trade("selling", "s1", "bid");
  cancelled.cancel_reason = "buyer";
  for (const auto& state : {open, stageless, cancelled}) s.put_market_state(state);
  auto view = initial_inventory_view_read(s.store, initial_scope()).value().value();
  view.snapshot.external_refs.push_back({"inventory", "i1", "u1"});
  auto entries = initial_inventory_market_states(s.store, view).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mark, 0);
  EXPECT_EQ(entries[0].state.unit_id, "u1");  // filled from the reference
  EXPECT_EQ(entries[1].mark, 1);
  EXPECT_EQ(entries[2].mark, 2);
}

}  // namespace
}  // namespace nivra::legacy
