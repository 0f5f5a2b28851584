#pragma once
// The marketplace-held stock of a scope: the trades the marketplace still holds (asks
// bidding, items in its storage, sold items not yet settled), derived from the effective
// view, with the rows the latest whole listing no longer shows and the rows whose ask was
// left unresolved. Also the time reads it rests on: when the scope's whole listing was
// last synced and the newest row observation times of its receipts and batches
// (compaction proves the sync time unchanged across a fold), and the row rules (ask id,
// product id, self-reference) that the sold-ask and review reads share.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot.hpp"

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

// The larger present of overlay_whole_max_observed_at and the newest row observation of
// the stored page batches whose result has an overlay revision of at most `revision`.
LedgerResult<std::optional<std::int64_t>> overlay_observed_at_upto(LegacyStore& store, std::string_view scope_key,
                                                                   std::int64_t revision);

// What the newest stored whole-listing receipts say the marketplace listed.
struct WholeListingEvidence {
  std::set<TradeKey> keys;
  std::optional<std::int64_t> observed_at;  // absent: marks nothing gone
  bool active_only = false;
  friend bool operator==(const WholeListingEvidence&, const WholeListingEvidence&) = default;
};

// From the two newest receipts of the scope (none without the table or a receipt), in the
// caller's transaction. A receipt over 64,000,000 bytes, with a digest that does not
// match, that does not read or that names another scope is RECONCILIATION_FAILED.
LedgerResult<std::optional<WholeListingEvidence>> kream_whole_listing_evidence(LegacyStore& store,
                                                                               const LegacyScope& scope);

// Whether a held trade of `status`, last seen at `gone_time`, is missing from the listing.
bool kream_holding_gone(std::string_view status, std::int64_t gone_time, const TradeKey& key,
                        const WholeListingEvidence& evidence);

// Whether the observation's own references name its external id.
bool observation_self_referenced(const LedgerObservation& row);
// The ask number of a self-referenced "selling" observation with one consistent "ask"
// reference of canonical unsigned 64-bit digits.
std::optional<std::string> kream_holding_ask_id(const LedgerObservation& row);
// The product id when it is canonical unsigned 64-bit digits.
std::optional<std::string> kream_holding_product_id(const LedgerObservation& row);

struct KreamHoldingRow {
  std::string key;  // kind ":" externalId
  std::string group;
  std::string product_name;
  std::string model_code;
  std::string option;
  std::optional<std::string> price;
  std::string status;
  std::string observed_at;
  std::optional<std::string> ask_id;
  std::optional<std::string> product_id;
  friend bool operator==(const KreamHoldingRow&, const KreamHoldingRow&) = default;
};

struct KreamHoldingCounts {
  std::uint64_t bidding = 0;
  std::uint64_t in_stock = 0;
  std::uint64_t pending = 0;
  friend bool operator==(const KreamHoldingCounts&, const KreamHoldingCounts&) = default;
};

struct KreamHoldings {
  std::int64_t revision = 0;
  std::optional<std::string> last_observed_at;
  std::optional<std::string> whole_synced_at;
  std::vector<KreamHoldingRow> rows;
  KreamHoldingCounts counts;
  std::vector<KreamHoldingRow> gone_rows;
  std::vector<KreamHoldingRow> unconfirmed_rows;
  friend bool operator==(const KreamHoldings&, const KreamHoldings&) = default;
};

// The group of a held status ("bidding", "inStock", "pending"); empty for "settled" and
// "canceled", which the marketplace no longer holds; none for a status it does not know.
std::optional<std::string_view> kream_holding_group(std::string_view status);

// The held stock of a scope in a read transaction of its own; nothing is written and a
// failure gives no partial result.
LedgerResult<KreamHoldings> kream_holdings_read(LegacyStore& store, const LegacyScope& scope,
                                                const EffectiveViewServices& services = {});

}  // namespace nivra::legacy
