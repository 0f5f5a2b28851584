#pragma once
// Initial-inventory links: a registered initial-inventory row tied to a trade that the
// ledger already knew, so that the trade's overlay market state carries the new unit
// where the migrated one had none. The proof check looks for the one registration whose
// stored proof explains such a change; the effective view builder calls it for market
// states that no observation stands behind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// What the proof reads of a registration's request body (other members passed over).
struct InitialLinkRequest {
  std::string expected_ledger_digest;
  friend bool operator==(const InitialLinkRequest&, const InitialLinkRequest&) = default;
};
// A linked trade's market state as it was before the registration.
struct InitialLinkTrade {
  MarketState market;
  friend bool operator==(const InitialLinkTrade&, const InitialLinkTrade&) = default;
};
// What the proof reads of a registration's creation body (other members passed over).
struct InitialLinkProof {
  std::vector<PhysicalUnit> units;
  std::vector<ExternalRef> external_refs;
  LegacySnapshot publication;
  std::vector<InitialLinkTrade> trade_evidence;
  friend bool operator==(const InitialLinkProof&, const InitialLinkProof&) = default;
};
NIVRA_LEDGER_RECORD(InitialLinkRequest);
NIVRA_LEDGER_RECORD(InitialLinkTrade);
NIVRA_LEDGER_RECORD(InitialLinkProof);

// The members of a registration's checked stored request that the proof needs.
struct InitialLinkFileRow {
  std::string row_id;
  std::vector<std::string> unit_ids;
};
struct InitialLinkRegistration {
  std::string session_id;
  std::int64_t expected_live_revision = 0;
  std::string preview_file_sha;
  std::vector<InitialLinkFileRow> file_rows;
};
// The members of an issued session that the proof needs: its live revision and its row
// ids in stored order (position, then row id).
struct InitialLinkSession {
  std::int64_t live_revision = 0;
  std::vector<std::string> row_ids;
};

// The checked reads of the initial-inventory store that the proof relies on. Each runs
// in the caller's transaction and answers none when there is no such row, or the store's
// own error (OUTBOX_CORRUPT for a stored digest that does not match).
class InitialLinkStore {
 public:
  virtual ~InitialLinkStore() = default;
  virtual LedgerResult<std::optional<InitialLinkRegistration>> registration(LegacyStore& store,
                                                                            const LegacyScope& scope,
                                                                            std::string_view command_id) = 0;
  virtual LedgerResult<std::optional<InitialLinkSession>> session(LegacyStore& store, const LegacyScope& scope,
                                                                  std::string_view session_id) = 0;
};

// The reads of the initial-inventory store itself (its checked registration and session
// reads); what the effective view builder uses unless told otherwise.
InitialLinkStore& initial_link_store_stored();

// The reads used while the initial-inventory store offers none: every read is
// RECONCILIATION_FAILED, so no registration ever proves a link.
InitialLinkStore& initial_link_store_unavailable();

inline constexpr std::string_view kInitialLinkSheetName = "초기 재고";

// True when exactly one registration proves that `overlay` is `base` with the
// registered unit filled in (and, with `review`, reviewRequired set). False when the
// change is not of that shape, or no or several registrations prove it. A registration
// that concerns the trade but does not hold together is RECONCILIATION_FAILED; more than
// 100,000 registrations or 64,000,000 bytes of their texts LIMIT_EXCEEDED; a body that
// does not decode INVALID_DATA. In the caller's transaction.
LedgerResult<bool> initial_link_proof_check(LegacyStore& store, const LegacyScope& scope, const OverlayScopeView& view,
                                            const MarketState& base, const MarketState& overlay, bool review,
                                            InitialLinkStore& links);

// True when every overlay record of the scope is a market state whose change from the
// migrated base is a proved initial-inventory link (also when there is no record).
LedgerResult<bool> overlay_initial_links_only(LegacyStore& store, const LegacyScope& scope,
                                              const OverlayScopeView& view, InitialLinkStore& links);

}  // namespace nivra::legacy
