#pragma once
// The tables of legacy.sqlite3 by group, exactly as they are created, and the checks
// and create steps of each group. A group is wholly present or wholly absent (the
// overlay group also has a four-table form). Every check compares a stored definition
// with its own after schema-text normalisation, writes nothing, and refuses a partial
// group, a differing definition or a wrong protocol row with TARGET_NOT_STONELEAF. The
// create steps run inside the caller's write transaction and do not commit.
#include <cstdint>
#include <span>
#include <string_view>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

struct LedgerTable {
  std::string_view name;
  std::string_view sql;
};

inline constexpr std::int32_t kLedgerApplicationId = 1313229895;  // "NFLG"
inline constexpr std::int64_t kLedgerSchemaVersion = 6;

// legacy_scopes, legacy_records, legacy_commands, legacy_pending.
std::span<const LedgerTable> ledger_base_tables();
// The four base overlay tables, then the whole-listing pair.
std::span<const LedgerTable> ledger_overlay_tables();
std::span<const LedgerTable> ledger_initial_inventory_tables();
const LedgerTable& ledger_stored_history_table();
std::span<const LedgerTable> ledger_restore_tables();
std::span<const LedgerTable> ledger_manual_tables();
// The 17 fixed tables in their fixed order: base, overlay, initial inventory, stored history.
std::span<const std::string_view> ledger_fixed_table_names();

// The overlay group's check and create steps: overlay_tables.hpp.

// 0 or 6 (with the protocol row at version 1).
LedgerResult<int> initial_inventory_schema_check(base::Db& db);
LedgerStatus initial_inventory_tables_create(base::Db& db);
// Whether legacy_stored_history is present with its definition.
LedgerResult<bool> legacy_stored_history_table_ensure(base::Db& db);
LedgerStatus legacy_stored_history_table_create(base::Db& db);
// 0 or 2.
LedgerResult<int> ledger_restore_tables_check(base::Db& db);
LedgerStatus ledger_restore_tables_create(base::Db& db);
// The manual tables: 0 or 3.
LedgerResult<int> ledger_table_sql_check(base::Db& db);
LedgerStatus ledger_manual_tables_create(base::Db& db);

// With the manual tables present, BACKUP_INVALID as soon as one holds a row; without
// them, TARGET_NOT_STONELEAF at user_version 6.
LedgerStatus ledger_store_manual_schema_probe(base::Db& db);

// The manual layer's stored state: kManualStateSound or a fault value.
inline constexpr std::uint8_t kManualStateSound = 0;
LedgerResult<std::uint8_t> ledger_manual_state_code(base::Db& db);

// Whether the restore and manual tables fit `version` (4: neither; 5: restore only;
// 6: both); other versions: no.
LedgerResult<bool> ledger_store_restore_tables_probe(base::Db& db, std::int64_t version);

// Content limits of the store.
inline constexpr std::int64_t kLedgerRowLimit = 100'000;
inline constexpr std::int64_t kLedgerByteLimit = 64'000'000;
inline constexpr std::int64_t kLedgerSessionLimit = 128;
inline constexpr std::int64_t kLedgerRegistrationLimit = 256;

struct LedgerContentTotals {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;  // bytes of all column values
};
// The rows and bytes of the restore tables (0 when absent).
LedgerResult<LedgerContentTotals> ledger_restore_tables_read(base::Db& db);
// Rows and bytes of the 17 fixed tables plus the restore tables; LIMIT_EXCEEDED past
// 100,000 rows or 64,000,000 bytes, or past 128 sessions or 256 registrations; a fixed
// table without columns is TARGET_NOT_STONELEAF.
LedgerResult<LedgerContentTotals> ledger_fixed_tables_verify(base::Db& db);
// The manual-schema probe, then the fixed-table verification.
LedgerStatus legacy_store_schema_verify(base::Db& db);

}  // namespace nivra::legacy
