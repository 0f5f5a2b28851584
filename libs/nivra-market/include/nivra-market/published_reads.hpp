#pragma once
// Reading published runs: the seller's current asks and storage asks of a published
// "active" run, the freshness anchor of the newest published "history" run, and the
// finished trades of the published history runs that may be reused. Every read runs in
// one deferred read transaction and re-proves what it returns from the stored pages and
// typed pages.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/trade_evidence.hpp"

namespace nivra::market {

inline constexpr std::string_view kStorageAskUnproven = "STORAGE_ASK_UNPROVEN";
inline constexpr std::int64_t kPublishedRunMaxAge = 86'400;

// An ask id as the reads accept it: a non-zero unsigned 64-bit value in canonical
// decimal (no sign, no leading zero).
bool market_ask_id_text(std::string_view text);

// The current asks ("selling_bidding" rows) of a published active run at most a day
// old. COLLECTION_INCOMPLETE for another phase or task; COLLECTION_CLOCK_INVALID for a
// now before the run's start, a page's time or a typed page's save; WORKSHOP_EXPIRED
// for an older run; TRADE_EVIDENCE_MISSING for a page without its typed page;
// INVALID_DATA for a row that is not a sound selling bid (kind, status, ask id from its
// first ask reference, product id, size, price 1 to 100,000,000) or repeats an ask id.
MarketResult<std::vector<TradeEvidenceRow>> market_published_read(MarketStore& store, const MarketScope& scope,
                                                                  const MarketRunRecord& run, std::int64_t now);
// The storage asks ("inventory_in_stock" rows of kind "inventory", status "bid") of a
// published active run, as market_published_read; the ask id may also come from the
// listed ask, the size is at most 128 characters without control characters; rows
// without any ask id are skipped, and STORAGE_ASK_UNPROVEN when no row was accepted
// and some were skipped so.
MarketResult<std::vector<TradeEvidenceRow>> market_storage_asks_read(MarketStore& store, const MarketScope& scope,
                                                                     const MarketRunRecord& run, std::int64_t now);

// The freshness anchor of the newest published history run: the earliest detail time
// of its finished rows not settled for good; else its start time when no row is settled
// for good; else none (also with no published history run).
MarketResult<std::optional<std::int64_t>> market_latest_run_state(MarketStore& store, const MarketScope& scope,
                                                                  std::int64_t now);

// (category, ask id) -> the reusable finished trade: for every key the newest published
// history run decides; an id it lists as unresolved is never reused; a row is reused
// when it is "canceled" or "settled" with a detail time not after now and at most a
// day old, or settled for good. Damaged runs and pages are skipped.
using FinishedTrades = std::map<std::pair<std::string, std::string>, TradeEvidenceRow>;
MarketResult<FinishedTrades> market_scope_history_state(MarketStore& store, const MarketScope& scope,
                                                        std::int64_t now);

}  // namespace nivra::market
