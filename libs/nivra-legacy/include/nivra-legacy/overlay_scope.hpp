#pragma once
// One read of an overlay scope: the migrated base with the registered initial inventory
// applied, and, once the scope exists, the view with the overlay records merged in,
// its revisions and base identity, the overlay's trade evidence and its compaction
// bodies. Every stored digest and record key is checked on the way; nothing is
// repaired. Also the empty snapshot of a scope without base, the canonical order of a
// snapshot's lists, and the list of a workspace's scopes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// The three columns of a scope's legacy_scopes row.
struct ScopeBase {
  std::string fingerprint;
  std::string data_digest;
  std::int64_t revision = 0;
  friend bool operator==(const ScopeBase&, const ScopeBase&) = default;
};

struct OverlayScopeView {
  LegacyScope scope;
  std::string unit_set_digest;  // digest of `snapshot`
  LegacySnapshot snapshot;      // the effective snapshot, lists in canonical order
  std::optional<ScopeBase> base;
  std::int64_t overlay_revision = 0;
  std::int64_t revision = 0;  // base revision + overlay revision
  // Left false by the read; the view builder's consumers give them meaning.
  bool flag_a = false;
  bool flag_b = false;
  friend bool operator==(const OverlayScopeView&, const OverlayScopeView&) = default;
};

struct OverlayScopeRead {
  // The base with the initial inventory applied, without its units and sales (the view
  // holds the effective ones). Its market states are the migrated base's, as the base
  // read of this transaction took them (empty without a base).
  LegacySnapshot initial_snapshot;
  std::optional<OverlayScopeView> view;  // none without base row and overlay row
  std::map<std::string, LedgerObservation> trade_evidence;
  std::vector<std::pair<std::string, std::string>> compactions;  // (record key, body) by key
};

inline constexpr std::string_view kOverlaySnapshotSchema = "stoneleaf-live-overlay-v1";
inline constexpr std::int64_t kOverlayReadRowLimit = 100'000;
inline constexpr std::int64_t kOverlayReadByteLimit = 64'000'000;

// Reads the scope inside the caller's transaction. INVALID_SCOPE, STORAGE_ERROR,
// RECONCILIATION_FAILED (base that does not match its digest, a non-positive base
// revision, a negative overlay revision, a record key or digest that does not match its
// body, an unknown overlay kind), INVALID_DATA (a body that does not decode),
// LIMIT_EXCEEDED (over 100,000 overlay rows or 64,000,000 body bytes, revision overflow).
LedgerResult<OverlayScopeRead> overlay_revisions_read(LegacyStore& store, const LegacyScope& scope);

// The scopes of a workspace that have a base row or an overlay scope row, once each, by
// owner hash then account hash.
LedgerResult<std::vector<LegacyScope>> ledger_scopes_list(LegacyStore& store, std::string_view workspace);

LegacySnapshot overlay_snapshot_empty(const LegacyScope& scope);
// Stable byte-order sort of every keyed list; candidates and restock requests keep order.
void overlay_snapshot_canonical_sort(LegacySnapshot& snapshot);

// The record key of a snapshot element, as stored beside its body.
std::string overlay_record_key(const PhysicalUnit& unit);
std::string overlay_record_key(const ExternalRef& ref);
std::string overlay_record_key(const Sale& sale);
std::string overlay_record_key(const Observation& observation);
std::string overlay_record_key(const Review& review);
std::string overlay_record_key(const MarketState& state);
std::string overlay_record_key(const RequestRecord& request);
std::string overlay_record_key(const ImportRow& row);
std::string overlay_record_key(const TemplateRow& row);

}  // namespace nivra::legacy
