// inventory_sale_sync through the dispatcher for a signed-in member, with the
// ledger's observations given by a fake reader.
#include "inventory/sale_sync_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "support/inventory_fixture.hpp"

using namespace nivra::app;
using nivra::app::testing::input_json;
using nivra::app::testing::InventoryFixture;
namespace fs = std::filesystem;

namespace {

class FakeLedger final : public LedgerSaleReader {
 public:
  nivra::base::Result<std::vector<nivra::core::SaleObservation>> sale_observations(
      const fs::path& file, const CheckedBinding&, const LegacyScope& identity) override {
    ++reads;
    seen_file = file;
    seen = identity;
    if (fails) return std::unexpected(nivra::base::Error{"RECONCILIATION_FAILED", "ledger"});
    return observations;
  }
  std::vector<nivra::core::SaleObservation> observations;
  bool fails = false;
  int reads = 0;
  fs::path seen_file;
  LegacyScope seen;
};

// The Korean calendar day `days` from today.
std::string kst_day(int days) {
  const auto t = std::chrono::system_clock::now() + std::chrono::hours(9) + std::chrono::days(days);
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

struct SaleRoad : InventoryFixture {
  std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
  fs::path ledger_file = dir.path() / "legacy.sqlite3";

  SaleRoad() : InventoryFixture(/*selfcheck_run=*/false) {
    sign_in();
    road.states.put(StateSlot::ledger, std::make_shared<LedgerState>(LedgerState{ledger_file, ledger}));
  }
  std::string sync(const std::string& mode, const std::string& extra = "") {
    return call("inventory_sale_sync", R"({"workspace":"lab-main","mode":")" + mode + "\"" + extra + "}").json;
  }
};

TEST(SaleSyncCommand, WithoutALedgerFileNothingIsObservedAndTheCallSucceeds) {
  SaleRoad f;
  const auto r = f.call("inventory_sale_sync", R"({"workspace":"lab-main","mode":"auto"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"workspace":"lab-main","authorityGeneration":0,"deducted":0,"restored":0,"pending":[]})");
  EXPECT_EQ(f.ledger->reads, 0);
}

TEST(SaleSyncCommand, ObservedSalesAreProposedThenDeducted) {
  SaleRoad f;
  std::ofstream(f.ledger_file) << "ledger";
  const auto item = f.ok("inventory_create", R"({"workspace":"lab-main","commandId":"cmd-sale-0001","input":)" +
                                                 input_json("Shoe", 2) + "}");
  ASSERT_TRUE(f.call("inventory_sale_sync", R"({"workspace":"lab-main","mode":"confirm"})").ok);  // activation day
  f.ledger->observations = {{"selling:1", "sku-1", "270", "sale", kst_day(1)}};

  const auto proposed = nlohmann::json::parse(f.sync("confirm"));
  EXPECT_EQ(f.ledger->seen_file, f.ledger_file);
  EXPECT_EQ(f.ledger->seen.workspace, "lab-main");
  EXPECT_EQ(f.ledger->seen.account_hash, std::string(64, 'c'));
  ASSERT_EQ(proposed["pending"].size(), 1u);
  const auto& p = proposed["pending"][0];
  EXPECT_EQ(p["itemId"], item["id"]);
  EXPECT_EQ(p["awaitingEvidence"], false);
  EXPECT_EQ(proposed["deducted"], 0);
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 13u);

  // The answer names the proposed row; the unit goes.
  const std::string answer = R"(,"answers":[{"tradeKey":"selling:1","accept":true,"itemId":)" + p["itemId"].dump() +
                             R"(,"itemRevision":)" + p["itemRevision"].dump() + "}]";
  const auto taken = nlohmann::json::parse(f.sync("confirm", answer));
  EXPECT_EQ(taken["deducted"], 1);
  EXPECT_EQ(taken["pending"].size(), 0u);
  EXPECT_EQ(f.ok("inventory_list", R"({"workspace":"lab-main"})")["items"][0]["quantity"], 1);
}

TEST(SaleSyncCommand, ALedgerThatCannotBeReadIsHoldingsStorage) {
  SaleRoad f;
  std::ofstream(f.ledger_file) << "not a ledger";
  f.ledger->fails = true;
  const auto r = nlohmann::json::parse(f.sync("auto"));
  EXPECT_EQ(r["code"], "HOLDINGS_STORAGE");
  EXPECT_EQ(r["message"], std::string(kHoldingsStorageMessage));
  // The reader of this build refuses every file it is given.
  f.road.states.put(StateSlot::ledger,
                    std::make_shared<LedgerState>(LedgerState{f.ledger_file, ledger_sale_reader_unavailable()}));
  EXPECT_EQ(nlohmann::json::parse(f.sync("auto"))["code"], "HOLDINGS_STORAGE");
}

TEST(SaleSyncCommand, RequestsAndCallersAreChecked) {
  SaleRoad f;
  const struct {
    std::string payload;
    const char* code;
  } kCases[] = {
      {"null", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","mode":"Auto"})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","mode":""})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","mode":"auto","extra":1})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","mode":"auto","answers":[{"tradeKey":"selling:1"}]})", "INVALID_INPUT"},
      {R"(["lab-main"])", "INVALID_INPUT"},
  };
  for (const auto& c : kCases) EXPECT_EQ(f.code("inventory_sale_sync", c.payload), c.code) << c.payload;
  // The array form may leave the answers off; an accept without its row is read and skipped.
  EXPECT_EQ(f.code("inventory_sale_sync", R"(["lab-main","auto"])"), "");
  EXPECT_EQ(f.code("inventory_sale_sync",
                   R"({"workspace":"lab-main","mode":"confirm","answers":[{"tradeKey":"selling:1","accept":true}]})"),
            "");

  // One writer at a time: a held writer ticket refuses the call at once.
  {
    auto admission = f.road.states.get<Admission>(StateSlot::admission);
    auto held = admission->try_acquire(TicketKind::writer);
    ASSERT_TRUE(held);
    EXPECT_EQ(f.code("inventory_sale_sync", R"({"workspace":"lab-main","mode":"auto"})"), "WORK_BUSY");
  }
  // A binding of another connection state is refused.
  auto other = std::make_shared<ConnectionState>();
  nivra::core::CoreStore& store = *f.store;
  LedgerState ledger{f.ledger_file, f.ledger};
  auto binding = connection_admission_check(f.connection, std::string_view("lab-main"));
  ASSERT_TRUE(binding);
  Admission admission;
  EXPECT_EQ(inventory_sale_sync(*binding, store, ledger, other, admission, R"({"workspace":"lab-main","mode":"auto"})")
                .error()
                .code,
            "AUTH_REQUIRED");
  EXPECT_EQ(inventory_sale_sync(std::nullopt, store, ledger, f.connection, admission,
                                R"({"workspace":"lab-main","mode":"auto"})")
                .error()
                .code,
            "AUTH_REQUIRED");
  EXPECT_EQ(inventory_sale_sync(*binding, store, ledger, f.connection, admission,
                                R"({"workspace":"lab-alt","mode":"auto"})")
                .error()
                .code,
            "AUTH_REQUIRED");
  EXPECT_EQ(inventory_sale_sync(*binding, store, ledger, f.connection, admission,
                                R"({"workspace":"lab-none","mode":"auto"})")
                .error()
                .code,
            "INVALID_WORKSPACE");
}

}  // namespace
