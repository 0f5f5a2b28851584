#pragma once
// Reading a copy of the older edition's inventory ledger, an SQLite file the user chose.
// The copy is only ever read: it is opened as an immutable read-only database, so
// SQLite neither writes to it nor creates or locks anything beside it. It must be a
// quiet copy (no non-empty "-wal", "-shm" or "-journal" beside it, no SQLite lock held
// on it by another program), a consistent one (its identity, size and modification
// time unchanged from the open to the end of the read) and a bounded one (at most
// 64,000,000 bytes, 64 tables and 100,000 rows in all).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

inline constexpr std::uint64_t kSourceFileLimit = 64'000'000;
inline constexpr std::size_t kSourceTableLimit = 64;
inline constexpr std::int64_t kSourceRowLimit = 100'000;
inline constexpr std::size_t kSourceIdentityLimit = 4096;

// One open copy, inside one read transaction begun at the open; closed when dropped.
// Used by one thread at a time.
class SourceConnection {
 public:
  SourceConnection(base::Db db, std::string path, base::FileIdentity identity)
      : db_(std::move(db)), path_(std::move(path)), identity_(identity) {}
  base::Db& db() { return db_; }
  const std::string& path() const { return path_; }
  const base::FileIdentity& identity() const { return identity_; }

 private:
  base::Db db_;
  std::string path_;
  base::FileIdentity identity_;
};

// One owner of a copy: digests of its owner_id and (when present and not empty)
// account_id texts, and the number of its units rows.
struct SourceOwner {
  std::string owner_hash;
  std::optional<std::string> account_hash;
  std::int64_t units = 0;
  friend bool operator==(const SourceOwner&, const SourceOwner&) = default;
};
// Written as the scope record of the import replies: `ownerHash`, `accountHash` (null
// when absent), `units`.
NIVRA_LEDGER_RECORD(SourceOwner);
using SourceScope = SourceOwner;

// The file checks in order: extension ("db", "sqlite", "sqlite3", any ASCII case;
// UNSUPPORTED_FORMAT), metadata following links (STORAGE_ERROR), a regular file of at
// most 64,000,000 bytes (LIMIT_EXCEEDED), no non-empty side file and no SQLite lock
// held by another program (SOURCE_BUSY); then the read-only open with a 500 ms busy
// timeout, query_only, untrusted schema and an open read transaction (STORAGE_ERROR),
// and "PRAGMA quick_check(1)" answering "ok" (INVALID_DATA).
LedgerResult<SourceConnection> source_file_open(const std::string& path);

// SOURCE_BUSY when the copy was replaced, resized or touched since the open, or a side
// file came up beside it; STORAGE_ERROR when its metadata cannot be read. Every
// operation calls it after its last read, so nothing read from a changing copy is used.
LedgerStatus source_file_unchanged(const SourceConnection& source);

// The copy's tables with their columns: user_version 0, only plain tables (indexes
// allowed) named with ASCII letters, digits and "_", at most 64, the six required tables
// with their columns (UNSUPPORTED_SCHEMA), at most 100,000 rows in all (LIMIT_EXCEEDED).
LedgerResult<SourceTableMap> source_schema_check(SourceConnection& source);

// The owners in owner_id order: texts over 4,096 bytes or holding NUL are INVALID_DATA.
LedgerResult<std::vector<SourceOwner>> source_owners_list(SourceConnection& source);

// Open, schema check, owners, the unchanged check; the copy is closed before returning.
LedgerResult<std::vector<SourceOwner>> source_scopes_discover(const std::string& path);

// `column` when the map's units table has it, else `fallback`.
std::string source_unit_column_or(const SourceTableMap& tables, std::string_view column, std::string_view fallback);

// True when `identity` is not empty and its SHA-256 hex equals `digest`.
bool source_identity_matches(std::string_view digest, std::string_view identity);

// The extension rule alone: the text after the last ".", when the name has a dot that
// is not its first character.
bool source_file_extension_supported(std::string_view file_name);

}  // namespace nivra::legacy
