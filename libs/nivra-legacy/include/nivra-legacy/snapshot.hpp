#pragma once
// Reading a scope's migrated snapshot back from legacy_scopes and legacy_records: one
// reader per record kind, the whole snapshot, the paged sales view (with the overlay's
// and the initial inventory's sales once the scope has an overlay), and the scope's
// revision. Nothing here writes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// Every record of `kind` of a scope, decoded (INVALID_DATA on the first that does not
// decode), in record_key order.
template <class T>
LedgerResult<std::vector<T>> legacy_records_read(LegacyStore& store, const std::string& scope_key,
                                                 std::string_view kind);

// Asks the kernel to back a list buffer of many megabytes with huge pages, so that
// filling it takes a few page faults instead of one per 4 KiB. Only advice: nothing
// changes where it is not taken, and buffers under 4 MiB are left alone.
void ledger_large_list_prepare(void* data, std::size_t bytes);

// `list` reserved for `count` records, its buffer prepared as above.
template <class T>
void ledger_list_reserve(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  ledger_large_list_prepare(list.data(), list.capacity() * sizeof(T));
}

// The scope's snapshot, or none when legacy_scopes has no row for this exact scope. The
// lists of trade records are sorted by kind and external id, import rows by file, sheet
// and row number (stably, record_key order kept among equals).
LedgerResult<std::optional<LegacySnapshot>> legacy_snapshot_read(LegacyStore& store, const LegacyScope& scope);

// Whether the scope's stored snapshot (as legacy_snapshot_read would return it for
// `expected.scope`) equals `expected`, reading one record list at a time so that only
// one stored list is held beside `expected`. None without a legacy_scopes row; the
// read's failures as legacy_snapshot_read answers them.
LedgerResult<std::optional<bool>> legacy_snapshot_matches(LegacyStore& store, const LegacySnapshot& expected);

// The merged records statement: with ?1 the scope key and ?2 a record kind, the rows
// (record_key, body, body_digest) of the overlay, then the registered initial inventory's
// without an overlay row of the same key, then the migrated base's (digest NULL) without
// either.
std::string_view overlay_merged_records_sql();

// The scope's ledger revision, 0 when it was never imported.
LedgerResult<std::int64_t> legacy_scope_revision(LegacyStore& store, const LegacyScope& scope);

// The scope's overlay revision, 0 without an overlay; a negative stored revision is
// RECONCILIATION_FAILED.
LedgerResult<std::int64_t> overlay_scope_revision(LegacyStore& store, const LegacyScope& scope);

// A trade by (kind, external id).
using TradeKey = std::pair<std::string, std::string>;
// The overlay's unresolved trades of a scope, read inside the view's transaction.
using UnresolvedTradesRead = std::function<LedgerResult<std::set<TradeKey>>(LegacyStore&, const LegacyScope&)>;

struct LegacySalesPage {
  std::vector<Sale> items;
  std::int64_t total = 0;
  std::int64_t revision = 0;
};

inline constexpr std::uint64_t kSalesViewMaxLimit = 1000;
inline constexpr std::uint64_t kSalesViewMaxOffset = 100'000;

// One page of the scope's sales in record_key order, with the total and the revision,
// read in one transaction ended through the store's guard. Once the scope has an
// overlay, overlay sales replace initial-inventory and migrated ones of the same key,
// and the sales of unresolved trades lose their amounts and dates.
LedgerResult<LegacySalesPage> legacy_sales_view(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                                std::uint64_t limit, const UnresolvedTradesRead& unresolved);

}  // namespace nivra::legacy
