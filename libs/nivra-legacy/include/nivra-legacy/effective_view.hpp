#pragma once
// The effective view of one scope: the migrated base with the registered initial
// inventory, the overlay records, the stored page batches, the compaction records, the
// whole-listing receipts and the manual links folded in, every stored piece re-derived
// from the others and compared. A disagreement is RECONCILIATION_FAILED; nothing is
// repaired and nothing is written. Runs on the caller's connection inside whatever
// transaction the caller holds.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/initial_links.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/review_reasons.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/trade_accumulator.hpp"
#include "nivra-legacy/unresolved_asks.hpp"

namespace nivra::legacy {

struct EffectiveView {
  OptI64 latest_observed_at;
  OverlayScopeView view;
  // The base with the initial inventory and the market states derived from the overlay's
  // latest rows; its units and sales are left empty (the view's snapshot holds them).
  LegacySnapshot derived_snapshot;
  std::map<TradeKey, LedgerObservation> market_support;
  std::map<TradeKey, LedgerObservation> trade_latest;
  std::set<TradeKey> base_only_market_states;
  std::map<TradeKey, MarketState> base_market_states;
  std::set<TradeKey> ambiguous_latest_trades;
  std::map<TradeKey, std::vector<ReviewReason>> trade_review_reasons;
  UnresolvedAskMap unresolved_asks;
  std::map<std::string, LedgerObservation> accepted_evidence;  // by record key
  friend bool operator==(const EffectiveView&, const EffectiveView&) = default;
};

// The manual layer's links as external references the view gains: given the view, the
// accepted evidence, the covered event ids and each trade's latest rows. Asked only when
// the store holds manual intents of format version 3 for the scope.
class ManualLinkSource {
 public:
  virtual ~ManualLinkSource() = default;
  virtual LedgerResult<std::vector<ExternalRef>> links(LegacyStore& store, const LegacyScope& scope,
                                                       const OverlayScopeView& view,
                                                       const std::map<std::string, LedgerObservation>& accepted,
                                                       const std::set<std::string>& covered,
                                                       const std::map<TradeKey, TradeLatest>& latest) = 0;
};
// The source used while the manual link layer cannot be read: BACKUP_INVALID.
ManualLinkSource& manual_link_source_unavailable();

// The neighbouring layers the builder consults. An empty `manual_links` means the manual
// link layer cannot be read here (manual_link_source_unavailable); an empty
// `initial_links` means the initial-inventory store's own reads (initial_link_store_stored).
struct EffectiveViewServices {
  ManualLinkSource* manual_links = nullptr;
  InitialLinkStore* initial_links = nullptr;
};

// The view, none when the scope has neither a stored ledger nor an overlay, or an error:
// LIMIT_EXCEEDED for an oversized base read or batch table, STORAGE_ERROR for a failed
// record-key or batch statement, RECONCILIATION_FAILED for anything that does not hold
// together, and the errors of the services it calls.
LedgerResult<std::optional<EffectiveView>> overlay_effective_view_build(LegacyStore& store, const LegacyScope& scope,
                                                                        const EffectiveViewServices& services = {});

// Whether the store holds a manual intent of format version 3 for the scope: false
// without the manual intents table (the scope is not checked then), INVALID_SCOPE for
// a bad scope, STORAGE_ERROR.
LedgerResult<bool> overlay_manual_v3_present(LegacyStore& store, const LegacyScope& scope);

// (any overlay record, any observations or tradeEvidence record, any stored batch).
struct OverlayPresence {
  bool records = false;
  bool evidence = false;
  bool batches = false;
};
LedgerResult<OverlayPresence> overlay_presence_flags(LegacyStore& store, std::string_view scope_key);
LedgerResult<bool> overlay_whole_table_exists(LegacyStore& store);

// Whether two observations have the same row key (either key's failure returned).
LedgerResult<bool> ledger_observation_same_row_key(const LedgerObservation& a, const LedgerObservation& b);

// One decoded row of a stored batch.
struct DecodedBatchRow {
  std::string event;
  std::string row_key;
  LedgerObservation row;
};
struct DecodedBatch {
  std::vector<DecodedBatchRow> rows;
  std::int64_t overlay_revision = 0;
};
// A stored batch decoded and proved, from this thread's cache when the same texts were
// decoded before (at most 900 entries and 64,000,000 bytes; emptied whole when full).
// Every failure is RECONCILIATION_FAILED, except a row key or event id that cannot be
// computed.
LedgerResult<DecodedBatch> overlay_batch_decode_cached(const LegacyScope& scope, std::string_view scope_key,
                                                       std::string_view batch_id, std::string_view request_digest,
                                                       std::string_view request_body, std::string_view result,
                                                       std::string_view result_digest);

}  // namespace nivra::legacy
