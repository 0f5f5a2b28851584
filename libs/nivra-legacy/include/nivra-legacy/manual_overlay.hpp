#pragma once
// The overlay's calls into the manual ledger layer around an overlay write on a store
// opened for verified writing: the store check with its totals, the scope's manual
// state before the write, the checks after the write and before a commit that wrote
// no overlay data, and whether a batch's rows fall under manual decisions.
//
// The overlay holds a ManualOverlayLayer and never looks inside the manual tables
// itself. Until manual entries can be written, the only layer is
// manual_overlay_layer_none(): it accepts a store whose manual tables are absent
// (before version 6) or empty, answers the empty state, and refuses a store whose
// manual tables hold entries it cannot read.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// What the manual layer says about one scope's overlay. Empty when the layer holds
// nothing that bears on the overlay; then every other member is empty or false.
struct ManualOverlayState {
  bool holds_entries = false;
  // Trades (kind, externalId) and reference values decided by manual entries.
  std::set<std::pair<std::string, std::string>> governed_trades;
  std::set<std::string> governed_references;
  // The manual links, as the external references they add to the view.
  std::vector<ExternalRef> links;
  bool row_check = false;      // read the view with the links merged in
  bool view_required = false;  // a scope without view is BACKUP_INVALID
  bool empty() const { return !holds_entries; }
  friend bool operator==(const ManualOverlayState&, const ManualOverlayState&) = default;
};

// Whether a row falls under manual decisions: its trade, or one of its reference
// values, is in the state's governed sets.
bool ledger_manual_row_governed(const ManualOverlayState& state, std::string_view kind, std::string_view external_id,
                                std::span<const std::string> reference_values);

class ManualOverlayLayer {
 public:
  virtual ~ManualOverlayLayer() = default;
  // The store against the manual layer's schema, then its rows and bytes.
  // LIMIT_EXCEEDED, BACKUP_INVALID or TARGET_NOT_STONELEAF.
  virtual LedgerResult<LedgerContentTotals> schema_verify(base::Db& db) = 0;
  // The scope's state before an overlay write: runs schema_verify first.
  virtual LedgerResult<ManualOverlayState> batch_check(base::Db& db, const LegacyScope& scope) = 0;
  // After the overlay rows are written, before the commit: RECONCILIATION_FAILED when
  // the manual entries changed since `state` was read or disagree with the new data
  // (`snapshot`; with `view_recheck`, a freshly read view where the state asks for it).
  virtual LedgerStatus apply_check(base::Db& db, const LegacyScope& scope, const ManualOverlayState& state,
                                   const LegacySnapshot& snapshot, bool view_recheck) = 0;
  // Before committing a transaction that wrote no overlay data: schema_verify, then
  // RECONCILIATION_FAILED when the manual entries changed since `state` was read.
  virtual LedgerStatus write_check(base::Db& db, const ManualOverlayState& state) = 0;
};

// The layer of a store without manual entries (shared, stateless).
ManualOverlayLayer& manual_overlay_layer_none();

}  // namespace nivra::legacy
