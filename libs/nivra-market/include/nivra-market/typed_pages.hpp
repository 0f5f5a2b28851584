#pragma once
// Typed pages and receipts of a run's saved pages: the store-side reads every user of
// stored trade evidence goes through. A saved page may carry a typed page
// (`market_typed_pages`: a PageBody text, its digest and byte count), its receipt
// (`market_typed_receipts`) and a resume row (`market_page_resume`). This module checks
// the sizes and pairing of one page's typed page and receipt before the deep check,
// guards the addition of a new typed page against the workroom limits, and loads a run's
// resumable material.
//
// The checks only read, on the store's connection; callers run them inside their own
// immediate transaction so the counts and rows belong to one state of the file. The
// typed page save writes a pair in a transaction of its own. SQLite failures are
// STORAGE_ERROR.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/page_checkpoints.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/stored_trade.hpp"

namespace nivra::market {

inline constexpr std::string_view kTradeEvidenceMissing = "TRADE_EVIDENCE_MISSING";

// The typed page of `page` (named by its category and page number) in run `run` under
// `scope_key`: none when the page has neither typed page nor receipt; the verified pair
// (typed_page_pair_verify) when both pass; TRADE_EVIDENCE_INVALID for a receipt without
// its typed page, a typed page without receipt, a body over 67,108,864 bytes or unequal
// to encoded_bytes (a negative count included), a receipt over 4,096 bytes, or a failed
// deep check. A typed page that vanishes between the two reads is STORAGE_ERROR.
MarketResult<std::optional<VerifiedTypedPair>> market_typed_page_pair_check(MarketStore& store,
                                                                            std::string_view scope_key,
                                                                            const MarketRunRecord& run,
                                                                            const PageResponse& page);

struct TypedWorkroomLimits {
  std::int64_t run_bytes = 67'108'864;     // typed page bytes of one run
  std::int64_t store_bytes = 268'435'456;  // typed page bytes of the whole store
  std::int64_t store_pages = 4'096;        // typed pages in the whole store
};
// The collection engine's limits.
inline constexpr TypedWorkroomLimits kTypedWorkroomLimits{};

// Whether a typed page of `new_bytes` may be added to run `run_id`. First the store must
// be sound (TRADE_EVIDENCE_INVALID for negative sums, unequal typed page and receipt
// counts, a row whose encoded_bytes is negative or not its body's length, or any
// unpaired typed page or receipt anywhere in the store); then TRADE_WORKROOM_LIMIT
// when the store already holds `store_pages` typed pages, or when the store's or the
// run's bytes plus `new_bytes` would overflow or pass their limit (tested in that order).
MarketStatus market_typed_pages_workroom_check(MarketStore& store, std::string_view scope_key,
                                               std::string_view run_id, std::int64_t new_bytes,
                                               const TypedWorkroomLimits& limits = kTypedWorkroomLimits);

// The rows of one page's typed page and receipt as they are stored.
struct TypedPageRows {
  std::string category;
  std::uint32_t page = 0;
  std::string body, digest, receipt, receipt_digest;
};

// Stores a page's typed page and receipt in one immediate transaction: the workroom
// check for the body's byte count (its refusals as above), then the two rows
// (STORAGE_ERROR when SQLite refuses one, a missing page or a pair already stored
// included). While the page save's memo of `run` is current it carries the workroom
// totals, so a run saved page by page does not re-read the whole store each time.
MarketStatus market_typed_page_pair_save(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                         const TypedPageRows& rows,
                                         const TypedWorkroomLimits& limits = kTypedWorkroomLimits);

// One resumable page: the page, its verified typed page pair, and its typed page with the
// resume row (TypedPage::resume is always set here).
struct ResumeEntry {
  PageResponse page;
  VerifiedTypedPair pair;
  TypedPage typed;
};

struct ResumeMaterial {
  MarketRunRecord run;
  std::vector<ResumeEntry> entries;  // page order of the load
  CheckpointMap cursors;
  std::int64_t latest_saved_at = 0;  // the latest receipt saved_at; 0 without entries
};

// Loads what resuming `run` needs: its pages (market_run_pages_load with the run's own
// scope; its errors come through), then for every page whose category is not in
// `skip_categories` its typed page pair (none is TRADE_EVIDENCE_MISSING, errors come
// through), its body and its resume row, the body re-checked against the page with the
// resume row (TRADE_EVIDENCE_INVALID); and the run's cursors. A page without a resume
// row, or with a digest that is not 64 lower-case hex digits or evidence bytes over
// 67,108,864, makes the whole answer none: the run cannot be resumed from the store.
MarketResult<std::optional<ResumeMaterial>> market_run_resume_material_load(
    MarketStore& store, std::string_view scope_key, const MarketRunRecord& run,
    const std::vector<std::string>& skip_categories);

}  // namespace nivra::market
