#include "nivra-legacy/stored_rows.hpp"

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {

namespace {

template <class T>
LedgerResult<std::vector<T>> decode_rows(std::span<const StoredBodyRow> rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.body_digest && ledger_digest_hex(row.body) != *row.body_digest) return ledger_fail(kReconciliationFailed);
    auto record = ledger_decode<T>(row.body);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

LedgerResult<std::vector<PhysicalUnit>> stored_unit_rows_decode(std::span<const StoredBodyRow> rows) {
  return decode_rows<PhysicalUnit>(rows);
}

LedgerResult<std::vector<Sale>> stored_sale_rows_decode(std::span<const StoredBodyRow> rows) {
  return decode_rows<Sale>(rows);
}

std::vector<std::pair<std::string, ImportRow>> import_rows_keyed(std::span<const ImportRow> rows) {
  std::vector<std::pair<std::string, ImportRow>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({overlay_record_key(row), row});
  return out;
}

std::vector<std::pair<TradeKey, MarketState>> market_states_keyed(std::span<const MarketState> states) {
  std::vector<std::pair<TradeKey, MarketState>> out;
  out.reserve(states.size());
  for (const auto& state : states) out.emplace_back(TradeKey{state.kind, state.external_id}, state);
  return out;
}

std::vector<std::pair<std::string, LedgerObservation>> observation_map_entries(
    const std::map<std::string, LedgerObservation>& map) {
  return {map.begin(), map.end()};
}

std::vector<std::pair<TradeKey, std::vector<ReviewReason>>> trade_history_pairs(
    const std::map<TradeKey, HistoryAcc>& histories, const std::map<TradeKey, MarketState>& states) {
  std::vector<std::pair<TradeKey, std::vector<ReviewReason>>> out;
  out.reserve(histories.size());
  for (const auto& [key, history] : histories) {
    auto state = states.find(key);
    out.emplace_back(key, history_reasons(history, state == states.end() ? nullptr : &state->second));
  }
  return out;
}

}  // namespace nivra::legacy
