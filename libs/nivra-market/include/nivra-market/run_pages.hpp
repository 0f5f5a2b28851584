#pragma once
// Run pages and cursors: one `market_pages` row per (run, category, page), written once
// and never changed, holding the page's compact JSON and its SHA-256; one
// `market_cursors` row per (run, category) holding the category's checkpoint as the
// replay derives it from all the run's pages. Loading re-proves every stored page (body
// parses, names its own row, digest of the re-serialized page equals the stored one,
// storage statuses) and requires the stored cursors to equal the replayed checkpoints,
// so the loaded list is the single trusted view of a run's material.
//
// Every later step of a run (typed pages, resume, validation, publishing) starts from
// market_run_pages_load. The file alone is trusted: the one thing kept between calls is
// the save's memo below, used only while the file provably has not changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/page_checkpoints.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

// A page without rows passes. On an "inventory_in_stock" page every row whose status is
// "storage_retrieving" or "storage_expired" must be of kind "inventory"; on any other
// page no row may have either status. Else INVALID_DATA.
MarketStatus market_page_storage_status_check(const PageResponse& page);

struct RunPages {
  std::vector<PageResponse> pages;  // category bytewise, then page number
  CheckpointMap cursors;            // the stored cursors, equal to the replayed checkpoints
};

// Loads and re-proves the run's pages on the store's connection, opening no transaction
// (callers that need one view of the file call it inside their own). The run row must
// exist (else STORAGE_ERROR) and agree with `run` and `scope`: scope (all seven
// members), task, start time, page contract 2 (CHECKPOINT_CONFLICT; a stored scope text
// that does not parse INVALID_DATA). A body that does not parse is INVALID_DATA; a body
// naming another category or page, or whose canonical digest differs from the stored
// digest, CHECKPOINT_CONFLICT; cursors that differ from the replay CHECKPOINT_CONFLICT;
// the replay's own errors come through. A page number outside 0..2^32-1 is STORAGE_ERROR.
MarketResult<RunPages> market_run_pages_and_cursors_load(MarketStore& store, const MarketScope& scope,
                                                         const MarketRunRecord& run);
// The pages alone.
MarketResult<std::vector<PageResponse>> market_run_pages_load(MarketStore& store, const MarketScope& scope,
                                                              const MarketRunRecord& run);
// The page-contract check of the run (market_run_page_contract) first, then the load.
MarketResult<RunPages> market_run_pages_load_guarded(MarketStore& store, const MarketScope& scope,
                                                     const MarketRunRecord& run);

// The page save's memo of one run (kept in MarketStore::run_memo): the replay state of
// its stored pages as the last save proved them, the totals of the typed page workroom
// check when a typed page save made them, and the store mark read just before that
// save's COMMIT. A save that finds the mark unchanged (no other connection committed,
// no row or table changed through this handle) and the same scope and run adds its
// page to this state instead of reloading and replaying the run; anything else, and
// any refusal or failure, drops it and the save does the full reload.
struct MarketTypedTotals {
  std::int64_t pages = 0;        // typed pages in the store (equal to its receipts)
  std::int64_t store_bytes = 0;  // their encoded bytes
  std::int64_t run_bytes = 0;    // the encoded bytes of the memo's run
};
struct MarketRunMemo {
  MarketStoreMark mark;
  std::string scope_key;
  MarketScope scope;
  MarketRunRecord run;
  CheckpointReplay replay;
  std::optional<MarketTypedTotals> typed;
};

// `memo` (taken out of the store's handle by the caller, so any failure leaves the
// handle without one) when it is of this scope and run and its mark equals the store's
// mark now; else none. Called inside the caller's immediate transaction.
MarketResult<std::shared_ptr<MarketRunMemo>> market_run_memo_take(MarketStore& store,
                                                                  std::shared_ptr<MarketRunMemo> memo,
                                                                  std::string_view scope_key, const MarketScope& scope,
                                                                  const MarketRunRecord& run);

// Saves one page of a run in phase "collecting" with its category's cursor:
// the storage-status rule; the page-contract check and phase "collecting"
// (COLLECTION_INCOMPLETE) before any transaction; then in one immediate transaction the
// load (or the handle's current memo of the run, for a page after every stored page of
// its category), the duplicate test (the same (category, page) stored with any difference is
// CHECKPOINT_CONFLICT; an identical page writes nothing), the replay with the page
// added, the page row and the cursor upsert; and last the commit gate with `now` and
// `clock` (COLLECTION_CLOCK_INVALID, the rate decision's code or WRITE_BLOCKED;
// `clock` moves to `now` only on a commit). A refused save leaves the store unchanged.
MarketStatus market_run_page_save(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                  const PageResponse& page, std::int64_t now, std::optional<std::int64_t>& clock);

}  // namespace nivra::market
