#pragma once
// Whole-run verification: the checks that prove a collection run is whole before its
// data is applied and published. The evidence checks here run on a run's pages as the
// store gives them back; the stored-evidence check reads the run's evidence row and
// typed pages through the store's connection, inside whatever transaction its caller
// holds. None of them writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nivra::market {

// A page read during collection as a traversal page: the normalizer's traversal material
// must be present and 64 lower-case hex digits, and the page's list time (the earliest
// list observation of its rows, or the page's time without rows) 1 to the page's time;
// else TRAVERSAL_EVIDENCE_INVALID. Building the page and its typed page passes its own
// errors on.
MarketResult<TraversalPage> market_traversal_page_check(const NormalizedListPage& normalized,
                                                        const std::optional<std::string>& traversal_material,
                                                        std::uint32_t page, const std::optional<std::string>& cursor);

// A stored page and its typed page (with its resume row) as a traversal page, for a run
// that resumes: the typed page must belong to the page, carry a 64-hex traversal
// material, and the page's total basis be "unknown" with its list time 1 to its time;
// else TRAVERSAL_EVIDENCE_INVALID.
MarketResult<TraversalPage> market_stored_page_check(const PageResponse& page, const TypedPage& typed);

// A stored typed receipt: the body and the digest stored with it.
using TypedReceipt = ReceiptWithDigest;

struct VerifiedTraversal {
  MarketScope scope;
  MarketRunRecord run;
  Evidence evidence;
};

// Proves a run whole from its first pass, the first pass's stored receipts (one per
// page, any order) and the replay made after every page was saved, and builds its
// Evidence. The run must be the scope's, the session identity the scope's (INVALID_DATA,
// SCOPE_MISMATCH); each list at most 900 pages (TRADE_WORKROOM_LIMIT), each page sound
// and once (TRAVERSAL_EVIDENCE_INVALID), each list the run's closed page chains; the
// replay must have read the same pages with the same time-free content
// (CHECKPOINT_CONFLICT) no earlier than the first pass observed them
// (COLLECTION_CLOCK_INVALID); every receipt must be the one rebuilt from its page and
// saved after it was observed (TRADE_EVIDENCE_INVALID). No replay page is
// COLLECTION_INCOMPLETE. The Evidence passes the entries check before it is returned.
MarketResult<VerifiedTraversal> market_whole_run_verify(const MarketScope& scope, const MarketRunRecord& run,
                                                        const MarketBinding& identity,
                                                        const std::vector<TraversalPage>& first_pass,
                                                        const std::vector<TypedReceipt>& receipts,
                                                        const std::vector<TraversalPage>& replay);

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
