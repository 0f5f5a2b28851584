#pragma once
// The compaction records of the overlay, kept in `ledger_overlay_records` under kind
// "compaction": one CompactedScope per scope (record key "scope") and one CompactedTrade
// per trade (record key: the trade's string pair key). Their writers, the checks a
// stored or newly built record passes, the full load of a scope's compaction state and
// the short summary the holdings read. Every failure to accept stored compaction data
// is RECONCILIATION_FAILED; nothing is repaired.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/history_acc.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

inline constexpr std::string_view kCompactionKind = "compaction";
inline constexpr std::string_view kCompactionScopeKey = "scope";

struct CompactedScope {
  std::uint32_t version = 1;
  std::uint64_t compactions = 0;
  std::uint64_t pairs = 0;
  std::string pairs_digest;
  std::uint64_t batches = 0;
  std::int64_t pages_revision = 0;
  std::uint64_t whole_receipts = 0;
  OptI64 whole_max_observed_at;  // written as null when absent
  friend bool operator==(const CompactedScope&, const CompactedScope&) = default;
};

// One folded observation event: its event id and its row key.
struct CompactedProducer {
  std::string event;
  std::string payload;
  friend bool operator==(const CompactedProducer&, const CompactedProducer&) = default;
};

// One of the trade's newest events, with its row when kept (left out when not).
struct CompactedLatest {
  std::string event;
  std::optional<LedgerObservation> row;
  friend bool operator==(const CompactedLatest&, const CompactedLatest&) = default;
};

struct CompactedTrade {
  std::string kind;
  std::string external_id;
  std::vector<CompactedProducer> producers;
  std::int64_t latest_at = 0;
  std::vector<CompactedLatest> latest;
  HistoryAcc history;
  friend bool operator==(const CompactedTrade&, const CompactedTrade&) = default;
};

NIVRA_LEDGER_RECORD(CompactedScope);
NIVRA_LEDGER_RECORD(CompactedProducer);
NIVRA_LEDGER_RECORD(CompactedLatest);
NIVRA_LEDGER_RECORD(CompactedTrade);

// A stored scope body: at most 64,000,000 bytes, read strictly, and written again to
// exactly the same bytes; any failure is RECONCILIATION_FAILED.
LedgerResult<CompactedScope> compacted_scope_read(std::string_view body);

// The trade check (every failure RECONCILIATION_FAILED, a digest that cannot be
// computed as it came): kind, non-empty id, producers and latest, positive latestAt,
// both lists strictly ascending by event, a valid non-empty history whose largest last
// is latestAt, the id's text check, each producer's event the row digest of its
// payload, each latest entry naming a producer and its kept row checked, of this trade,
// observed at latestAt and with that producer's payload as its row key.
LedgerStatus compacted_trade_check(std::string_view scope_key, const CompactedTrade& trade);

bool compacted_latest_order_broken(std::span<const CompactedLatest> latest);
void compacted_latest_events_collect(std::span<const CompactedLatest> latest, std::set<std::string>& events);

// A stored row of kind "compaction".
struct CompactionRow {
  std::string record_key;
  std::string body;
};
// A scope's compaction state: the scope record, its trades in record-key order and
// their (record key, body digest) pairs.
struct CompactionState {
  CompactedScope scope;
  std::vector<CompactedTrade> trades;
  std::vector<std::pair<std::string, std::string>> pairs;
};
// The full load from the scope's rows in record-key order: none without rows; every
// row checked (canonical bodies, keys, the trade check), one scope row, version 1, a
// non-negative pages revision, `pairs` equal to the trade rows and the pairs digest
// recomputed from the bodies. The stored body_digest column is not consulted.
LedgerResult<std::optional<CompactionState>> overlay_compaction_state_load(std::string_view scope_key,
                                                                           std::span<const CompactionRow> rows);

// Writes (insert or replace body and digest) the scope record or one trade record in
// the caller's transaction: INVALID_DATA when it cannot be written, STORAGE_ERROR.
LedgerStatus compacted_scope_put(base::Db& db, std::string_view scope_key, const CompactedScope& scope);
LedgerStatus compacted_trade_put(base::Db& db, std::string_view scope_key, std::string_view record_key,
                                 const CompactedTrade& trade);
// The same through the caller's statement cache, prepared once for many trades.
LedgerStatus compacted_trade_put(base::StmtCache& statements, std::string_view scope_key, std::string_view record_key,
                                 const CompactedTrade& trade);

// The scope record's wholeReceipts and wholeMaxObservedAt, or (0, none) without one; a
// body that does not match its body_digest or does not read canonically is
// RECONCILIATION_FAILED.
struct CompactionSummary {
  std::uint64_t whole_receipts = 0;
  OptI64 whole_max_observed_at;
  friend bool operator==(const CompactionSummary&, const CompactionSummary&) = default;
};
LedgerResult<CompactionSummary> overlay_compaction_scope_summary(base::Db& db, std::string_view scope_key);

}  // namespace nivra::legacy
