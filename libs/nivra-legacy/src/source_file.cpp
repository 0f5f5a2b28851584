#include "nivra-legacy/source_file.hpp"

#include <sys/stat.h>

#include <array>
#include <limits>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/sqlite_check.hpp"
#include "nivra-base/text.hpp"

namespace nivra::legacy {

namespace {

const base::RecordMember<SourceOwner> kOwnerMembers[] = {
    ledger_field<&SourceOwner::owner_hash>("ownerHash"),
    ledger_field<&SourceOwner::account_hash>("accountHash"),
    ledger_field<&SourceOwner::units>("units"),
};
const base::RecordSpec<SourceOwner> kOwner{"SourceScope", kOwnerMembers, kLedgerRecordPolicy};

constexpr std::array<std::string_view, 3> kSideSuffixes = {"-wal", "-shm", "-journal"};

struct RequiredTable {
  std::string_view name;
  std::vector<std::string_view> columns;
};

const std::vector<RequiredTable>& required_schema() {
  static const std::vector<RequiredTable> kTables = {
      {"owners", {"owner_id", "account_id"}},
      {"units",
       {"unit_id", "owner_id", "product_name", "model_code", "size", "purchase_source", "purchase_date",
        "purchase_price", "product_id", "status", "inspection_failed", "created_at", "source", "source_key"}},
      {"external_refs", {"owner_id", "account_id", "kind", "external_id", "unit_id"}},
      {"sales",
       {"owner_id", "account_id", "kind", "external_id", "unit_id", "status", "sale_price", "sale_date", "payout",
        "settled_date"}},
      {"observations",
       {"owner_id", "account_id", "event_id", "payload_hash", "kind", "external_id", "event_type", "occurred_at",
        "outcome"}},
      {"reviews", {"review_id", "owner_id", "account_id", "kind", "external_id", "event_id", "reason", "resolved"}},
  };
  return kTables;
}

std::optional<base::FileIdentity> identity_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return base::FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec),
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// A non-empty side file, or a lock another program holds on the copy, means the copy
// is a live database.
LedgerStatus source_quiet_check(const std::string& path) {
  for (auto suffix : kSideSuffixes) {
    struct stat st {};
    if (::stat((path + std::string(suffix)).c_str(), &st) == 0 && st.st_size > 0) return ledger_fail("SOURCE_BUSY");
  }
  auto locked = base::ofd_lock_held(path, base::kSqliteLockStart, base::kSqliteLockLength);
  if (!locked) return ledger_fail(kStorageError);
  if (*locked) return ledger_fail("SOURCE_BUSY");
  return {};
}

bool table_name_plain(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string table_ident(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

const base::RecordSpec<SourceOwner>& LedgerRecord<SourceOwner>::spec() { return kOwner; }

bool source_file_extension_supported(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = file_name.substr(dot + 1);
  if (!base::utf8_valid(extension)) return false;
  const auto lower = base::ascii_lower(extension);
  return lower == "db" || lower == "sqlite" || lower == "sqlite3";
}

LedgerResult<SourceConnection> source_file_open(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view file_name = slash == std::string::npos ? std::string_view(path)
                                                                : std::string_view(path).substr(slash + 1);
  if (!source_file_extension_supported(file_name)) return ledger_fail("UNSUPPORTED_FORMAT");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ledger_fail(kStorageError);
  const auto identity = identity_of(st);
  if (!identity || identity->size > kSourceFileLimit) return ledger_fail(kLimitExceeded);
  if (auto quiet = source_quiet_check(path); !quiet) return std::unexpected(quiet.error());

  if (!base::utf8_valid(path)) return ledger_fail(kStorageError);
  // Immutable: SQLite takes no lock and never creates a journal or shared-memory file,
  // so nothing is ever written beside the copy. Changes by another program are caught
  // by source_file_unchanged instead.
  auto db = base::Db::open(base::sqlite_file_uri(path, "mode=ro&immutable=1"),
                           {.mode = base::SqliteOpenMode::kReadOnly, .no_mutex = true, .uri = true});
  if (!db) return ledger_fail(kStorageError);
  if (!db->set_busy_timeout(500) || !db->set_defensive(true) ||
      !db->exec_batch("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF; BEGIN;"))
    return ledger_fail(kStorageError);

  auto check = db->query_one("PRAGMA quick_check(1)", {}, [](const base::Stmt& s) { return s.text(0); });
  if (!check) return ledger_fail(kStorageError);
  if (!*check || **check != "ok") return ledger_fail(kInvalidData);
  return SourceConnection(std::move(*db), path, *identity);
}

LedgerStatus source_file_unchanged(const SourceConnection& source) {
  struct stat st {};
  if (::stat(source.path().c_str(), &st) != 0) return ledger_fail(kStorageError);
  const auto now = identity_of(st);
  if (!now || *now != source.identity()) return ledger_fail("SOURCE_BUSY");
  return source_quiet_check(source.path());
}

LedgerResult<SourceTableMap> source_schema_check(SourceConnection& source) {
  auto& db = source.db();
  auto version = db.query_i64("PRAGMA user_version");
  if (!version || !*version) return ledger_fail(kStorageError);
  if (**version != 0) return ledger_fail("UNSUPPORTED_SCHEMA");

  struct Entry {
    std::string type, name;
    std::optional<std::string> sql;
  };
  auto entries = db.query_rows(
      "SELECT type,name,sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type,name", {},
      [](const base::Stmt& s) -> base::Result<Entry> {
        auto type = s.text(0);
        auto name = s.text(1);
        auto sql = s.text_opt(2);
        if (!type || !name || !sql) return std::unexpected(type ? (name ? sql.error() : name.error()) : type.error());
        return Entry{std::move(*type), std::move(*name), std::move(*sql)};
      });
  if (!entries) return ledger_fail(kStorageError);

  SourceTableMap tables;
  for (const auto& entry : *entries) {
    if (entry.type == "index") continue;
    if (entry.type != "table") return ledger_fail("UNSUPPORTED_SCHEMA");
    if (!table_name_plain(entry.name)) return ledger_fail("UNSUPPORTED_SCHEMA");
    if (entry.sql) {
      std::string upper = *entry.sql;
      for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (upper.find("VIRTUAL TABLE") != std::string::npos) return ledger_fail("UNSUPPORTED_SCHEMA");
    }
    auto columns = db.query_rows("PRAGMA table_info(" + table_ident(entry.name) + ")", {},
                                 [](const base::Stmt& s) { return s.text(1); });
    if (!columns) return ledger_fail(kStorageError);
    auto& set = tables[entry.name];
    set.insert(columns->begin(), columns->end());
    if (tables.size() > kSourceTableLimit) return ledger_fail("UNSUPPORTED_SCHEMA");
  }

  for (const auto& required : required_schema()) {
    auto it = tables.find(std::string(required.name));
    if (it == tables.end()) return ledger_fail("UNSUPPORTED_SCHEMA");
    for (auto column : required.columns)
      if (!it->second.contains(std::string(column))) return ledger_fail("UNSUPPORTED_SCHEMA");
  }

  std::int64_t total = 0;
  for (const auto& [name, columns] : tables) {
    if (total > kSourceRowLimit) return ledger_fail(kLimitExceeded);
    auto count = db.query_i64("SELECT count(*) FROM " + table_ident(name));
    if (!count || !*count) return ledger_fail(kStorageError);
    if (**count > std::numeric_limits<std::int64_t>::max() - total) return ledger_fail(kLimitExceeded);
    total += **count;
  }
  if (total > kSourceRowLimit) return ledger_fail(kLimitExceeded);
  return tables;
}

LedgerResult<std::vector<SourceOwner>> source_owners_list(SourceConnection& source) {
  auto& db = source.db();
  struct Row {
    std::string owner_id;
    std::optional<std::string> account_id;
  };
  auto rows = db.query_rows("SELECT owner_id,account_id FROM owners ORDER BY owner_id", {},
                            [](const base::Stmt& s) -> base::Result<Row> {
                              auto owner = s.text(0);
                              if (!owner) return std::unexpected(owner.error());
                              auto account = s.text_opt(1);
                              if (!account) return std::unexpected(account.error());
                              return Row{std::move(*owner), std::move(*account)};
                            });
  if (!rows) return ledger_fail(kStorageError);
  auto bad_text = [](std::string_view text) {
    return text.size() > kSourceIdentityLimit || text.find('\0') != std::string_view::npos;
  };
  auto count_stmt = db.prepare("SELECT count(*) FROM units WHERE owner_id=?");
  if (!count_stmt) return ledger_fail(kStorageError);
  std::vector<SourceOwner> owners;
  owners.reserve(rows->size());
  for (const auto& row : *rows) {
    if (bad_text(row.owner_id) || (row.account_id && bad_text(*row.account_id))) return ledger_fail(kInvalidData);
    if (!count_stmt->bind({row.owner_id})) return ledger_fail(kStorageError);
    auto step = count_stmt->step();
    if (!step || !*step) return ledger_fail(kStorageError);
    auto units = count_stmt->i64(0);
    if (!units) return ledger_fail(kStorageError);
    SourceOwner owner;
    owner.owner_hash = base::sha256_hex(row.owner_id);
    if (row.account_id && !row.account_id->empty()) owner.account_hash = base::sha256_hex(*row.account_id);
    owner.units = *units;
    owners.push_back(std::move(owner));
  }
  return owners;
}

LedgerResult<std::vector<SourceOwner>> source_scopes_discover(const std::string& path) {
  auto source = source_file_open(path);
  if (!source) return std::unexpected(source.error());
  auto tables = source_schema_check(*source);
  if (!tables) return std::unexpected(tables.error());
  auto owners = source_owners_list(*source);
  if (!owners) return std::unexpected(owners.error());
  if (auto same = source_file_unchanged(*source); !same) return std::unexpected(same.error());
  return owners;
}

std::string source_unit_column_or(const SourceTableMap& tables, std::string_view column, std::string_view fallback) {
  auto it = tables.find("units");
  if (it != tables.end() && it->second.contains(std::string(column))) return std::string(column);
  return std::string(fallback);
}

bool source_identity_matches(std::string_view digest, std::string_view identity) {
  return !identity.empty() && base::sha256_hex(identity) == digest;
}

}  // namespace nivra::legacy
