#pragma once
// Folding one observed trade into the overlay: whether the row repeats a recorded
// event, applies, or needs review; the overlay records it writes; and the changes to
// the caller's working snapshot, so that the next row of the same batch sees them.
// Runs inside the caller's write transaction; on any error the caller rolls back and
// drops the snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

struct OverlaySnapshotEdits;

// Classifies `row` against `snapshot`, writes its records and returns its outcome:
// "duplicate" (null reason), "applied" (null reason) or "review" with the last reason
// that is not an attention mark. COMMAND_CONFLICT for a recorded event id with another
// row key, RECONCILIATION_FAILED for unreadable or other stored trade evidence,
// INVALID_DATA for a time outside the calendar or rejected attention marks,
// LIMIT_EXCEEDED for a counter or question list at its limit, STORAGE_ERROR.
// `edits`, when given, gets every element of `snapshot` changed in place; elements are
// otherwise only appended at the ends of its lists.
LedgerResult<LedgerRowOutcome> overlay_row_outcome_classify(base::StmtCache& statements, std::string_view scope_key,
                                                            LegacySnapshot& snapshot, const LedgerObservation& row,
                                                            OverlaySnapshotEdits* edits = nullptr);

// Writes a record's compact text and its digest under (kind, record key).
template <class T>
LedgerStatus overlay_record_put(base::StmtCache& statements, std::string_view scope_key, std::string_view kind,
                                std::string_view record_key, const T& record);

// The trade-evidence body stored under an event id, if any.
LedgerResult<std::optional<std::string>> overlay_trade_evidence_body_read(base::StmtCache& statements,
                                                                          std::string_view scope_key,
                                                                          std::string_view record_key);

// The market state a row sets (reviewRequired false). INVALID_DATA for a time outside
// the calendar.
LedgerResult<MarketState> overlay_market_state_from_row(const LedgerObservation& row, const OptText& unit_id,
                                                        std::string_view event_id);

// RFC 3339 UTC with whole seconds and "+00:00"; INVALID_DATA outside years 0000-9999.
LedgerResult<std::string> overlay_time_text(std::int64_t seconds);

// "available", "selling" or "sold", from the unit's other trades.
std::string overlay_unit_status_derive(const LegacySnapshot& snapshot, std::string_view unit_id,
                                       const LedgerObservation& row);

// Records a cancel-type row among the unit's attention questions.
LedgerStatus overlay_unit_attention_merge(PhysicalUnit& unit, const LedgerObservation& row);

}  // namespace nivra::legacy
