#pragma once
// What the ledger benchmarks share: a folder of their own, collected page batches with
// their receipt fields filled in, and the migrated base's data digest brought up to date
// after rows were written straight into the store.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot.hpp"

namespace nivra::bench {

inline void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A new folder under the system's temporary folder, its name starting with `prefix`.
inline std::string bench_folder(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  return tmpl;
}

// Page batch `n` of `scope` holding `rows`, stored on top of overlay revision `expected`.
inline legacy::LedgerOverlayBatch bench_batch(const legacy::LegacyScope& scope, int n, std::int64_t expected,
                                              std::vector<legacy::LedgerObservation> rows) {
  legacy::LedgerOverlayBatch batch;
  batch.scope = scope;
  batch.batch_id = base::sha256_hex("batch-" + std::to_string(n));
  batch.run_id = "run-1";
  batch.page_receipt_id = base::sha256_hex("page-" + std::to_string(n));
  batch.page_receipt_digest = base::sha256_hex("page-digest-" + std::to_string(n));
  batch.native_binding_digest = base::sha256_hex("binding");
  batch.expected_overlay_revision = expected;
  batch.rows = std::move(rows);
  return batch;
}

// An in-stock trade that no record names yet: the overlay reviews it as unlinked and
// writes four records (market state, observation, trade evidence, review).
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
  std::vector<legacy::LedgerObservation> observed;
  for (int i = 0; i < rows.rows; ++i)
    observed.push_back(observed_row(std::string(rows.prefix) + std::to_string(n * rows.id_stride + i)));
  auto batch = bench_batch(scope, n, expected_revision, std::move(observed));
  batch.expected_base_digest = expected_base_digest;
  return batch;
}

// Stores the digest of the scope's migrated snapshot as it now reads, and returns it.
inline std::string refresh_base_digest(legacy::LegacyStore& store, const legacy::LegacyScope& scope) {
  auto snapshot = legacy::legacy_snapshot_read(store, scope);
  must(snapshot && *snapshot, "snapshot");
  const std::string digest = legacy::legacy_snapshot_digest(**snapshot).value();
  must(legacy::ledger_exec(store.db(), "UPDATE legacy_scopes SET data_digest=? WHERE scope_key=?",
                           {digest, legacy::ledger_scope_key(scope).value()})
           .has_value(),
       "digest");
  return digest;
}

}  // namespace nivra::bench
