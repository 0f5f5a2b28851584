#include "nivra-legacy/ledger_predicates.hpp"

namespace nivra::legacy {

bool ledger_held_status(std::string_view status) {
  for (std::string_view held : {"bid", "in_stock", "received", "receiving", "inspecting", "storage_expired",
                                "storage_waiting", "warehouse_moving", "inspection_passed", "shipping_requested",
                                "shipping_completed"})
    if (status == held) return true;
  return false;
}

bool ledger_held_item_passes(const HeldItem& item, const HeldSelection& selection) {
  if (selection.held_statuses_only && !ledger_held_status(item.status)) return false;
  if (!selection.cutoff || item.time > *selection.cutoff) return false;
  return !selection.excluded || !selection.excluded->contains(item.key);
}

void ledger_order_and_ask_ids(std::span<const LedgerTypedReference> references, std::set<std::string>& ids) {
  for (const auto& reference : references)
    if (reference.type == "order" || reference.type == "ask") ids.emplace(reference.id);
}

bool ledger_trade_match(const TradeKey& trade, std::span<const TradeMatchEntry> entries,
                        const std::optional<TradeKey>& main, bool value_present) {
  for (const auto& entry : entries)
    if (entry.kind == trade.first && entry.external_id == trade.second && entry.flag_present) return true;
  if (main && *main == trade) return true;
  return entries.empty() && !main && value_present;
}

StateFind ledger_find_by_kind_external_id(std::span<const MarketState> states, std::size_t from,
                                          std::string_view kind, std::string_view external_id) {
  for (std::size_t i = from; i < states.size(); ++i)
    if (states[i].kind == kind && states[i].external_id == external_id) return {i, i + 1};
  return {std::nullopt, states.size()};
}

}  // namespace nivra::legacy
