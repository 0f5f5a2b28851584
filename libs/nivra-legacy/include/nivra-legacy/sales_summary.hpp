#pragma once
// What a scope's ledger holds, in counts and exact money totals: the summary that the
// import preview shows, that the import stores beside its result and compares after
// writing, and that the source validation takes the orphan count from.
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// The list lengths (under their record-kind names), unit statuses, money totals (an
// absent amount counted apart, never as 0), references that point nowhere, open
// reviews, sales without a date, deleted units and units still in stock.
// LIMIT_EXCEEDED when a total leaves the signed 64-bit range.
LedgerResult<LegacySummary> legacy_snapshot_counts(const LegacySnapshot& snapshot);

}  // namespace nivra::legacy
