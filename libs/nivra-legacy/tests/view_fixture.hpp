#pragma once
// A small ledger across the market states a trade can be in: a migrated base with six
// units, one trade the base alone knows, and two page batches that observe a bid, a
// stock item, a sale, a settlement and a cancellation of trades tied to the base's units.
#include <string>
#include <vector>

#include "nivra-legacy/overlay_batch_apply.hpp"
#include "overlay_fixture.hpp"

namespace nivra::legacy::testing {

inline constexpr std::int64_t kViewT0 = 1'700'000'000;

inline LedgerDateEvidence day_evidence(const std::string& day) { return {"list", day, day}; }

// An observed row of `status`; a sale carries its trade day, a settlement its amounts
// and both days, a cancellation its reason.
inline LedgerObservation observed(const std::string& kind, const std::string& id, const std::string& status,
                                  std::int64_t at) {
  LedgerObservation row = stock_row(id, at);
  row.kind = kind;
  row.status = status;
  if (status == "sale" || status == "settled") {
    row.sale_price = 150'000;
    row.sale_date = "2023-11-14";
    row.list_trade_date = day_evidence("2023-11-14");
  }
  if (status == "settled") {
    row.fee = 15'000;
    row.payout = 135'000;
    row.settled_date = "2023-11-16";
    row.list_settled_date = day_evidence("2023-11-16");
  }
  if (status == "canceled") row.cancel_reason = "buyer_cancel";
  return row;
}

struct ViewLedger {
  OverlayStore s;
  // Base trades: (inventory, I-9) is known to the base only.
  std::vector<ExternalRef> refs = {{"inventory", "I-1", "u-stock"}, {"inventory", "I-9", "u-base"},
                                   {"selling", "S-1", "u-bid"},     {"selling", "S-2", "u-sale"},
                                   {"selling", "S-3", "u-settled"}, {"selling", "S-4", "u-cancel"}};
  // The trade the base alone knows.
  static MarketState base_only_state() {
    MarketState state;
    state.kind = "inventory";
    state.external_id = "I-9";
    state.unit_id = "u-base";
    state.active = true;
    state.event_type = "in_stock";
    return state;
  }
  ViewLedger() {
    put_base(s.store, test_scope(), 3,
             {unit_of("u-base"), unit_of("u-bid"), unit_of("u-cancel"), unit_of("u-sale"), unit_of("u-settled"),
              unit_of("u-stock")},
             {base_only_state()}, refs);
  }
  std::string base_digest() {
    return overlay_revisions_read(s.store, test_scope()).value().view->base->data_digest;
  }
  // Applies the two batches; the second one also sees S-2 again, a day later.
  void apply_batches() {
    auto first = batch_of("a",
                          {observed("selling", "S-1", "bid", kViewT0), observed("inventory", "I-1", "in_stock", kViewT0),
                           observed("selling", "S-2", "sale", kViewT0)},
                          0);
    first.expected_base_digest = base_digest();
    auto a = overlay_batch_apply(s.store, first);
    ASSERT_TRUE(a) << a.error().code;
    auto second = batch_of("b",
                           {observed("selling", "S-3", "settled", kViewT0 + 60),
                            observed("selling", "S-4", "canceled", kViewT0 + 60),
                            observed("selling", "S-2", "sale", kViewT0 + 86'400)},
                           1);
    second.expected_base_digest = base_digest();
    auto b = overlay_batch_apply(s.store, second);
    ASSERT_TRUE(b) << b.error().code;
  }
};

}  // namespace nivra::legacy::testing
