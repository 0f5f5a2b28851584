#pragma once
// Whole-run verification: the checks that prove a collection run is whole before its
// data is applied and published. The evidence checks here run on a run's pages as the
// store gives them back; the stored-evidence check reads the run's evidence row and
// typed pages through the store's connection, inside whatever transaction its caller
// holds. None of them writes.
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nivra::market {

// An Evidence against the run's pages: the evidence test with the trade workroom check
// (SCOPE_MISMATCH, TRAVERSAL_EVIDENCE_INVALID, TRADE_WORKROOM_LIMIT, COLLECTION_INCOMPLETE,
// CHECKPOINT_CONFLICT, COLLECTION_CLOCK_INVALID).
MarketStatus market_evidence_entries_check(const MarketScope& scope, const MarketRunRecord& run,
                                           const std::vector<PageResponse>& pages, const Evidence& evidence);

// Every page must have its stored typed page and receipt (TRADE_EVIDENCE_MISSING; the
// pair check's own errors come through) and an entry (TRAVERSAL_EVIDENCE_INVALID) whose
// receipt digest is the stored receipt's (TRADE_EVIDENCE_INVALID).
MarketStatus market_trade_evidence_missing(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                           const std::vector<PageResponse>& pages, const Evidence& evidence);

// The run's stored evidence against its pages: false when the run has no evidence row;
// true when the row (mode, sizes, body digest, body), its entries, the run's stored
// verified_at (not null, not before the evidence's: COLLECTION_CLOCK_INVALID) and the
// pages' typed pages all hold. A failing statement is STORAGE_ERROR.
MarketResult<bool> market_validation_evidence_check(MarketStore& store, const MarketScope& scope,
                                                    const MarketRunRecord& run,
                                                    const std::vector<PageResponse>& pages);

}  // namespace nivra::market
