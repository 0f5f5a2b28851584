// The commands over collected marketplace data through the command road: the held
// stock and the sales overview of the bound scope, with and without a ledger file, and
// the sale sync reading its observations from the ledger.
#include "ledger/legacy_collected.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "connection/connection_binding.hpp"
#include "inventory/sale_sync_command.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "support/inventory_fixture.hpp"

using namespace nivra::app;
namespace fs = std::filesystem;
namespace lg = nivra::legacy;

namespace {

struct CollectedRoad : nivra::app::testing::InventoryFixture {
  fs::path ledger_file = dir.path() / "legacy.sqlite3";

  CollectedRoad() : InventoryFixture(/*selfcheck_run=*/false) {
    sign_in();
    road.states.put(StateSlot::ledger, std::make_shared<LedgerState>(LedgerState{ledger_file, ledger_sale_reader()}));
  }

  lg::LegacyScope bound_scope() {
    auto binding = connection_admission_check(connection, std::string_view("lab-main")).value();
    auto scope = connection_binding_check_workspace(binding, "lab-main").value();
    return {scope.workspace, scope.owner_hash, scope.account_hash};
  }

  // A ledger whose bound scope has a migrated base at `revision`, holding one sold
  // selling trade that only the base knows.
  void write_ledger(std::int64_t revision) {
    auto store = lg::legacy_store_open_create(ledger_file.string()).value();
    const auto scope = bound_scope();
    const std::string key = lg::ledger_scope_key(scope).value();
    lg::ledger_exec(store.db(), "INSERT INTO legacy_scopes VALUES(?,?,?,?,?,'fp','pending','stoneleaf-v1')",
                    {key, scope.workspace, scope.owner_hash, scope.account_hash, revision})
        .value();
    lg::MarketState state;
    state.kind = "selling";
    state.external_id = "S-1";
    state.event_type = "sale";
    lg::ledger_exec(store.db(), "INSERT INTO legacy_records VALUES(?,?,?,?)",
                    {key, "marketStates", lg::ledger_string_pair_encode("selling", "S-1"),
                     lg::ledger_encode_plain(state).value()})
        .value();
    auto snapshot = lg::legacy_snapshot_read(store, scope).value().value();
    lg::ledger_exec(store.db(), "UPDATE legacy_scopes SET data_digest=? WHERE scope_key=?",
                    {lg::legacy_snapshot_digest(snapshot).value(), key})
        .value();
  }
};

constexpr const char* kEmptyHoldings =
    R"({"workspace":"lab-main","authorityGeneration":0,"source":"collectedKream","revision":0,)"
    R"("lastObservedAt":null,"wholeSyncedAt":null,"rows":[],"counts":{"bidding":0,"inStock":0,"pending":0},)"
    R"("goneRows":[],"unconfirmedRows":[]})";

TEST(KreamHoldingsCommand, WithoutALedgerFileTheHoldingsAreEmpty) {
  CollectedRoad f;
  const auto r = f.call("kream_holdings", R"({"workspace":"lab-main"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, kEmptyHoldings);
  EXPECT_FALSE(fs::exists(f.ledger_file));
  // A repeated member keeps its last value.
  EXPECT_EQ(f.call("kream_holdings", R"({"workspace":"lab-alt","workspace":"lab-main"})").json, kEmptyHoldings);
}

TEST(KreamHoldingsCommand, ReadsTheBoundScopeOfTheLedger) {
  CollectedRoad f;
  f.write_ledger(3);
  const auto held = f.ok("kream_holdings", R"({"workspace":"lab-main"})");
  EXPECT_EQ(held["revision"], 3);
  EXPECT_EQ(held["rows"].size(), 0u);  // the base alone stands behind no held row
  std::vector<std::string> members;
  for (auto it = held.begin(); it != held.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members.size(), 10u);
}

TEST(KreamHoldingsCommand, RefusalsAndTheirCodes) {
  CollectedRoad f;
  const struct {
    const char* payload;
    const char* code;
  } cases[] = {
      {"null", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","extra":1})", "INVALID_INPUT"},
      {R"({"Workspace":"lab-main"})", "INVALID_INPUT"},
      {R"(["lab-main"])", "INVALID_INPUT"},
      {R"({"workspace":"lab-alt"})", "AUTH_REQUIRED"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.code("kream_holdings", c.payload), c.code) << c.payload;

  // A file that is no ledger store: the ledger's own reason is not shown.
  std::ofstream(f.ledger_file) << "not a ledger";
  const auto broken = nlohmann::json::parse(f.call("kream_holdings", R"({"workspace":"lab-main"})").json);
  EXPECT_EQ(broken["code"], "HOLDINGS_STORAGE");
  EXPECT_EQ(broken["message"], std::string(kHoldingsStorageMessage));

  // Four tickets out: refused at once, nothing read.
  auto admission = f.road.states.get<Admission>(StateSlot::admission);
  std::vector<AdmissionTicket> held;
  for (int i = 0; i < 4; ++i) held.push_back(admission->try_acquire(TicketKind::ordinary).value());
  const auto busy = nlohmann::json::parse(f.call("kream_holdings", R"({"workspace":"lab-main"})").json);
  EXPECT_EQ(busy["code"], "WORK_BUSY");
  EXPECT_EQ(busy["message"], std::string(kWorkBusyMessage));
}

TEST(KreamHoldingsCommand, CallersOutsideTheBindingAreRefused) {
  CollectedRoad f;
  auto ledger = f.road.states.get<LedgerState>(StateSlot::ledger);
  Admission admission;
  const std::string payload = R"({"workspace":"lab-main"})";
  EXPECT_EQ(kream_holdings(std::nullopt, *ledger, f.connection, admission, payload).error().code, "AUTH_REQUIRED");
  auto binding = connection_admission_check(f.connection, std::string_view("lab-main")).value();
  auto other = connection_state_new("other", "other.sqlite3", false);
  EXPECT_EQ(kream_holdings(binding, *ledger, other, admission, payload).error().code, "AUTH_REQUIRED");
  EXPECT_EQ(sales_overview(binding, *ledger, other, admission, payload).error().code, "AUTH_REQUIRED");
  // An unknown workspace is refused by the body's own check (the road's gate already
  // refuses a workspace that is not the bound one).
  EXPECT_EQ(kream_holdings(binding, *ledger, f.connection, admission, R"({"workspace":"lab-x"})").error().code,
            "INVALID_WORKSPACE");
  EXPECT_EQ(sales_overview(binding, *ledger, f.connection, admission, R"({"workspace":"lab-x"})").error().code,
            "INVALID_WORKSPACE");
  // A binding that lapsed is refused before the payload is read.
  binding.stop_flag->store(true);
  EXPECT_EQ(kream_holdings(binding, *ledger, f.connection, admission, "null").error().code, "AUTH_REQUIRED");
}

TEST(SalesOverviewCommand, RequestBounds) {
  CollectedRoad f;
  const struct {
    const char* payload;
    const char* code;
  } cases[] = {
      {R"({"workspace":"lab-main"})", ""},
      {R"({"workspace":"lab-main","limit":100})", ""},
      {R"({"workspace":"lab-main","limit":0})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","limit":101})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","offset":25})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","offset":100000,"expectedRevision":0})", ""},
      {R"({"workspace":"lab-main","offset":100001,"expectedRevision":0})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","expectedRevision":-1})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","expectedRevision":null})", ""},
      {R"({"workspace":"lab-main","offset":-1})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","offset":2.0})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","limit":null})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","expectedRevision":5})", "REVISION_CONFLICT"},
      {R"({"workspace":"lab-alt"})", "AUTH_REQUIRED"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.code("sales_overview", c.payload), c.code) << c.payload;
}

TEST(SalesOverviewCommand, TheEmptyPageWithoutALedgerFile) {
  CollectedRoad f;
  const auto r = f.call("sales_overview", R"({"workspace":"lab-main","limit":10,"expectedRevision":0})");
  ASSERT_TRUE(r.ok) << r.json;
  const auto page = nlohmann::ordered_json::parse(r.json);
  std::vector<std::string> members;
  for (auto it = page.begin(); it != page.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"workspace", "authorityGeneration", "source", "revision",
                                               "lastObservedAt", "rows", "page", "totals", "ledgerComplete",
                                               "ledgerReady", "collection", "collectionStateConsistent"}));
  EXPECT_EQ(page["page"].dump(), R"({"offset":0,"limit":10,"total":0})");
  EXPECT_EQ(page["totals"]["total"]["salePrice"].dump(), R"({"known":"0","knownCount":0,"unknown":0})");
  EXPECT_EQ(page["totals"]["months"].dump(), "{}");
  EXPECT_EQ(page["source"], "collectedKream");
  EXPECT_EQ(page["ledgerComplete"], false);
  EXPECT_EQ(page["ledgerReady"], false);
  EXPECT_EQ(page["collection"]["phase"], "idle");
  EXPECT_EQ(page["collectionStateConsistent"], true);
}

TEST(SalesOverviewCommand, PagesAreCutFromTheRevisionTheCallerSaw) {
  CollectedRoad f;
  f.write_ledger(3);
  const auto first = f.ok("sales_overview", R"({"workspace":"lab-main"})");
  EXPECT_EQ(first["revision"], 3);
  EXPECT_EQ(f.code("sales_overview", R"({"workspace":"lab-main","offset":25,"expectedRevision":3})"), "");
  EXPECT_EQ(f.code("sales_overview", R"({"workspace":"lab-main","offset":25,"expectedRevision":2})"),
            "REVISION_CONFLICT");
}

TEST(SaleSyncFromTheLedger, ObservationsComeFromTheLedgerFile) {
  CollectedRoad f;
  // A store with no data for the scope observes nothing; a file that is no ledger is refused.
  (void)lg::legacy_store_open_create(f.ledger_file.string()).value();
  const auto synced = f.call("inventory_sale_sync", R"({"workspace":"lab-main","mode":"auto"})");
  ASSERT_TRUE(synced.ok) << synced.json;
  fs::remove(f.ledger_file);
  std::ofstream(f.ledger_file) << "not a ledger";
  EXPECT_EQ(f.code("inventory_sale_sync", R"({"workspace":"lab-main","mode":"auto"})"), "HOLDINGS_STORAGE");
}

}  // namespace
