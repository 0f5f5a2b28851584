#pragma once
// A scope without a migrated base collected in runs: each run stores one page batch of
// its rows and then the whole listing of that run, optionally active-only or naming
// asks the listing left unresolved.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/whole_listing_apply.hpp"
#include "record_table.hpp"
#include "view_fixture.hpp"

namespace nivra::legacy::testing {

inline LedgerReference ask_ref(const std::string& role, const std::string& value) {
  return {role, value, "kream", "list"};
}

struct HeldRuns {
  OverlayStore s;
  std::int64_t revision = 0;
  int runs = 0;

  struct Listing {
    bool whole = true;
    bool active_only = false;
    std::vector<std::string> unresolved;
    OptI64 unresolved_at;
  };

  // The rows are stored in trade order, as a collected page lists them.
  void run(std::vector<LedgerObservation> rows, const Listing& listing) {
    std::ranges::sort(rows, {}, [](const LedgerObservation& r) { return std::tie(r.kind, r.external_id); });
    const auto scope = test_scope();
    const LedgerNativeScope native{scope.workspace, scope.owner_hash,    hex_id("member"), scope.account_hash,
                                   hex_id("driver"), hex_id("credential"), 1};
    const auto binding = overlay_native_binding_digest(native).value();
    ++runs;
    auto batch = batch_of("held-run" + std::to_string(runs), rows, revision);
    batch.run_id = "held-" + std::to_string(runs);
    batch.native_binding_digest = binding;
    auto applied = overlay_batch_apply(s.store, batch);
    ASSERT_TRUE(applied) << applied.error().code;
    ++revision;
    if (!listing.whole) return;
    LedgerWholeRequest request;
    request.scope = scope;
    request.receipt_id = hex_id("held-receipt-" + std::to_string(runs));
    request.run_id = batch.run_id;
    request.native_scope = native;
    request.native_binding_digest = binding;
    request.expected_overlay_revision = revision;
    request.pages.push_back({batch.batch_id, overlay_batch_request_digest(batch).value()});
    request.rows = batch.rows;
    request.rows_digest = overlay_rows_digest(request.rows).value();
    request.active_only = listing.active_only;
    request.unresolved_ask_ids = listing.unresolved;
    request.unresolved_observed_at = listing.unresolved_at;
    auto receipt = overlay_whole_receipt_apply(s.store, request);
    ASSERT_TRUE(receipt) << receipt.error().code;
    ++revision;
  }
};

}  // namespace nivra::legacy::testing
