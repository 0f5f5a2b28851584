#pragma once
// Separate checks a store composes when it opens its file: the file and its side
// files on disk, identity marks, the schema by names, counts, text or columns, and
// integrity. Each check answers what it found (a value, or true/false for "matches");
// the store decides which of its codes a mismatch becomes. SQL failures carry the
// connection's ErrorPolicy codes; file-system failures carry the given policy's
// storage code.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/error.hpp"
#include "nivra-base/sqlite.hpp"

namespace nivra::base {

// ---- the file on disk (never follows a final symbolic link) ----

enum class PathKind { kAbsent, kRegular, kNotPlain };  // kNotPlain: folder, link, device...

// What is at `path` itself (lstat). Absence is an answer; other lookup failures are errors.
Result<PathKind> path_kind(const std::string& path, const ErrorPolicy& policy = {});

// The SQLite side files of `path`: its name with "-wal", "-shm" or "-journal" appended.
struct SideFiles {
  bool wal = false;
  bool shm = false;
  bool journal = false;
  bool any() const { return wal || shm || journal; }
};
// Which side files exist, of any kind (a dangling link counts as present).
Result<SideFiles> side_files(const std::string& path, const ErrorPolicy& policy = {});

// Total bytes of `path` and its three side files; absent ones count 0. `all_plain`
// is false when one of them is a folder, link or other non-regular entry.
struct FileSetSize {
  std::uint64_t bytes = 0;
  bool all_plain = true;
};
Result<FileSetSize> file_set_size(const std::string& path, const ErrorPolicy& policy = {});

// A "file:" URI naming a local path for Db::open with `uri` set: every byte other than
// A-Z, a-z, 0-9, "-", ".", "/", ":" and "_" is percent-encoded, then "?" and `query`
// (for example "mode=ro&immutable=1") when it is not empty.
std::string sqlite_file_uri(std::string_view path, std::string_view query);

// The bytes of a database file that SQLite's POSIX locks cover (the pending byte, the
// reserved byte and the shared range): another holder of a lock there is using the file.
inline constexpr std::int64_t kSqliteLockStart = 0x40000000;
inline constexpr std::int64_t kSqliteLockLength = 2 + 510;

// True when the file starts with "SQLite format 3\0" and, if `rollback_marks` is set,
// bytes 18 and 19 (write and read format versions) are both 1, as a rollback-journal
// database marks itself (WAL sets them to 2). A file shorter than 20 bytes gives false;
// a failure to open or read is an error.
Result<bool> sqlite_header_matches(const std::string& path, bool rollback_marks, const ErrorPolicy& policy = {});

// ---- identity ----

// Which sqlite_master entries a name list, count or identity read covers.
enum class ObjectType { kAny, kTable, kIndex, kView, kTrigger, kNotTable };
struct SchemaFilter {
  ObjectType type = ObjectType::kAny;
  bool include_internal = false;  // SQLite's own "sqlite_%" entries
};
inline constexpr SchemaFilter kUserTables{ObjectType::kTable, false};
inline constexpr SchemaFilter kUserObjects{ObjectType::kAny, false};
inline constexpr SchemaFilter kAllObjects{ObjectType::kAny, true};

struct StoreIdentity {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::int64_t object_count = 0;  // entries matching the filter
  // A file nothing has been written to yet: all three are 0.
  bool fresh() const { return application_id == 0 && user_version == 0 && object_count == 0; }
};
// Reads application_id, user_version and the count of `filter` entries in one statement.
Result<StoreIdentity> read_identity(Db& db, SchemaFilter filter);

Result<bool> application_id_equals(Db& db, std::string_view tag);
Result<bool> user_version_in(Db& db, std::initializer_list<std::int64_t> accepted);

// ---- names and counts ----

// Names of the entries `filter` covers, in ascending byte order. Names are read with a
// 128-byte cap.
Result<std::vector<std::string>> schema_object_names(Db& db, SchemaFilter filter);
// True when those names are exactly `expected` (order of `expected` does not matter).
Result<bool> schema_object_names_equal(Db& db, SchemaFilter filter, std::vector<std::string> expected);

// Counts with "LIMIT limit+1": the answer is the count, or limit+1 when there are more,
// so a caller refuses "more than limit" without counting a huge table.
Result<std::int64_t> schema_object_count(Db& db, SchemaFilter filter, std::int64_t limit);
Result<std::int64_t> table_row_count(Db& db, std::string_view table, std::int64_t limit);

// ---- schema text ----

// The stored CREATE text of table `name` (type 'table'), read with a 16,384-byte cap;
// absent when there is no such table or its sql is NULL.
Result<std::optional<std::string>> table_sql(Db& db, std::string_view name);

// Drops every Unicode White_Space code point (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) and replaces every
// other code point by its full lower-case mapping taken alone, with no context rule
// (capital sigma always becomes U+03C3; U+0130 becomes "i" U+0307). An ill-formed UTF-8
// sequence becomes U+FFFD. Never fails.
std::string schema_text_normalize(std::string_view text);
// Drops ASCII space, tab, LF, FF and CR and lower-cases A-Z; other bytes are kept.
std::string schema_text_normalize_ascii(std::string_view text);

enum class SchemaTextMatch { kExact, kNormalized, kAsciiNormalized };
bool schema_text_matches(std::string_view stored, std::string_view expected, SchemaTextMatch how);
// True when the ASCII-normalised `stored` contains the ASCII-normalised `fragment`.
bool schema_text_contains_ascii(std::string_view stored, std::string_view fragment);

// One sqlite_master row.
struct SchemaEntry {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;  // absent for automatic indexes
  friend bool operator==(const SchemaEntry&, const SchemaEntry&) = default;
};
// "SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY name", internal entries
// included; type capped at 16 bytes, names at 128, sql at 16,384.
Result<std::vector<SchemaEntry>> schema_entries(Db& db);
// Same length and, pairwise, byte-equal type, name and tbl_name and sql both absent or
// both present and matching under `how`.
bool schema_entries_match(std::span<const SchemaEntry> actual, std::span<const SchemaEntry> expected,
                          SchemaTextMatch how);

// A private ":memory:" database after running each DDL batch in order: the reference a
// stored schema is compared with. A failing batch is an error under `policy`.
Result<Db> reference_store(std::span<const std::string_view> ddl_batches, ErrorPolicy policy = {});

// ---- columns ----

struct ColumnInfo {
  std::int64_t cid = 0;
  std::string name;
  std::string type;  // declared type as written ("" when none)
  bool notnull = false;
  std::optional<std::string> default_sql;
  std::int64_t pk = 0;      // position in the primary key, 0 when not part of it
  std::int64_t hidden = 0;  // table_xinfo only: 0 normal, 1 virtual-table hidden, 2/3 generated
};
// "table_info" (or "table_xinfo" with `extended`) of `table`, in column order; an
// unknown table gives an empty list. Names and types are capped at 128 bytes.
Result<std::vector<ColumnInfo>> table_columns(Db& db, std::string_view table, bool extended = false);
// Every row of "table_xinfo" as raw values, for comparison with a reference store.
Result<std::vector<std::vector<SqliteValue>>> table_xinfo_rows(Db& db, std::string_view table);

// What a column check compares, in column order; names and types byte for byte.
enum class ColumnStrength { kNames, kNamesTypes, kFull /* name, type, notnull, pk */ };
struct ColumnSpec {
  std::string_view name;
  std::string_view type = {};
  bool notnull = false;
  std::int64_t pk = 0;
};
bool columns_match(std::span<const ColumnInfo> actual, std::span<const ColumnSpec> expected,
                   ColumnStrength strength);
// True when the set of column names equals `expected` (order and repeats ignored).
bool column_name_set_equals(std::span<const ColumnInfo> actual, std::span<const std::string_view> expected);
// The primary-key column names in key order.
std::vector<std::string> primary_key_columns(std::span<const ColumnInfo> columns);

struct ForeignKey {
  std::int64_t id = 0;
  std::int64_t seq = 0;
  std::string table;  // the referenced table
  std::string from;
  std::optional<std::string> to;  // NULL when the parent's primary key is meant
  std::string on_update;
  std::string on_delete;
  std::string match;
  friend bool operator==(const ForeignKey&, const ForeignKey&) = default;
};
Result<std::vector<ForeignKey>> foreign_key_list(Db& db, std::string_view table);

// ---- integrity ----

// "PRAGMA quick_check(1)": true when its single answer is exactly "ok".
Result<bool> quick_check(Db& db);
// "PRAGMA foreign_key_check": true when it reports no violation.
Result<bool> foreign_key_check(Db& db);

// ---- moving a damaged cache aside ----

// Renames the side files ("-wal", "-shm", "-journal", those present) and then the file
// to their names followed by ".corrupt-<t>", where t starts at `epoch_ms` and is
// raised by 1 while "<file>.corrupt-<t>" exists. Then keeps the two newest moved sets
// (by t) in the folder and removes the others with their side files, ignoring
// failures. Returns the t used, or nothing when there was no file to move. A failed
// rename stops at once with an error under `policy` (storage code).
Result<std::optional<std::int64_t>> move_aside_damaged(const std::string& path, std::int64_t epoch_ms,
                                                       const ErrorPolicy& policy = {});

}  // namespace nivra::base
