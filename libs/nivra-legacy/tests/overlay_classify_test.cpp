#include "nivra-legacy/overlay_classify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/whole_listing_records.hpp"
#include "overlay_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::stock_row;
using testing::unit_of;

std::string key_of() { return ledger_scope_key(testing::test_scope()).value(); }

std::string event_of(const LedgerObservation& row) {
  return overlay_row_digest(key_of(), row.kind, row.external_id, overlay_row_key(row).value()).value();
}

LedgerObservation selling_row(const std::string& status) {
  auto row = stock_row("S-1");
  row.kind = "selling";
  row.status = status;
  return row;
}

ExternalRef ref_to(const LedgerObservation& row, const std::string& unit) { return {row.kind, row.external_id, unit}; }

struct Case {
  std::string name;
  std::function<void(LegacySnapshot&, LedgerObservation&)> setup;
  std::string outcome;  // or the error code
  std::optional<std::string> reason;
  std::function<void(const LegacySnapshot&, const LedgerObservation&)> check = nullptr;
};

TEST(OverlayRowClassify, EveryOutcome) {
  const std::vector<Case> cases = {
      {"no unit at all", [](auto&, auto&) {}, "review", "unit_unlinked",
       [](const LegacySnapshot& s, const LedgerObservation&) {
         ASSERT_EQ(s.market_states.size(), 1u);
         EXPECT_TRUE(s.market_states[0].review_required);
         EXPECT_FALSE(s.market_states[0].unit_id);
         EXPECT_EQ(s.reviews.size(), 1u);
         EXPECT_EQ(s.reviews[0].reason_hash, ledger_digest_hex("unit_unlinked"));
       }},
      {"settled on a linked unit",
       [](auto& s, auto& row) {
         row = selling_row("settled");
         row.sale_price = 150'000;
         row.payout = 135'000;
         row.sale_date = "2024-02-01";
         row.settled_date = "2024-02-03";
         s.units.push_back(unit_of("u-1"));
         s.external_refs.push_back(ref_to(row, "u-1"));
         s.sales.push_back({"selling", "S-1", "u-1", "selling", 140'000, {}, {}, {}, 9'000, false});
       },
       "applied", std::nullopt,
       [](const LegacySnapshot& s, const LedgerObservation&) {
         EXPECT_EQ(s.units[0].status, "sold");
         EXPECT_EQ(s.sales[0].status, "sold");
         EXPECT_EQ(s.sales[0].sale_price, 150'000);
         EXPECT_EQ(s.sales[0].fee, 9'000);  // the row has none: kept
         EXPECT_EQ(s.sales[0].payout, 135'000);
         EXPECT_EQ(s.market_states[0].unit_id, "u-1");
         EXPECT_FALSE(s.market_states[0].review_required);
         EXPECT_TRUE(s.reviews.empty());
       }},
      {"recorded event",
       [](auto& s, auto& row) {
         s.observations.push_back({event_of(row), overlay_row_key(row).value(), row.kind, row.external_id,
                                   row.status, {}, "applied"});
       },
       "duplicate", std::nullopt,
       [](const LegacySnapshot& s, const LedgerObservation&) {
         EXPECT_EQ(s.observations.size(), 1u);
         EXPECT_TRUE(s.market_states.empty());
       }},
      {"recorded event id with another row key",
       [](auto& s, auto& row) {
         s.observations.push_back({event_of(row), std::string(64, '0'), row.kind, row.external_id, row.status, {},
                                   "applied"});
       },
       "COMMAND_CONFLICT"},
      {"review keeps the existing market state",
       [](auto& s, auto& row) {
         auto unit = unit_of("u-1");
         unit.product_id = "other";
         s.units.push_back(unit);
         s.external_refs.push_back(ref_to(row, "u-1"));
         s.market_states.push_back(overlay_market_state_from_row(row, std::string("u-1"), "old-event").value());
         s.market_states[0].observed_at = "2000-01-01T00:00:00+00:00";
       },
       "review", "product_conflict",
       [](const LegacySnapshot& s, const LedgerObservation&) {
         EXPECT_TRUE(s.market_states[0].review_required);
         EXPECT_EQ(s.market_states[0].last_event_id, "old-event");
         EXPECT_EQ(s.market_states[0].observed_at, "2000-01-01T00:00:00+00:00");
       }},
      {"unlinked replaces the existing market state",
       [](auto& s, auto& row) {
         s.market_states.push_back(overlay_market_state_from_row(row, std::string("u-gone"), "old-event").value());
       },
       "review", "unit_unlinked",
       [](const LegacySnapshot& s, const LedgerObservation& row) {
         EXPECT_EQ(s.market_states[0].last_event_id, event_of(row));
         EXPECT_EQ(s.market_states[0].unit_id, "u-gone");
         EXPECT_TRUE(s.market_states[0].review_required);
       }},
      {"attention alone is no reason",
       [](auto& s, auto& row) {
         auto unit = unit_of("u-1");
         unit.attention = "misdelivery";
         unit.attention_ref = AttentionRef{row.kind, row.external_id};
         s.units.push_back(unit);
         s.external_refs.push_back(ref_to(row, "u-1"));
       },
       "applied", std::nullopt},
      {"canceled without sale on a bound available unit",
       [](auto& s, auto& row) {
         row = selling_row("canceled");
         row.cancel_reason = "misdelivery";
         s.units.push_back(unit_of("u-1"));
         s.external_refs.push_back(ref_to(row, "u-1"));
       },
       "applied", std::nullopt,
       [](const LegacySnapshot& s, const LedgerObservation&) {
         ASSERT_EQ(s.sales.size(), 1u);
         EXPECT_EQ(s.sales[0].status, "canceled");
         EXPECT_EQ(s.units[0].attention, "misdelivery");
         ASSERT_EQ(s.units[0].attention_questions.size(), 1u);
       }},
      {"inspection failure counted once per trade",
       [](auto& s, auto& row) {
         row = selling_row("inspection_failed");
         auto unit = unit_of("u-1");
         unit.inspection_failed = 1;
         s.units.push_back(unit);
         s.external_refs.push_back(ref_to(row, "u-1"));
         auto state = overlay_market_state_from_row(row, std::string("u-1"), "old-event").value();
         state.observed_at = "2000-01-01T00:00:00+00:00";
         s.market_states.push_back(state);
       },
       "applied", std::nullopt,
       [](const LegacySnapshot& s, const LedgerObservation&) {
         EXPECT_EQ(s.units[0].inspection_failed, 1);
         EXPECT_EQ(s.units[0].status, "available");
       }},
      {"a 129th attention question",
       [](auto& s, auto& row) {
         row = selling_row("canceled");
         auto unit = unit_of("u-1");
         for (int i = 0; i < 128; ++i)
           unit.attention_questions.push_back({"inventory", "Q-" + std::to_string(1000 + i), std::nullopt});
         s.units.push_back(unit);
         s.external_refs.push_back(ref_to(row, "u-1"));
       },
       "LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    testing::OverlayStore store;
    testing::raw_exec(store.db(), "INSERT INTO ledger_overlay_scopes VALUES('" + key_of() + "','w','a','b',0)");
    LegacySnapshot snapshot = overlay_snapshot_empty(testing::test_scope());
    LedgerObservation row = stock_row("S-1");
    c.setup(snapshot, row);
    base::StmtCache statements(store.db());
    auto outcome = overlay_row_outcome_classify(statements, key_of(), snapshot, row);
    if (!outcome) {
      EXPECT_EQ(outcome.error().code, c.outcome) << c.name;
      continue;
    }
    EXPECT_EQ(outcome->outcome, c.outcome) << c.name;
    EXPECT_EQ(outcome->reason, c.reason) << c.name;
    EXPECT_EQ(outcome->kind, row.kind);
    EXPECT_EQ(outcome->external_id, row.external_id);
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(snapshot, row);
    }
  }
}

TEST(OverlayRowClassify, RepeatedEventMovesTimeAndEvidenceForwardOnly) {
  testing::OverlayStore store;
  const std::string key = key_of();
  testing::raw_exec(store.db(), "INSERT INTO ledger_overlay_scopes VALUES('" + key + "','w','a','b',0)");
  LegacySnapshot snapshot = overlay_snapshot_empty(testing::test_scope());
  base::StmtCache statements(store.db());
  auto row = stock_row("S-1", 1'000);
  ASSERT_TRUE(overlay_row_outcome_classify(statements, key, snapshot, row));
  const auto event = event_of(row);
  auto evidence = [&] { return overlay_trade_evidence_body_read(statements, key, event).value().value(); };

  auto earlier = row;
  earlier.observed_at = 500;
  EXPECT_EQ(overlay_row_outcome_classify(statements, key, snapshot, earlier).value().outcome, "duplicate");
  EXPECT_EQ(snapshot.market_states[0].observed_at, "1970-01-01T00:16:40+00:00");
  EXPECT_EQ(evidence(), ledger_encode_plain(row).value());

  auto later = row;
  later.observed_at = 2'000;
  EXPECT_EQ(overlay_row_outcome_classify(statements, key, snapshot, later).value().outcome, "duplicate");
  EXPECT_EQ(snapshot.market_states[0].observed_at, "1970-01-01T00:33:20+00:00");
  EXPECT_EQ(evidence(), ledger_encode_plain(later).value());

  // Stored evidence of another row under the event id does not reconcile.
  auto other = row;
  other.size = "999";
  testing::raw_exec(store.db(), "UPDATE ledger_overlay_records SET body='" + ledger_encode_plain(other).value() +
                                    "' WHERE kind='tradeEvidence'");
  EXPECT_EQ(overlay_row_outcome_classify(statements, key, snapshot, later).error().code, "RECONCILIATION_FAILED");
}

}  // namespace
}  // namespace nivra::legacy
