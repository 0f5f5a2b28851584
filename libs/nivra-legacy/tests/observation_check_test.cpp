#include "nivra-legacy/observation_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "record_table.hpp"

namespace nivra::legacy {
namespace {

LedgerObservation vector_row(int index) {
  const auto v = testing::ledger_vectors("overlay.json");
  return ledger_read_text<LedgerObservation>(v["observation"][index]["body"].get<std::string>()).value();
}

struct Case {
  const char* name;
  std::function<void(LedgerObservation&)> change;
  bool passes;
};

TEST(ObservationCheck, EachRuleAsOneCase) {
  const LedgerObservation full = vector_row(0);
  const LedgerObservation min = vector_row(1);
  ASSERT_TRUE(ledger_reference_check(full));
  ASSERT_TRUE(ledger_reference_check(min));
  const LedgerDateEvidence utc_day{"s", "2026-10-01T16:00:00Z", "2026-10-02"};
  const std::vector<Case> on_full = {
      {"name of 4096 bytes", [](auto& o) { o.product_name = std::string(4096, 'x'); }, true},
      {"name of 4097 bytes", [](auto& o) { o.product_name = std::string(4097, 'x'); }, false},
      {"NUL in size", [](auto& o) { o.size = std::string("2\0", 2); }, false},
      {"blank name", [](auto& o) { o.product_name = " \t\u3000"; }, false},
      {"other kind", [](auto& o) { o.kind = "buying"; }, false},
      {"capital status", [](auto& o) { o.status = "Settled"; }, false},
      {"observedAt 0", [](auto& o) { o.observed_at = 0; o.list_observed_at = 0; }, false},
      {"list time equal", [](auto& o) { o.list_observed_at = o.observed_at; }, true},
      {"list time after", [](auto& o) { o.list_observed_at = o.observed_at + 1; }, false},
      {"detail before list", [](auto& o) { o.detail_observed_at = o.list_observed_at - 1; }, false},
      {"detail in range", [](auto& o) { o.detail_observed_at = o.observed_at; }, true},
      {"upper-case digest", [](auto& o) { o.business_digest[0] = 'A'; }, false},
      {"24 references", [](auto& o) { o.references.assign(24, o.references[0]); }, true},
      {"25 references", [](auto& o) { o.references.assign(25, o.references[0]); }, false},
      {"deadline Z", [](auto& o) { o.ship_deadline = "2026-10-05T15:00:00Z"; }, true},
      {"deadline +00:00", [](auto& o) { o.ship_deadline = "2026-10-05T15:00:00+00:00"; }, false},
      {"deadline fraction", [](auto& o) { o.ship_deadline = "2026-10-05T15:00:00.000Z"; }, false},
      {"deadline KST", [](auto& o) { o.ship_deadline = "2026-10-06T00:00:00+09:00"; }, false},
      {"deadline lower t", [](auto& o) { o.ship_deadline = "2026-10-05t15:00:00Z"; }, false},
      {"deadline leap second", [](auto& o) { o.ship_deadline = "2016-12-31T23:59:60Z"; }, false},
      {"amount at cap", [](auto& o) { o.sale_price = 9'000'000'000'000; }, true},
      {"amount over cap", [](auto& o) { o.fee = 9'000'000'000'001; }, false},
      {"negative payout", [](auto& o) { o.payout = -1; }, false},
      {"no such day", [](auto& o) { o.sale_date = "2026-02-29"; }, false},
      {"short day", [](auto& o) { o.settled_date = "2026-2-28"; }, false},
      {"cancel reason", [](auto& o) { o.cancel_reason = "seller_cancel_1"; }, true},
      {"cancel reason digit first", [](auto& o) { o.cancel_reason = "1_reason"; }, false},
      {"cancel reason capital", [](auto& o) { o.cancel_reason = "Reason"; }, false},
      {"cancel reason 41 bytes", [](auto& o) { o.cancel_reason = std::string(41, 'a'); }, false},
      {"two asks, one value", [](auto& o) { o.references.push_back(o.references[1]); }, true},
      {"ask and order differ", [](auto& o) { o.references[1].value = "O-10"; }, false},
      {"same role, other value", [](auto& o) { o.references[0] = o.references[1]; o.references[0].value = "x"; }, false},
      {"unknown role", [](auto& o) { o.references[0].role = "Order"; }, false},
      {"origin List", [](auto& o) { o.references[0].origin = "List"; }, false},
      {"blank source", [](auto& o) { o.references[0].source = " "; }, false},
      {"cycle off by a second", [](auto& o) { o.list_cycle->absolute = "2024-02-01T00:00:01Z"; }, false},
      {"both cycles agree", [](auto& o) { o.detail_cycle = o.list_cycle; }, true},
      {"cycles differ in text", [](auto& o) { o.detail_cycle = LedgerCycleEvidence{"2024-02-01T00:00:00Z", "2024-02-01T09:00:00+09:00"}; }, false},
      {"trade day in Korea", [&](auto& o) { o.detail_trade_date = utc_day; }, true},
      {"trade day in UTC", [&](auto& o) { o.detail_trade_date = utc_day; o.detail_trade_date->business_day = "2026-10-01"; }, false},
      {"blank evidence source", [&](auto& o) { o.list_settled_date = utc_day; o.list_settled_date->source = ""; }, false},
  };
  for (const auto& c : on_full) {
    LedgerObservation row = full;
    c.change(row);
    EXPECT_EQ(ledger_reference_check(row).has_value(), c.passes) << c.name;
  }
  const std::vector<Case> on_min = {
      {"storage_expired in inventory", [](auto& o) { o.status = "storage_expired"; }, true},
      {"storage_retrieving in selling", [](auto& o) { o.status = "storage_retrieving"; o.kind = "selling"; }, false},
      {"storage_expired with a price", [](auto& o) { o.status = "storage_expired"; o.sale_price = 1; }, false},
      {"shipping_completed with a price", [](auto& o) { o.status = "shipping_completed"; o.sale_price = 1; }, true},
  };
  for (const auto& c : on_min) {
    LedgerObservation row = min;
    c.change(row);
    EXPECT_EQ(ledger_reference_check(row).has_value(), c.passes) << c.name;
  }
  LedgerObservation bad = full;
  bad.kind = "x";
  EXPECT_EQ(ledger_reference_check(bad).error().code, kInvalidData);
}

}  // namespace
}  // namespace nivra::legacy
