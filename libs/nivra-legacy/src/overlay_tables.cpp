#include "nivra-legacy/overlay_tables.hpp"

#include <span>
#include <string>

#include "nivra-base/sqlite_check.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/ledger_value.hpp"

namespace nivra::legacy {

namespace {

constexpr std::string_view kRecordUpsert =
    "INSERT INTO ledger_overlay_records VALUES(?,?,?,?,?) ON CONFLICT(scope_key,kind,record_key) DO UPDATE SET "
    "body=excluded.body,body_digest=excluded.body_digest";

std::span<const LedgerTable> first_generation() { return ledger_overlay_tables().first(4); }
std::span<const LedgerTable> whole_generation() { return ledger_overlay_tables().subspan(4); }

// Schema objects of any type carrying one of the names; read as a 64-bit integer.
LedgerResult<std::int64_t> name_count(base::Db& db, std::string_view sql) {
  auto count = ledger_query_i64(db, sql);
  if (!count) return std::unexpected(count.error());
  if (!*count) return std::unexpected(ledger_error_storage());
  return **count;
}

// Each table's stored definition against ours, in order, stopping at the first
// mismatch. A name with no table row is a failed lookup, not a mismatch.
LedgerStatus definitions_check(base::Db& db, std::span<const LedgerTable> tables) {
  for (const auto& table : tables) {
    auto stored = base::table_sql(db, table.name);
    if (!stored || !*stored) return std::unexpected(ledger_error_storage());
    if (!ledger_schema_text_equal(**stored, table.sql)) return ledger_fail(kTargetNotStoneleaf);
  }
  return {};
}

// Every row of a protocol table; the list must be exactly {version}.
LedgerStatus protocol_rows_check(base::Db& db, std::string_view sql, std::int64_t version) {
  auto versions = ledger_query_rows(db, sql, {}, [](const base::Stmt& s) { return s.i64(0); });
  if (!versions) return std::unexpected(versions.error());
  if (versions->size() != 1 || versions->front() != version) return ledger_fail(kTargetNotStoneleaf);
  return {};
}

LedgerStatus create_generation(base::Db& db, std::span<const LedgerTable> tables, std::string_view protocol_row) {
  for (const auto& table : tables)
    if (!db.exec_batch(table.sql)) return std::unexpected(ledger_error_storage());
  if (auto ok = ledger_exec(db, protocol_row); !ok) return std::unexpected(ok.error());
  return {};
}

thread_local OverlayWriteTally* open_tally = nullptr;

LedgerStatus upsert(base::Stmt& stmt, std::string_view scope_key, std::string_view kind, std::string_view record_key,
                    std::string_view body, std::string_view body_digest) {
  if (!stmt.bind({scope_key, kind, record_key, body, body_digest})) return std::unexpected(ledger_error_storage());
  auto row = stmt.step();
  // The statement returns no row: a row would be a statement misuse.
  if (!row || *row) return std::unexpected(ledger_error_storage());
  stmt.reset();
  if (open_tally) {
    open_tally->rows += 1;
    open_tally->bytes += static_cast<std::int64_t>(scope_key.size() + kind.size() + record_key.size() + body.size() +
                                                   body_digest.size());
    open_tally->body_bytes += static_cast<std::int64_t>(body.size());
  }
  return {};
}

}  // namespace

OverlayWriteTallyScope::OverlayWriteTallyScope(OverlayWriteTally& tally) { open_tally = &tally; }
OverlayWriteTallyScope::~OverlayWriteTallyScope() { open_tally = nullptr; }

LedgerResult<int> overlay_schema_check(base::Db& db) {
  auto first = name_count(db,
                          "SELECT count(*) FROM sqlite_master WHERE name IN ('ledger_overlay_protocol',"
                          "'ledger_overlay_scopes','ledger_overlay_records','ledger_overlay_batches')");
  if (!first) return std::unexpected(first.error());
  auto whole = name_count(db,
                          "SELECT count(*) FROM sqlite_master WHERE name IN ('ledger_overlay_whole_protocol',"
                          "'ledger_overlay_whole_receipts')");
  if (!whole) return std::unexpected(whole.error());
  if (*first == 0) {
    if (*whole == 0) return 0;
    return ledger_fail(kTargetNotStoneleaf);
  }
  if (*first != 4) return ledger_fail(kTargetNotStoneleaf);
  if (auto ok = definitions_check(db, first_generation()); !ok) return std::unexpected(ok.error());
  if (auto ok = protocol_rows_check(db, "SELECT version FROM ledger_overlay_protocol", 1); !ok)
    return std::unexpected(ok.error());
  if (*whole == 0) return 4;
  if (*whole != 2) return ledger_fail(kTargetNotStoneleaf);
  if (auto ok = definitions_check(db, whole_generation()); !ok) return std::unexpected(ok.error());
  if (auto ok = protocol_rows_check(db, "SELECT version FROM ledger_overlay_whole_protocol", 2); !ok)
    return std::unexpected(ok.error());
  return 6;
}

LedgerStatus overlay_tables_create(base::Db& db) {
  auto present = overlay_schema_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present == 6) return {};
  if (*present == 0) {
    if (auto ok = create_generation(db, first_generation(), "INSERT INTO ledger_overlay_protocol(version) VALUES(1)");
        !ok)
      return ok;
  }
  return create_generation(db, whole_generation(), "INSERT INTO ledger_overlay_whole_protocol(version) VALUES(2)");
}

LedgerStatus overlay_store_preflight(base::Db& db) {
  auto id = ledger_storage(db.application_id());
  if (!id) return std::unexpected(id.error());
  auto version = ledger_storage(db.user_version());
  if (!version) return std::unexpected(version.error());
  if (*id != kLedgerApplicationId || *version < 4 || *version > 6) return ledger_fail(kTargetNotStoneleaf);
  auto fits = ledger_store_restore_tables_probe(db, *version);
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) return ledger_fail(kTargetNotStoneleaf);
  auto overlay = overlay_schema_check(db);
  if (!overlay) return std::unexpected(overlay.error());
  if (*overlay != 6) return ledger_fail(kTargetNotStoneleaf);
  auto initial = initial_inventory_schema_check(db);
  if (!initial) return std::unexpected(initial.error());
  if (*initial != 6) return ledger_fail(kTargetNotStoneleaf);
  return {};
}

LedgerStatus overlay_record_upsert(base::StmtCache& statements, std::string_view scope_key, std::string_view kind,
                                   std::string_view record_key, std::string_view body,
                                   std::string_view body_digest) {
  auto stmt = statements.get(kRecordUpsert);
  if (!stmt) return std::unexpected(ledger_error_storage());
  return upsert(**stmt, scope_key, kind, record_key, body, body_digest);
}

LedgerStatus overlay_record_upsert(base::Db& db, std::string_view scope_key, std::string_view kind,
                                   std::string_view record_key, std::string_view body,
                                   std::string_view body_digest) {
  auto stmt = db.prepare(kRecordUpsert);
  if (!stmt) return std::unexpected(ledger_error_storage());
  return upsert(*stmt, scope_key, kind, record_key, body, body_digest);
}

}  // namespace nivra::legacy
