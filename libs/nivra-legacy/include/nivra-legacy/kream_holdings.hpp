#pragma once
// The marketplace-held stock's time reads: when the scope's whole listing was last
// synced, and the newest row observation time of its whole-listing receipts (stored
// and folded by compaction). Compaction proves the sync time unchanged across a fold.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::legacy {

// RFC 3339 UTC with "+00:00" and whole seconds; RECONCILIATION_FAILED outside the calendar.
LedgerResult<std::string> ledger_epoch_text(std::int64_t seconds);

// The larger present of the compaction summary's wholeMaxObservedAt and the newest row
// observation of the stored receipts; none when neither has one.
LedgerResult<std::optional<std::int64_t>> overlay_whole_max_observed_at(LegacyStore& store,
                                                                        std::string_view scope_key);

// The time of the last whole-listing sync: none without the whole-listing table, or
// while fewer than two receipts (stored and folded) exist and none is active-only;
// otherwise the newest row observation time (the epoch when there is none). In the
// caller's transaction.
LedgerResult<std::optional<std::string>> kream_whole_synced_at(LegacyStore& store, const LegacyScope& scope);

}  // namespace nivra::legacy
