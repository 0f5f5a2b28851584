#pragma once
// One-pass conversions of stored rows into records: each row yields one record or the
// pass stops at the first row that is not sound, and the output keeps the input order.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <map>

#include "nivra-legacy/history_acc.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/review_reasons.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// A stored body and, for the overlay's and the initial inventory's tables, its digest
// (the migrated base keeps none).
struct StoredBodyRow {
  std::string body;
  std::optional<std::string> body_digest;
};

// The digest, when there is one, is compared before the body is read:
// RECONCILIATION_FAILED when it differs (an upper-case digest differs), INVALID_DATA
// when the body is not the record.
LedgerResult<std::vector<PhysicalUnit>> stored_unit_rows_decode(std::span<const StoredBodyRow> rows);
LedgerResult<std::vector<Sale>> stored_sale_rows_decode(std::span<const StoredBodyRow> rows);

// Import rows keyed by their record key, in input order.
std::vector<std::pair<std::string, ImportRow>> import_rows_keyed(std::span<const ImportRow> rows);

// The effective view builder's keyed copies: market states by trade key; the entries of
// an observation map in key order; each trade's review reasons from its history and,
// when `states` holds one, its migrated market state.
std::vector<std::pair<TradeKey, MarketState>> market_states_keyed(std::span<const MarketState> states);
std::vector<std::pair<std::string, LedgerObservation>> observation_map_entries(
    const std::map<std::string, LedgerObservation>& map);
std::vector<std::pair<TradeKey, std::vector<ReviewReason>>> trade_history_pairs(
    const std::map<TradeKey, HistoryAcc>& histories, const std::map<TradeKey, MarketState>& states);

}  // namespace nivra::legacy
