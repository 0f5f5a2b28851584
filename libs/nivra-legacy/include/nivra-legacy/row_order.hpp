#pragma once
// Orders and classes the ledger applies to rows it has read: the sales overview's row
// order, the class of every migrated market state, and the registration lookup among the
// classified states.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// The sales overview order over any row with `kind`, `expected_settlement_date` (an
// optional text) and `key`: "selling" rows first, then rows without a settlement date,
// then by settlement date, kind and key, all compared as bytes. Sort stably with it.
template <class Row>
bool sales_overview_row_less(const Row& a, const Row& b) {
  const bool a_selling = a.kind == "selling";
  const bool b_selling = b.kind == "selling";
  if (a_selling != b_selling) return a_selling;
  if (a.expected_settlement_date.has_value() != b.expected_settlement_date.has_value())
    return !a.expected_settlement_date.has_value();
  if (a.expected_settlement_date && *a.expected_settlement_date != *b.expected_settlement_date)
    return *a.expected_settlement_date < *b.expected_settlement_date;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.key < b.key;
}

// The class of a migrated market state.
enum class MarketStateClass : std::uint8_t {
  kSelected = 0,  // a listed selling trade, or a listed inventory trade at a known event
  kPaired = 1,    // its (kind, external id) pair is in the stored pair set
  kOther = 2,
};

struct ClassifiedMarketState {
  MarketState state;
  MarketStateClass cls = MarketStateClass::kOther;
};

// The inputs the stored-history load supplies.
struct MarketStateSelection {
  std::map<TradeKey, std::string> unit_map;  // fills a state's missing unit id
  std::set<TradeKey> pairs;
  std::function<bool(std::string_view kind, std::string_view external_id)> excluded;
  std::set<std::string> selling_ids;
  std::set<std::string> inventory_ids;
};

// The inventory event types the ledger knows.
bool ledger_inventory_event_known(std::string_view event_type);

// One classified copy per state, in input order.
std::vector<ClassifiedMarketState> market_state_classify(const std::vector<MarketState>& states,
                                                         const MarketStateSelection& selection);

struct RegistrationState {
  MarketState state;
  bool inventory = false;  // an "inventory" state at a known inventory event
};

// For each requested trade in order, the selected state of its (kind, external id); the
// last state of a pair wins. A trade without a state, or whose state is not selected,
// fails the whole lookup with RECONCILIATION_FAILED.
LedgerResult<std::vector<RegistrationState>> initial_registration_states(
    const std::vector<TradeKey>& trades, const std::vector<ClassifiedMarketState>& states);

}  // namespace nivra::legacy
