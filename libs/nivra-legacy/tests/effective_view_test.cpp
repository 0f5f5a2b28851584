#include "nivra-legacy/effective_view.hpp"

#include <gtest/gtest.h>

#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/whole_listing_records.hpp"
#include "record_table.hpp"
#include "view_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::code_of;
using testing::kViewT0;
using testing::observed;
using testing::test_scope;

std::string event_of(const LedgerObservation& row) {
  const auto key = ledger_scope_key(test_scope()).value();
  return overlay_row_digest(key, row.kind, row.external_id, overlay_row_key(row).value()).value();
}

// The market state a supported trade must show, written out member by member.
MarketState expected_state(const LedgerObservation& row, const std::string& unit, bool active,
                           const std::string& observed_text) {
  MarketState m;
  m.kind = row.kind;
  m.external_id = row.external_id;
  m.unit_id = unit;
  m.active = active;
  m.event_type = row.status;
  m.last_event_id = event_of(row);
  m.observed_at = observed_text;
  m.trade_date = row.sale_date;
  m.sale_price = row.sale_price;
  m.payout = row.payout;
  m.settled_date = row.settled_date;
  m.fee = row.fee;
  m.product_name = "Dunk Low";
  m.model_code = "DD1391-100";
  m.size = "270";
  m.product_id = "p1";
  m.cancel_reason = row.cancel_reason;
  return m;
}

TEST(EffectiveView, FixtureLedgerGivesTheExpectedView) {
  testing::ViewLedger ledger;
  ledger.apply_batches();
  auto built = overlay_effective_view_build(ledger.s.store, test_scope());
  ASSERT_TRUE(built) << built.error().code;
  ASSERT_TRUE(*built);
  const EffectiveView& v = **built;

  const auto bid = observed("selling", "S-1", "bid", kViewT0);
  const auto stock = observed("inventory", "I-1", "in_stock", kViewT0);
  const auto sale = observed("selling", "S-2", "sale", kViewT0 + 86'400);
  const auto settled = observed("selling", "S-3", "settled", kViewT0 + 60);
  const auto canceled = observed("selling", "S-4", "canceled", kViewT0 + 60);
  const MarketState base_only = testing::ViewLedger::base_only_state();
  const std::vector<MarketState> states = {
      expected_state(stock, "u-stock", true, "2023-11-14T22:13:20+00:00"),
      base_only,
      expected_state(bid, "u-bid", true, "2023-11-14T22:13:20+00:00"),
      expected_state(sale, "u-sale", true, "2023-11-15T22:13:20+00:00"),
      expected_state(settled, "u-settled", false, "2023-11-14T22:14:20+00:00"),
      expected_state(canceled, "u-cancel", false, "2023-11-14T22:14:20+00:00"),
  };
  EXPECT_EQ(v.view.snapshot.market_states, states);
  EXPECT_EQ(v.derived_snapshot.market_states, states);

  const std::map<TradeKey, LedgerObservation> latest = {{{"inventory", "I-1"}, stock}, {{"selling", "S-1"}, bid},
                                                        {{"selling", "S-2"}, sale},    {{"selling", "S-3"}, settled},
                                                        {{"selling", "S-4"}, canceled}};
  EXPECT_EQ(v.market_support, latest);
  EXPECT_EQ(v.trade_latest, latest);
  EXPECT_EQ(v.base_only_market_states, (std::set<TradeKey>{{"inventory", "I-9"}}));
  EXPECT_EQ(v.base_market_states, (std::map<TradeKey, MarketState>{{{"inventory", "I-9"}, base_only}}));
  EXPECT_TRUE(v.ambiguous_latest_trades.empty());
  EXPECT_TRUE(v.unresolved_asks.empty());
  EXPECT_EQ(v.trade_review_reasons.size(), 5u);
  for (const auto& [trade, reasons] : v.trade_review_reasons) EXPECT_TRUE(reasons.empty()) << trade.second;
  EXPECT_EQ(v.latest_observed_at, kViewT0 + 86'400);
  // The evidence of S-2 is its newer observation; the older one only fed the history.
  ASSERT_EQ(v.accepted_evidence.size(), 5u);
  EXPECT_EQ(v.accepted_evidence.at(event_of(sale)), sale);

  std::map<std::string, std::string> statuses;
  for (const auto& unit : v.view.snapshot.units) statuses[unit.unit_id] = unit.status;
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"u-base", "available"},
                                                          {"u-bid", "available"},
                                                          {"u-cancel", "available"},
                                                          {"u-sale", "selling"},
                                                          {"u-settled", "sold"},
                                                          {"u-stock", "available"}}));
  EXPECT_EQ(v.view.revision, 5);
  EXPECT_EQ(v.view.overlay_revision, 2);
  EXPECT_EQ(v.view.unit_set_digest, testing::ledger_vectors("effective_view.json")["unitSetDigest"]);

  // A second build on the same thread (served from the decode cache) gives the same view.
  auto again = overlay_effective_view_build(ledger.s.store, test_scope());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, v);
  // Without manual intents of format 3 the reads take the stored view, which agrees.
  EXPECT_EQ(overlay_effective_view_read_tx(ledger.s.store, test_scope()).value(), v.view);
}

void insert_manual_intent(base::Db& db, const std::string& body) {
  ledger_exec(db, "INSERT INTO ledger_manual_intents VALUES(?,?,?,?,'prepared',0)",
              {ledger_scope_key(test_scope()).value(), testing::hex_id(body), body, testing::hex_id("d" + body)})
      .value();
}

TEST(EffectiveView, RefusesStoredDataThatDoesNotHoldTogether) {
  const auto key = ledger_scope_key(test_scope()).value();
  const struct {
    const char* name;
    bool batches;
    std::function<void(base::Db&)> damage;
    std::string code;
  } cases[] = {
      {"nothing stored: no view", false, [](base::Db&) {}, "ok"},
      {"format-3 manual intent without a view", false,
       [](base::Db& db) { insert_manual_intent(db, R"({"formatVersion":3})"); }, "RECONCILIATION_FAILED"},
      {"format 3 spelled with a blank is not format 3", false,
       [](base::Db& db) { insert_manual_intent(db, R"({"formatVersion": 3})"); }, "ok"},
      {"format-3 manual intent while the link layer cannot be read", true,
       [](base::Db& db) { insert_manual_intent(db, R"({"formatVersion":3})"); }, "BACKUP_INVALID"},
      {"scope key held by another owner", false,
       [&](base::Db& db) {
         testing::raw_exec(db, "INSERT INTO ledger_overlay_scopes VALUES('" + key + "','lab-main','" +
                                   std::string(64, 'c') + "','" + std::string(64, 'b') + "',0)");
       },
       "RECONCILIATION_FAILED"},
      {"one edited byte in a stored batch", true,
       [](base::Db& db) {
         testing::raw_exec(db, "UPDATE ledger_overlay_batches SET request_body=replace(request_body,'Dunk Low','Dunk Lov') "
                               "WHERE rowid=(SELECT min(rowid) FROM ledger_overlay_batches)");
       },
       "RECONCILIATION_FAILED"},
      {"trade evidence without its observation record", true,
       [](base::Db& db) {
         testing::raw_exec(db, "DELETE FROM ledger_overlay_records WHERE kind='observations' AND rowid=(SELECT "
                               "min(rowid) FROM ledger_overlay_records WHERE kind='observations')");
       },
       "RECONCILIATION_FAILED"},
      {"an observation no batch accounts for", true,
       [](base::Db& db) { testing::raw_exec(db, "DELETE FROM ledger_overlay_batches WHERE rowid=(SELECT max(rowid) FROM ledger_overlay_batches)"); },
       "RECONCILIATION_FAILED"},
      {"a batch left without any evidence record", true,
       [](base::Db& db) {
         testing::raw_exec(db, "DELETE FROM ledger_overlay_records WHERE kind IN ('observations','tradeEvidence')");
       },
       "RECONCILIATION_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.batches) {
      testing::ViewLedger ledger;
      ledger.apply_batches();
      // Seen once, so the damaged batch would be a cache hit.
      ASSERT_TRUE(overlay_effective_view_build(ledger.s.store, test_scope()));
      c.damage(ledger.s.db());
      EXPECT_EQ(code_of(overlay_effective_view_build(ledger.s.store, test_scope())), c.code);
    } else {
      testing::OverlayStore s;
      c.damage(s.db());
      auto built = overlay_effective_view_build(s.store, test_scope());
      EXPECT_EQ(code_of(built), c.code);
      if (built) EXPECT_FALSE(*built);
    }
  }
}

}  // namespace
}  // namespace nivra::legacy
