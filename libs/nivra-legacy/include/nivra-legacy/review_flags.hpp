#pragma once
// The settled sales of a period that the ledger can prove, for the tax-portal workbook:
// the import gate judges the migrated sales of the effective snapshot, and the review
// flags add the settlements the overlay's stored trade evidence proves, leaving out
// trades tied to unresolved asks. Every sale left out is counted under one reason.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {

struct SettledSaleRow {
  std::string source;  // the trade's kind
  std::string external_id;
  std::string name;
  std::string size;
  std::string settled_date;  // YYYY-MM-DD
  std::int64_t total = 0;
  std::int64_t payout = 0;
  friend bool operator==(const SettledSaleRow&, const SettledSaleRow&) = default;
};

struct SettledSalesSelection {
  LegacyScope scope;
  std::string range_from;
  std::string range_to;
  std::vector<SettledSaleRow> rows;
  std::map<std::string, std::uint64_t> exclusions;  // reason -> count; absent when none
  friend bool operator==(const SettledSalesSelection&, const SettledSalesSelection&) = default;
};

struct SettledSalesReview {
  std::string unit_set_digest;
  SettledSalesSelection selection;
  std::optional<ScopeBase> base;
  std::int64_t overlay_revision = 0;
  std::int64_t revision = 0;
  friend bool operator==(const SettledSalesReview&, const SettledSalesReview&) = default;
};

// Whether the unit's attention concerns the trade: a question about it that carries a
// value, its single reference naming it, or a bare attention value with neither.
bool unit_attention_holds(const PhysicalUnit& unit, const TradeKey& trade);

// The trades of the observations whose event is "settled" and outcome "applied".
std::set<TradeKey> settled_applied_trade_keys(const std::vector<Observation>& observations);

// Judges the snapshot's sales for the period (two "YYYY-MM-DD" days). IMPORT_BLOCKED
// while a unit's attention marks contradict each other; INVALID_DATA for a bad period, a
// repeated or malformed trade, or a settled sale whose unit does not exist. Pure.
LedgerResult<SettledSalesSelection> overlay_import_gate(const LegacySnapshot& snapshot, std::string_view range_from,
                                                        std::string_view range_to);

// The gate's selection with the overlay's proven settlements, in a read transaction of
// its own; none when the scope has no effective view.
LedgerResult<std::optional<SettledSalesReview>> overlay_review_flags(LegacyStore& store, const LegacyScope& scope,
                                                                     std::string_view range_from,
                                                                     std::string_view range_to,
                                                                     const EffectiveViewServices& services = {});

}  // namespace nivra::legacy
