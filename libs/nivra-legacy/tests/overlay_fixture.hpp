#pragma once
// Stores, scopes, observed rows and batches for the overlay tests.
#include <string>
#include <vector>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "test_support.hpp"

namespace nivra::legacy::testing {

inline LegacyScope test_scope() { return {"lab-main", std::string(64, 'a'), std::string(64, 'b')}; }

inline std::string hex_id(const std::string& seed) { return base::sha256_hex(seed); }

// A well-formed in-stock row of one trade; callers change what their case needs.
inline LedgerObservation stock_row(const std::string& external_id, std::int64_t observed_at = 1'700'000'000) {
  LedgerObservation row;
  row.kind = "inventory";
  row.external_id = external_id;
  row.product_id = "p1";
  row.product_name = "Dunk Low";
  row.model_code = "DD1391-100";
  row.size = "270";
  row.status = "in_stock";
  row.observed_at = observed_at;
  row.list_observed_at = observed_at;
  row.business_digest = hex_id("business-" + external_id);
  row.evidence_digest = hex_id("evidence-" + external_id);
  return row;
}

inline LedgerOverlayBatch batch_of(const std::string& id, std::vector<LedgerObservation> rows,
                                   std::int64_t expected_revision = 0) {
  LedgerOverlayBatch batch;
  batch.scope = test_scope();
  batch.batch_id = hex_id("batch-" + id);
  batch.run_id = "run-1";
  batch.page_receipt_id = hex_id("page-" + id);
  batch.page_receipt_digest = hex_id("page-digest-" + id);
  batch.native_binding_digest = hex_id("binding");
  batch.expected_overlay_revision = expected_revision;
  batch.rows = std::move(rows);
  return batch;
}

// A store opened without verification (version 6, every table present).
struct OverlayStore {
  TempDir dir;
  LegacyStore store;
  OverlayStore() : store(legacy_store_open_create(dir.file("legacy.sqlite3")).value()) {}
  base::Db& db() { return store.db(); }
  std::string path() const { return dir.file("legacy.sqlite3"); }
};

// Gives the scope a migrated base of `revision` holding `units`, `states` and `refs`, with the
// data digest of what the snapshot reader gives back.
inline void put_base(LegacyStore& store, const LegacyScope& scope, std::int64_t revision,
                     const std::vector<PhysicalUnit>& units = {}, const std::vector<MarketState>& states = {},
                     const std::vector<ExternalRef>& refs = {}) {
  const std::string key = ledger_scope_key(scope).value();
  auto& db = store.db();
  raw_exec(db, "INSERT INTO legacy_scopes VALUES('" + key + "','" + scope.workspace + "','" + scope.owner_hash +
                   "','" + scope.account_hash + "'," + std::to_string(revision) + ",'fp','pending','stoneleaf-v1')");
  for (const auto& unit : units)
    ledger_exec(db, "INSERT INTO legacy_records VALUES(?,?,?,?)", {key, "units", unit.unit_id, ledger_encode_plain(unit).value()})
        .value();
  for (const auto& state : states)
    ledger_exec(db, "INSERT INTO legacy_records VALUES(?,?,?,?)",
                {key, "marketStates", ledger_string_pair_encode(state.kind, state.external_id),
                 ledger_encode_plain(state).value()})
        .value();
  for (const auto& ref : refs)
    ledger_exec(db, "INSERT INTO legacy_records VALUES(?,?,?,?)",
                {key, "externalRefs", ledger_string_pair_encode(ref.kind, ref.external_id),
                 ledger_encode_plain(ref).value()})
        .value();
  const auto snapshot = legacy_snapshot_read(store, scope).value().value();
  ledger_exec(db, "UPDATE legacy_scopes SET data_digest=? WHERE scope_key=?",
              {legacy_snapshot_digest(snapshot).value(), key})
      .value();
}

inline PhysicalUnit unit_of(const std::string& id, const std::string& status = "available") {
  PhysicalUnit unit;
  unit.unit_id = id;
  unit.product_name = "Dunk Low";
  unit.status = status;
  unit.created_at = "2024-01-01T00:00:00+00:00";
  unit.source = "import";
  return unit;
}

}  // namespace nivra::legacy::testing
