#include "nivra-legacy/kream_sales.hpp"

#include <algorithm>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"

namespace nivra::legacy {

namespace {

bool sold_status(std::string_view s) {
  static constexpr std::string_view kSold[] = {"sale",       "settled",          "received",
                                               "receiving",  "inspecting",       "warehouse_moving",
                                               "inspection_passed", "shipping_requested", "shipping_completed"};
  return std::ranges::find(kSold, s) != std::end(kSold);
}

bool fallen_through_status(std::string_view s) {
  return s == "canceled" || s == "return_requested" || s == "inspection_failed";
}

// Runs `select` on the supporting observation of every selling market state with overlay
// evidence, inside one read transaction; nothing is selected without a view.
template <class Select>
LedgerStatus each_selling_support(LegacyStore& store, const LegacyScope& scope, const EffectiveViewServices& services,
                                  Select&& select) {
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return std::unexpected(tx.error());
  auto built = overlay_effective_view_build(store, scope, services);
  if (!built) return std::unexpected(built.error());
  if (*built) {
    const EffectiveView& view = **built;
    for (const auto& state : view.view.snapshot.market_states) {
      if (state.kind != "selling") continue;
      TradeKey trade{state.kind, state.external_id};
      if (view.base_only_market_states.contains(trade)) continue;
      auto support = view.market_support.find(trade);
      if (support == view.market_support.end()) return ledger_fail(kReconciliationFailed);
      const LedgerObservation& o = support->second;
      if (kream_unresolved_ref_find(o, view.unresolved_asks)) continue;
      select(o);
    }
  }
  return ledger_tx_commit(store.guard(), *tx);
}

}  // namespace

std::optional<std::string> ledger_sale_day(std::string_view text) { return ledger_date_text_opt(text); }

LedgerResult<std::set<KreamSoldAsk>> kream_sold_asks(LegacyStore& store, const LegacyScope& scope,
                                                     const EffectiveViewServices& services) {
  std::set<KreamSoldAsk> asks;
  auto ok = each_selling_support(store, scope, services, [&](const LedgerObservation& o) {
    if (!sold_status(o.status) || !observation_self_referenced(o)) return;
    auto ask = kream_holding_ask_id(o);
    auto product = kream_holding_product_id(o);
    if (ask && product) asks.insert({std::move(*ask), std::move(*product), o.size});
  });
  if (!ok) return std::unexpected(ok.error());
  return asks;
}

LedgerResult<std::vector<KreamSaleRow>> kream_marketplace_sales(LegacyStore& store, const LegacyScope& scope,
                                                                const EffectiveViewServices& services) {
  std::vector<KreamSaleRow> rows;
  auto ok = each_selling_support(store, scope, services, [&](const LedgerObservation& o) {
    const bool sale = sold_status(o.status);
    if (!sale && !fallen_through_status(o.status)) return;
    if (!observation_self_referenced(o)) return;
    KreamSaleRow row{o.kind + ":" + o.external_id, o.model_code, o.size, o.status, std::nullopt};
    if (sale && o.sale_date && observation_dates_confirmed(o)) row.sale_day = ledger_sale_day(*o.sale_date);
    rows.push_back(std::move(row));
  });
  if (!ok) return std::unexpected(ok.error());
  std::ranges::stable_sort(rows, {}, &KreamSaleRow::key);
  return rows;
}

}  // namespace nivra::legacy
