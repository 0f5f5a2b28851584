#include "nivra-legacy/review_flags.hpp"

#include <gtest/gtest.h>

#include "held_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::ask_ref;
using testing::code_of;
using testing::observed;
using testing::test_scope;

// A migrated snapshot whose sales each show one rule of the gate.
struct GateSnapshot {
  LegacySnapshot n;
  GateSnapshot() {
    n.scope = test_scope();
    auto unit = testing::unit_of("u-1");
    unit.size = "270";
    n.units.push_back(unit);
  }
  // A sold sale; `proven` adds the settled and applied observation of its trade.
  Sale& sale(const std::string& kind, const std::string& id, std::int64_t price, std::string day = "2026-10-05",
             bool proven = true) {
    Sale s;
    s.kind = kind;
    s.external_id = id;
    s.unit_id = "u-1";
    s.status = "sold";
    s.sale_price = price;
    s.payout = price / 10 * 9;
    s.settled_date = std::move(day);
    n.sales.push_back(s);
    if (proven) n.observations.push_back({"e-" + id, "h", kind, id, "settled", std::nullopt, "applied"});
    return n.sales.back();
  }
  MarketState& state(const std::string& id) {
    MarketState m;
    m.kind = "selling";
    m.external_id = id;
    m.event_type = "settled";
    n.market_states.push_back(m);
    return n.market_states.back();
  }
};

TEST(ImportGate, JudgesEachSaleUnderOneReason) {
  GateSnapshot g;
  g.sale("selling", "S-1", 100).status = "selling";
  g.sale("selling", "S-2", 100);
  g.n.reviews.push_back({"r-1", "selling", "S-2", "e-S-2", "h", false});
  g.sale("selling", "S-3", 100, "2026-10-05", false);
  g.sale("selling", "S-4", 990'000'000);
  g.sale("selling", "S-5", 990'000'001);
  g.sale("selling", "S-6", 990'000'001, "2026-11-01");  // out of the period first
  g.sale("selling", "S-7", 100);
  g.state("S-7").review_required = true;
  g.sale("selling", "S-8", 100);
  g.state("S-8").sale_price = 101;
  g.sale("inventory", "I-1", 100).payout = -1;
  g.sale("selling", "S-9", 200, "2026-10-01T00:30:00+09:00");
  g.sale("selling", "S-0", 100);
  g.state("S-0").settled_date = "2026-10-05";  // agrees: still a row
  g.sale("selling", "S-A", 100).settled_date.reset();

  auto selection = overlay_import_gate(g.n, "2026-10-01", "2026-10-31");
  ASSERT_TRUE(selection) << selection.error().code;
  EXPECT_EQ(selection->exclusions, (std::map<std::string, std::uint64_t>{{"missingEvidence", 2},
                                                                         {"needsReview", 3},
                                                                         {"notSettled", 1},
                                                                         {"outsidePeriod", 1},
                                                                         {"unsupportedAmount", 2}}));
  EXPECT_EQ(selection->rows, (std::vector<SettledSaleRow>{
                                 {"selling", "S-9", "Dunk Low", "270", "2026-10-01", 200, 180},
                                 {"selling", "S-0", "Dunk Low", "270", "2026-10-05", 100, 90},
                                 {"selling", "S-4", "Dunk Low", "270", "2026-10-05", 990'000'000, 891'000'000},
                             }));
}

TEST(ImportGate, RefusesPeriodsDataAndContradictoryAttention) {
  GateSnapshot g;
  g.sale("selling", "S-1", 100);
  const struct {
    const char* from;
    const char* to;
    const char* code;
  } periods[] = {{"2026-10-01", "2026-09-30", "INVALID_DATA"},
                 {"2026-10-01", "2026-10-01", "ok"},
                 {"2026-10-1", "2026-10-31", "INVALID_DATA"},
                 {"2026-02-30", "2026-10-31", "INVALID_DATA"}};
  for (const auto& p : periods) EXPECT_EQ(code_of(overlay_import_gate(g.n, p.from, p.to)), p.code) << p.from;

  auto twice = g;
  twice.sale("selling", "S-1", 100);
  EXPECT_EQ(code_of(overlay_import_gate(twice.n, "2026-10-01", "2026-10-31")), "INVALID_DATA");
  auto orphan = g;
  orphan.n.sales[0].unit_id = "u-missing";
  EXPECT_EQ(code_of(overlay_import_gate(orphan.n, "2026-10-01", "2026-10-31")), "INVALID_DATA");
  auto blank = g;
  blank.sale("selling", " ", 100);
  EXPECT_EQ(code_of(overlay_import_gate(blank.n, "2026-10-01", "2026-10-31")), "INVALID_DATA");
  auto blocked = g;
  blocked.n.units[0].attention = "reason_unknown";
  blocked.n.units[0].attention_questions = {{"selling", "S-1", CancelAttention::kMisdelivery}};
  // Blocked whatever the period.
  EXPECT_EQ(code_of(overlay_import_gate(blocked.n, "2026-10-31", "2026-10-01")), "IMPORT_BLOCKED");
}

TEST(ImportGate, UnitAttentionNamesTrades) {
  const TradeKey trade{"selling", "S-1"};
  auto unit = testing::unit_of("u-1");
  EXPECT_FALSE(unit_attention_holds(unit, trade));
  unit.attention = "misdelivery";
  EXPECT_TRUE(unit_attention_holds(unit, trade));  // a bare attention concerns every trade
  unit.attention_ref = AttentionRef{"selling", "S-2"};
  EXPECT_FALSE(unit_attention_holds(unit, trade));
  unit.attention_ref.reset();
  unit.attention_questions = {{"selling", "S-1", std::nullopt}};
  EXPECT_FALSE(unit_attention_holds(unit, trade));
  unit.attention_questions[0].question = CancelAttention::kReasonUnknown;
  EXPECT_TRUE(unit_attention_holds(unit, trade));
}

LedgerObservation settled(const std::string& id, std::vector<LedgerReference> refs) {
  auto row = observed("selling", id, "settled", 100);
  row.references = std::move(refs);
  return row;
}

TEST(ReviewFlags, OverlaySettlementsJoinTheGateRows) {
  testing::HeldRuns runs;
  auto free_ = settled("700", {ask_ref("ask", "700")});
  free_.sale_price = 0;
  runs.run({settled("123", {ask_ref("ask", "123")}), settled("124", {}), free_,
            settled("555", {ask_ref("ask", "555")})},
           {.unresolved = {"selling:555"}, .unresolved_at = 150});
  auto review = overlay_review_flags(runs.s.store, test_scope(), "2023-11-01", "2023-11-30");
  ASSERT_TRUE(review) << review.error().code;
  ASSERT_TRUE(*review);
  const auto& selection = (*review)->selection;
  EXPECT_EQ(selection.rows, (std::vector<SettledSaleRow>{{"selling", "123", "Dunk Low", "270", "2023-11-16",
                                                           150'000, 135'000}}));
  // 124 does not name itself; 700's price is 0; 555's ask is unresolved (its row is dropped).
  EXPECT_EQ(selection.exclusions, (std::map<std::string, std::uint64_t>{
                                      {"detailUnconfirmed", 1}, {"missingEvidence", 1}, {"unsupportedAmount", 1}}));
  EXPECT_EQ((*review)->revision, runs.revision);
  EXPECT_EQ((*review)->base, std::nullopt);

  auto outside = overlay_review_flags(runs.s.store, test_scope(), "2023-12-01", "2023-12-31").value().value();
  EXPECT_TRUE(outside.selection.rows.empty());
  EXPECT_EQ(outside.selection.exclusions.at("outsidePeriod"), 2u);  // 123 and 555
  EXPECT_FALSE(runs.s.db().in_transaction());

  testing::OverlayStore empty;
  EXPECT_EQ(overlay_review_flags(empty.store, test_scope(), "2023-11-01", "2023-11-30").value(), std::nullopt);
  EXPECT_EQ(code_of(overlay_review_flags(empty.store, {"bad scope", "", ""}, "2023-11-01", "2023-11-30")),
            "INVALID_SCOPE");
}

}  // namespace
}  // namespace nivra::legacy
