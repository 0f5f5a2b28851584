#include "nivra-legacy/manual_overlay.hpp"

#include "nivra-legacy/ledger_rows.hpp"

namespace nivra::legacy {

namespace {

// Whether the manual tables hold no entry: true when they are absent (a store before
// version 6) or empty. A partial or changed manual table set is refused by the check.
LedgerResult<bool> manual_tables_empty(base::Db& db) {
  auto present = ledger_table_sql_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present == 0) return true;
  auto any = ledger_query_i64(db,
                              "SELECT EXISTS(SELECT 1 FROM ledger_manual_intents) OR EXISTS(SELECT 1 FROM "
                              "ledger_manual_receipts) OR EXISTS(SELECT 1 FROM ledger_manual_heads)");
  if (!any) return std::unexpected(any.error());
  if (!*any) return std::unexpected(ledger_error_storage());
  return **any == 0;
}

class NoManualLayer final : public ManualOverlayLayer {
 public:
  LedgerResult<LedgerContentTotals> schema_verify(base::Db& db) override {
    // Manual entries would need the manual layer to read them: BACKUP_INVALID.
    if (auto ok = ledger_store_manual_schema_probe(db); !ok) return std::unexpected(ok.error());
    return ledger_fixed_tables_verify(db);
  }

  LedgerResult<ManualOverlayState> batch_check(base::Db& db, const LegacyScope&) override {
    if (auto totals = schema_verify(db); !totals) return std::unexpected(totals.error());
    return ManualOverlayState{};
  }

  LedgerStatus apply_check(base::Db& db, const LegacyScope&, const ManualOverlayState& state, const LegacySnapshot&,
                           bool) override {
    return unchanged(db, state);
  }

  LedgerStatus write_check(base::Db& db, const ManualOverlayState& state) override {
    if (auto totals = schema_verify(db); !totals) return std::unexpected(totals.error());
    return unchanged(db, state);
  }

 private:
  // The manual entries are still what `state` says: none.
  static LedgerStatus unchanged(base::Db& db, const ManualOverlayState& state) {
    auto empty = manual_tables_empty(db);
    if (!empty) return std::unexpected(empty.error());
    if (!*empty || !state.empty()) return ledger_fail(kReconciliationFailed);
    return {};
  }
};

}  // namespace

bool ledger_manual_row_governed(const ManualOverlayState& state, std::string_view kind, std::string_view external_id,
                                std::span<const std::string> reference_values) {
  if (state.governed_trades.contains({std::string(kind), std::string(external_id)})) return true;
  for (const auto& value : reference_values)
    if (state.governed_references.contains(value)) return true;
  return false;
}

ManualOverlayLayer& manual_overlay_layer_none() {
  static NoManualLayer layer;
  return layer;
}

}  // namespace nivra::legacy
