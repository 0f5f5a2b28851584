#pragma once
// The per-trade accumulator that the effective view builder and the overlay compaction
// share: every folded observation row of one marketplace trade (its producers and its
// history) and the set of its newest rows. Rows come from stored page batches one by
// one, or from a previous compaction record as a whole.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/history_acc.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

struct TradeAcc {
  bool has_observations = false;
  std::int64_t latest_at = 0;
  // Event id -> the row observed at latest_at; a compacted entry may still lack its row.
  std::map<std::string, std::optional<LedgerObservation>> latest;
  std::map<std::string, std::string> producers;  // event id -> row key
  HistoryAcc history;
};

// What a finished accumulator keeps.
struct TradeLatest {
  std::int64_t latest_at = 0;
  std::map<std::string, LedgerObservation> rows;  // event id -> row
  HistoryAcc history;
  friend bool operator==(const TradeLatest&, const TradeLatest&) = default;
};

// Folds one row: its producer and history always; its latest entry when it is not older
// than the newest row so far (a newer row starts the set again; of two rows under one
// event at the same time the one with the smaller observation digest stays).
LedgerStatus trade_acc_add_row(TradeAcc& acc, const std::string& event, const std::string& row_key,
                               const LedgerObservation& row);

// The latest time, rows and history; RECONCILIATION_FAILED without any observation or
// with a latest entry that never got its row.
LedgerResult<TradeLatest> trade_acc_finish(const TradeAcc& acc);

// Folds a previous compaction record of the same trade: its producers, its history and
// its latest entries at its latestAt. An entry without its row takes the evidence's
// observation of that event; a missing one or one observed before latestAt is
// RECONCILIATION_FAILED.
LedgerStatus trade_acc_merge_compacted(TradeAcc& acc, const CompactedTrade& previous,
                                       const std::map<std::string, LedgerObservation>& evidence);

// The compaction record of the accumulator: producers and latest in event order, where a
// latest row is left out when the evidence holds that event observed after latestAt or
// exactly equal to the row. RECONCILIATION_FAILED without a complete latest set.
LedgerResult<CompactedTrade> trade_acc_to_compacted(const TradeAcc& acc, const std::pair<std::string, std::string>& key,
                                                    const std::map<std::string, LedgerObservation>& evidence);

}  // namespace nivra::legacy
