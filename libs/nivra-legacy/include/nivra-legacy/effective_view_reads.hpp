#pragma once
// How the ledger reads one scope's current state: the effective view get (the full
// builder for scopes whose manual ledger is in format 3, the stored base-and-overlay
// read for every other scope), its two read-transaction wrappers, and the units view,
// one page of a scope's physical units with the units of unconfirmed trades flagged.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/unconfirmed_trades.hpp"

namespace nivra::legacy {

// The scope's view, none when it has neither a stored ledger nor an overlay. In the
// caller's transaction; writes nothing.
LedgerResult<std::optional<OverlayScopeView>> overlay_effective_view_get(LegacyStore& store, const LegacyScope& scope,
                                                                        const EffectiveViewServices& services = {});
// The same in a read transaction of its own ("BEGIN DEFERRED", ended through the
// store's guard; rolled back on failure).
LedgerResult<std::optional<OverlayScopeView>> overlay_effective_view_read_tx(
    LegacyStore& store, const LegacyScope& scope, const EffectiveViewServices& services = {});
// The view with the scope's unconfirmed-trade sets, in a read transaction of its own.
LedgerResult<std::optional<std::pair<OverlayScopeView, UnconfirmedTradeSets>>> overlay_effective_view_snapshot_tx(
    LegacyStore& store, const LegacyScope& scope, const EffectiveViewServices& services = {});

struct UnitsPage {
  std::vector<PhysicalUnit> items;  // by unit id
  std::uint64_t total = 0;
  std::int64_t revision = 0;
  friend bool operator==(const UnitsPage&, const UnitsPage&) = default;
};

inline constexpr std::uint64_t kUnitsViewMaxLimit = 1000;
inline constexpr std::uint64_t kUnitsViewMaxOffset = 100'000;

// The manual layer's consumer view page of a scope (its units page), in the caller's
// transaction.
class ManualConsumerView {
 public:
  virtual ~ManualConsumerView() = default;
  virtual LedgerResult<UnitsPage> page(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                       std::uint64_t limit) = 0;
};

// The consumer view of a scope whose manual layer holds no entries: the units of the
// effective view by unit id, those of unconfirmed trades flagged, with the view's
// revision; an empty page with revision 0 for a scope without view. Bounds first
// (LIMIT_EXCEEDED), then the scope (INVALID_SCOPE); a store whose manual tables hold
// entries, or a view that cannot be read, is BACKUP_INVALID. Shared and stateless.
ManualConsumerView& manual_consumer_view_none();

// One page of the scope's units. A store opened for verified writing answers with the
// manual consumer view page (BACKUP_INVALID while none is given). Otherwise: `limit`
// 1 to 1,000 and `offset` at most 100,000 (LIMIT_EXCEEDED); with an overlay the page
// of the merged records (overlay over initial inventory over migrated base; a digest
// that does not match is RECONCILIATION_FAILED, a body that is not a unit INVALID_DATA)
// with unconfirmed units flagged and revision base + overlay; without, the migrated
// records alone and the base revision.
LedgerResult<UnitsPage> legacy_units_view(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                          std::uint64_t limit, const EffectiveViewServices& services = {},
                                          ManualConsumerView* consumer = nullptr);

// The consumer view page in a read transaction of its own; BACKUP_INVALID on a store not
// opened for verified writing or while no consumer view is given.
LedgerResult<UnitsPage> legacy_units_consumer_page(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                                   std::uint64_t limit, ManualConsumerView* consumer);

}  // namespace nivra::legacy
