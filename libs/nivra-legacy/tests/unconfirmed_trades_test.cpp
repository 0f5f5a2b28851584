#include "nivra-legacy/unconfirmed_trades.hpp"

#include <gtest/gtest.h>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_tables.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "record_table.hpp"
#include "view_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::code_of;
using testing::test_scope;

UnconfirmedTradeSets sample_sets() {
  UnconfirmedTradeSets sets;
  sets.unresolved_ask_count = 2;
  sets.ask_linked_trades = {{"selling", "S-5"}};
  sets.unresolved_ask_keys = {{"selling", "1234"}, {"selling", "777"}};
  sets.supported_trade_keys = {{"selling", "S-5"}, {"selling", "777"}, {"selling", "S-6"}};
  return sets;
}

TEST(UnconfirmedTrades, TradeRulesAndKeys) {
  const auto sets = sample_sets();
  const struct {
    const char* kind;
    const char* id;
    bool unconfirmed;
  } cases[] = {
      {"selling", "S-5", true},         // its own observation names an unresolved ask
      {"selling", "S-6", false},        // supported, names none
      {"selling", "777", false},        // an unresolved ask whose trade has support
      {"selling", "1234", true},        // an unresolved ask without support
      {"selling", "A-XY1234", true},    // carries that ask
      {"selling", "A-xy1234", false},   // letters must be capitals
      {"selling", "A-XY1234a", false},  // digits only after the letters
      {"selling", "A-X11234", false},
      {"inventory", "A-XY1234", false},  // another kind's ask
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_trade_unconfirmed(sets, c.kind, c.id), c.unconfirmed) << c.id;
  EXPECT_EQ(overlay_unconfirmed_keys(sets), (std::set<TradeKey>{{"selling", "1234"}, {"selling", "S-5"}}));
}

void put_overlay(base::Db& db, const std::string& key, const std::string& kind, const std::string& record_key,
                 const std::string& body) {
  overlay_record_upsert(db, key, kind, record_key, body, ledger_digest_hex(body)).value();
}

TEST(UnconfirmedTrades, UnitsFoundThroughSalesAndReferences) {
  testing::OverlayStore s;
  const std::string key = ledger_scope_key(test_scope()).value();
  testing::raw_exec(s.db(), "INSERT INTO ledger_overlay_scopes VALUES('" + key + "','lab-main','" +
                                test_scope().owner_hash + "','" + test_scope().account_hash + "',1)");
  auto sale = [](const std::string& id, const std::string& unit) {
    Sale sale;
    sale.kind = "selling";
    sale.external_id = id;
    sale.unit_id = unit;
    sale.status = "selling";
    return ledger_encode_plain(sale).value();
  };
  auto ref = [](const std::string& id, const std::string& unit) {
    return ledger_encode_plain(ExternalRef{"selling", id, unit}).value();
  };
  auto pair = [](const std::string& id) { return ledger_string_pair_encode("selling", id); };
  put_overlay(s.db(), key, "sales", pair("A-XY1234"), sale("A-XY1234", "u-1"));
  put_overlay(s.db(), key, "sales", pair("A-X11234"), sale("A-X11234", "u-2"));  // matches LIKE only
  put_overlay(s.db(), key, "sales", pair("A-xy1234"), sale("A-xy1234", "u-3"));  // LIKE ignores case
  put_overlay(s.db(), key, "sales", pair("A-QQ1234"), sale("A-QQ1234", "u-4"));  // has support
  put_overlay(s.db(), key, "externalRefs", pair("A-XY1234"), ref("A-XY1234", "u-1"));
  put_overlay(s.db(), key, "externalRefs", pair("S-5"), ref("S-5", "u-5"));
  const std::string merged(overlay_merged_records_sql());
  const std::set<TradeKey> asks = {{"selling", "1234"}};
  const std::set<TradeKey> supported = {{"selling", "A-QQ1234"}};
  auto units = overlay_unconfirmed_unit_ids(s.store, key, merged, {{"selling", "S-5"}}, asks, supported);
  ASSERT_TRUE(units) << units.error().code;
  EXPECT_EQ(*units, (std::set<std::string>{"u-1", "u-5"}));

  put_overlay(s.db(), key, "sales", pair("A-ZZ1234"), "{}");
  EXPECT_EQ(code_of(overlay_unconfirmed_unit_ids(s.store, key, merged, {}, asks, supported)), "INVALID_DATA");
  EXPECT_EQ(overlay_consumer_unconfirmed_units(s.store, {"", "", ""}, UnconfirmedTradeSets{}).value(),
            std::set<std::string>{});
}

TEST(UnconfirmedTrades, SetsStayEmptyWithoutUnresolvedReceipts) {
  testing::ViewLedger ledger;
  ledger.apply_batches();
  // No stored receipt mentions unresolved asks: nothing is built.
  EXPECT_EQ(overlay_unconfirmed_trades_read(ledger.s.store, test_scope()).value(), UnconfirmedTradeSets{});
  EXPECT_EQ(code_of(overlay_unconfirmed_trades_read(ledger.s.store, {"bad scope", "", ""})), "INVALID_SCOPE");
  // The built view's sets: every supported trade, none unconfirmed.
  auto built = overlay_effective_view_build(ledger.s.store, test_scope()).value().value();
  auto sets = overlay_unconfirmed_sets_from(built);
  EXPECT_EQ(sets.supported_trade_keys.size(), 5u);
  EXPECT_TRUE(sets.ask_linked_trades.empty() && sets.unresolved_ask_keys.empty());
  testing::raw_exec(ledger.s.db(), "DROP TABLE ledger_overlay_whole_receipts");
  EXPECT_EQ(overlay_unconfirmed_trades_read(ledger.s.store, {"bad scope", "", ""}).value(), UnconfirmedTradeSets{});
}

}  // namespace
}  // namespace nivra::legacy
