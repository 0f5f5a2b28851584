#include "collection/ledger_rows.hpp"

#include <array>

#include "collection/collection_engine.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"

namespace nivra::app {

namespace {

// The ledger's names of the reference roles, by the normalization's role number.
constexpr std::array<std::string_view, 6> kRoleNames = {"ask", "order", "oid", "storage_ref", "storage_id",
                                                         "inventory_id"};

std::optional<legacy::LedgerDateEvidence> date_of(const std::optional<market::Date>& date) {
  if (!date) return std::nullopt;
  return legacy::LedgerDateEvidence{date->source, date->original, date->business_day};
}

std::optional<legacy::LedgerCycleEvidence> cycle_of(const std::optional<market::Cycle>& cycle) {
  if (!cycle) return std::nullopt;
  return legacy::LedgerCycleEvidence{cycle->original, cycle->absolute};
}

}  // namespace

legacy::LedgerObservation ledger_sync_typed_row(const market::TradeEvidenceRow& t) {
  legacy::LedgerObservation o;
  const auto& b = t.row;
  o.kind = b.kind;
  o.external_id = b.external_id;
  o.product_id = b.product_id.value_or("");
  o.product_name = b.product_name.value_or("");
  o.model_code = b.model_code.value_or("");
  o.size = b.size.value_or("");
  o.status = b.status;
  o.cancel_reason = b.cancel_reason;
  o.sale_price = b.sale_price;
  o.fee = b.fee;
  o.payout = b.payout;
  o.sale_date = b.sale_date;
  o.settled_date = b.settled_date;
  o.observed_at = b.observed_at;
  for (const auto& r : t.references)
    o.references.push_back(legacy::LedgerReference{
        std::string(r.role < kRoleNames.size() ? kRoleNames[r.role] : std::string_view("other")), r.value, r.source,
        r.origin == 0 ? "list" : "detail"});
  o.list_cycle = cycle_of(t.list_cycle);
  o.detail_cycle = cycle_of(t.detail_cycle);
  o.list_trade_date = date_of(t.list_trade_date);
  o.detail_trade_date = date_of(t.detail_trade_date);
  o.list_settled_date = date_of(t.list_settled_date);
  o.detail_settled_date = date_of(t.detail_settled_date);
  o.list_observed_at = t.list_observed_at_seconds;
  o.detail_observed_at = t.detail_observed_at_seconds;
  o.business_digest = t.business_material_digest;
  o.evidence_digest = t.evidence_digest;
  o.ship_deadline = t.ship_deadline;
  return o;
}

legacy::LedgerOverlayBatch collection_page_batch(const market::MarketScope& scope, const market::MarketRunRecord& run,
                                                 const market::VerifiedTypedPair& pair,
                                                 const std::string& binding_digest, std::int64_t expected_revision,
                                                 const std::optional<std::string>& expected_base) {
  legacy::LedgerOverlayBatch batch;
  batch.scope = legacy::LegacyScope{scope.workspace, scope.owner_hash, scope.account_hash};
  batch.batch_id = pair.receipt.stable_id;
  batch.page_receipt_id = pair.receipt.stable_id;
  batch.run_id = run.run_id;
  batch.page_receipt_digest = pair.receipt_digest;
  batch.native_binding_digest = binding_digest;
  batch.expected_overlay_revision = expected_revision;
  batch.expected_base_digest = expected_base;
  for (const auto& row : pair.rows) batch.rows.push_back(ledger_sync_typed_row(row));
  return batch;
}

base::Result<legacy::LedgerOverlayReceipt> collection_page_batch_apply(legacy::LegacyStore& ledger,
                                                                       const legacy::LedgerOverlayBatch& batch) {
  // The apply answers a batch id already applied with the same request from its stored
  // receipt (replayed, nothing written) and refuses one stored for another request.
  auto applied = legacy::overlay_batch_apply(ledger, batch);
  if (!applied) return collection_fail(collection_ledger_error(applied.error().code));
  return std::move(*applied);
}

}  // namespace nivra::app
