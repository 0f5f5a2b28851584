#pragma once
// Stored history: one record per imported scope of what its import covered (the source's
// fingerprint, the migrated base's digest, which trades the migrated market states
// already cover), written once inside the import's transaction and checked against the
// migrated snapshot whenever it is read back.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

using StoredHistory = SourceHistoryProof;

// The external ids of the snapshot's market states of `kind`, in byte order, each once.
std::vector<std::string> legacy_covered_keys(const LegacySnapshot& snapshot, std::string_view kind);

// The (kind, external id) pairs of the snapshot's "selling" and "inventory" observations
// whose status (event type) is "canceled" or "inspection_failed", and of its "selling"
// registration candidates.
std::set<TradeKey> legacy_closed_trade_keys(const LegacySnapshot& snapshot);

// What the source reader knows of the source's history.
struct SourceHistoryFacts {
  bool has_history = false;
  std::string fingerprint;
  std::string base_digest;
  LegacyScope scope;
};

// None when the source declares no history; RECONCILIATION_FAILED when the source's
// scope or base digest does not match the snapshot; else the protocol-2 record.
LedgerResult<std::optional<StoredHistory>> legacy_stored_history_build(const SourceHistoryFacts& source,
                                                                       const LegacySnapshot& snapshot,
                                                                       bool observations_present,
                                                                       bool candidates_present);
// The same, given the snapshot's digest (legacy_snapshot_digest) that the caller already
// computed, so the snapshot is not written a second time.
LedgerResult<std::optional<StoredHistory>> legacy_stored_history_build(const SourceHistoryFacts& source,
                                                                       const LegacySnapshot& snapshot,
                                                                       std::string_view snapshot_digest,
                                                                       bool observations_present,
                                                                       bool candidates_present);

// Writes the scope's row inside the caller's transaction: INVALID_DATA when the body
// cannot be written, LIMIT_EXCEEDED past 64,000,000 bytes, STORAGE_ERROR when the row
// cannot be inserted (a second row for the scope included).
LedgerStatus legacy_stored_history_write(LegacyStore& store, const StoredHistory& history);

// The base a caller expects the history to record.
struct ExpectedBase {
  std::string fingerprint;
  std::string digest;
};

// The scope's checked history, or none without a row. A body over the cap, with a
// wrong digest or that does not read is OUTBOX_CORRUPT; with an expected base and a
// snapshot, a history that does not match them is OUTBOX_CORRUPT too.
LedgerResult<std::optional<StoredHistory>> legacy_stored_history_read(LegacyStore& store, const LegacyScope& scope,
                                                                      const std::optional<ExpectedBase>& expected,
                                                                      const LegacySnapshot* snapshot);

}  // namespace nivra::legacy
