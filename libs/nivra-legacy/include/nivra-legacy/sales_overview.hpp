#pragma once
// The sales overview of a scope: the seller's marketplace trades still in progress, the
// trades that need a look and the asks the marketplace left unresolved, as sorted rows
// cut into a page, with totals of what has been sold (in all, by Korean-time month and
// year). Built from the effective view; the read builds that view afresh in one read
// transaction and refuses a page cut from another revision than the caller saw.
#include <cstdint>
#include <optional>
#include <vector>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/sales_totals.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::legacy {

// A bucket with every count 0 and every total "0".
SalesOverviewBucket sales_overview_totals_new();

// Stable sort in the overview's row order (sales_overview_row_less).
void sales_overview_rows_sort(std::vector<SalesOverviewRow>& rows);

// The page of `view` after skipping `offset` rows, at most `limit` rows (both already
// checked by the caller). RECONCILIATION_FAILED for a market state with overlay evidence
// but no supporting observation; INVALID_DATA for a time outside the calendar or a sale
// date that does not read as a date; LIMIT_EXCEEDED for a total or profit outside the
// signed 64-bit range. No partial page.
LedgerResult<SalesOverviewPage> sales_overview_build(const EffectiveView& view, std::uint64_t offset,
                                                     std::uint64_t limit);

// One page of the scope's overview in one deferred transaction, committed through the
// store's guard. LIMIT_EXCEEDED (before anything is opened) unless 1 <= limit <= 100,
// offset <= 100,000, a given expected revision is not negative and, without one, the
// offset is 0; REVISION_CONFLICT when the expected revision is not the page's;
// STORAGE_ERROR when the transaction cannot begin or commit; the view's and the build's
// errors as they are. A scope without a view gives the empty page at revision 0.
LedgerResult<SalesOverviewPage> sales_overview_read(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                                    std::uint64_t limit, std::optional<std::int64_t> expected_revision,
                                                    const EffectiveViewServices& services = {});

}  // namespace nivra::legacy
