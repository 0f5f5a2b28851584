#include "nivra-legacy/row_order.hpp"

#include <unordered_map>

#include "nivra-legacy/ledger_digest.hpp"

namespace nivra::legacy {

bool ledger_inventory_event_known(std::string_view event_type) {
  for (std::string_view known : {"bid", "shipping_requested", "shipping_completed", "receiving", "received",
                                 "inspecting", "inspection_passed", "warehouse_moving", "storage_waiting"})
    if (event_type == known) return true;
  return false;
}

std::vector<ClassifiedMarketState> market_state_classify(const std::vector<MarketState>& states,
                                                         const MarketStateSelection& selection) {
  std::vector<ClassifiedMarketState> out;
  out.reserve(states.size());
  for (const auto& state : states) {
    ClassifiedMarketState c{state, MarketStateClass::kOther};
    const TradeKey pair{state.kind, state.external_id};
    if (!c.state.unit_id)
      if (auto unit = selection.unit_map.find(pair); unit != selection.unit_map.end()) c.state.unit_id = unit->second;
    if (selection.pairs.contains(pair)) {
      c.cls = MarketStateClass::kPaired;
    } else if (selection.excluded && selection.excluded(state.kind, state.external_id)) {
      c.cls = MarketStateClass::kOther;
    } else if (state.kind == "inventory") {
      if (selection.inventory_ids.contains(state.external_id) && state.event_type &&
          ledger_inventory_event_known(*state.event_type))
        c.cls = MarketStateClass::kSelected;
    } else if (state.kind == "selling") {
      if (selection.selling_ids.contains(state.external_id)) c.cls = MarketStateClass::kSelected;
    }
    out.push_back(std::move(c));
  }
  return out;
}

LedgerResult<std::vector<RegistrationState>> initial_registration_states(
    const std::vector<TradeKey>& trades, const std::vector<ClassifiedMarketState>& states) {
  std::unordered_map<std::string, const ClassifiedMarketState*> by_pair;
  for (const auto& state : states)
    by_pair[ledger_string_pair_encode(state.state.kind, state.state.external_id)] = &state;
  std::vector<RegistrationState> out;
  out.reserve(trades.size());
  for (const auto& [kind, external_id] : trades) {
    auto found = by_pair.find(ledger_string_pair_encode(kind, external_id));
    if (found == by_pair.end() || found->second->cls != MarketStateClass::kSelected)
      return ledger_fail(kReconciliationFailed);
    const MarketState& state = found->second->state;
    const bool inventory = state.kind == "inventory" && state.event_type && ledger_inventory_event_known(*state.event_type);
    out.push_back(RegistrationState{state, inventory});
  }
  return out;
}

}  // namespace nivra::legacy
