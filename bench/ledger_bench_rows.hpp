#pragma once
// The observation rows and page batches the ledger benchmarks feed the overlay: each
// row an in-stock trade that no record names yet, so the overlay reviews it as unlinked
// and writes four records (market state, observation, trade evidence, review).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::bench {

inline legacy::LedgerObservation observed_row(const std::string& external_id) {
  legacy::LedgerObservation row;
  row.kind = "inventory";
  row.external_id = external_id;
  row.product_id = "P1";
  row.product_name = "Nike Dunk Low Retro";
  row.model_code = "DD1391-100";
  row.size = "270";
  row.status = "in_stock";
  row.observed_at = 1'700'000'000;
  row.list_observed_at = 1'700'000'000;
  row.business_digest = base::sha256_hex("business-" + external_id);
  row.evidence_digest = base::sha256_hex("evidence-" + external_id);
  return row;
}

// How a batch names its rows: `rows` rows with the external ids
// `prefix` + (n * id_stride + i), i counting from 0.
struct BatchRows {
  std::string_view prefix;
  int id_stride = 0;
  int rows = 0;
};

// Page batch `n` of `scope`, expected at `expected_revision` over `expected_base_digest`.
inline legacy::LedgerOverlayBatch batch_of(const legacy::LegacyScope& scope, int n, std::int64_t expected_revision,
                                           const std::optional<std::string>& expected_base_digest, BatchRows rows) {
  legacy::LedgerOverlayBatch batch;
  batch.scope = scope;
  batch.batch_id = base::sha256_hex("batch-" + std::to_string(n));
  batch.run_id = "run-1";
  batch.page_receipt_id = base::sha256_hex("page-" + std::to_string(n));
  batch.page_receipt_digest = base::sha256_hex("page-digest-" + std::to_string(n));
  batch.native_binding_digest = base::sha256_hex("binding");
  batch.expected_overlay_revision = expected_revision;
  batch.expected_base_digest = expected_base_digest;
  for (int i = 0; i < rows.rows; ++i)
    batch.rows.push_back(observed_row(std::string(rows.prefix) + std::to_string(n * rows.id_stride + i)));
  return batch;
}

}  // namespace nivra::bench
