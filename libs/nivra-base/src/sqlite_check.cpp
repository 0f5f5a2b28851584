#include "nivra-base/sqlite_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "nivra-base/text.hpp"

namespace nivra::base {

namespace {

constexpr std::size_t kNameCap = 128;
constexpr std::size_t kTypeCap = 16;
constexpr std::size_t kSqlCap = 16384;
constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr std::string_view kCorruptMark = ".corrupt-";

std::unexpected<Error> fs_error(const ErrorPolicy& policy, std::string_view what, const std::string& path, int err) {
  return std::unexpected(
      policy.error(SqliteFailureKind::kStorage, fmt::format("{} {}: {}", what, path, std::strerror(err))));
}

// lstat: the entry, or nothing when absent; other failures are errors.
Result<std::optional<struct stat>> lstat_entry(const std::string& path, const ErrorPolicy& policy) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return fs_error(policy, "cannot examine", path, errno);
}

std::string filter_sql(SchemaFilter filter) {
  std::string where;
  switch (filter.type) {
    case ObjectType::kAny: where = "1"; break;
    case ObjectType::kTable: where = "type='table'"; break;
    case ObjectType::kIndex: where = "type='index'"; break;
    case ObjectType::kView: where = "type='view'"; break;
    case ObjectType::kTrigger: where = "type='trigger'"; break;
    case ObjectType::kNotTable: where = "type!='table'"; break;
  }
  if (!filter.include_internal) where += " AND name NOT LIKE 'sqlite_%'";
  return where;
}

// An identifier in double quotes, for the few statements where SQLite cannot bind a name.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

template <class T>
Result<T> required(Db& db, Result<std::optional<T>>& r, std::string_view what) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->has_value()) return std::unexpected(db.damage(fmt::format("{} returned no row", what)));
  return Result<T>(std::in_place, std::move(**r));
}

}  // namespace

// ---------------------------------------------------------------- files

Result<PathKind> path_kind(const std::string& path, const ErrorPolicy& policy) {
  auto st = lstat_entry(path, policy);
  if (!st) return std::unexpected(st.error());
  if (!*st) return PathKind::kAbsent;
  return S_ISREG((*st)->st_mode) ? PathKind::kRegular : PathKind::kNotPlain;
}

Result<SideFiles> side_files(const std::string& path, const ErrorPolicy& policy) {
  SideFiles out;
  bool* flags[] = {&out.wal, &out.shm, &out.journal};
  for (std::size_t i = 0; i < 3; ++i) {
    auto st = lstat_entry(path + std::string(kSideSuffixes[i]), policy);
    if (!st) return std::unexpected(st.error());
    *flags[i] = st->has_value();
  }
  return out;
}

std::string sqlite_file_uri(std::string_view path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  uri.reserve(path.size() + query.size() + 8);
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == ':' || c == '_';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  if (!query.empty()) {
    uri += '?';
    uri += query;
  }
  return uri;
}

Result<FileSetSize> file_set_size(const std::string& path, const ErrorPolicy& policy) {
  FileSetSize out;
  for (int i = -1; i < 3; ++i) {
    std::string name = i < 0 ? path : path + std::string(kSideSuffixes[i]);
    auto st = lstat_entry(name, policy);
    if (!st) return std::unexpected(st.error());
    if (!*st) continue;
    if (!S_ISREG((*st)->st_mode)) {
      out.all_plain = false;
      continue;
    }
    auto size = static_cast<std::uint64_t>((*st)->st_size);
    if (size > std::numeric_limits<std::uint64_t>::max() - out.bytes)
      out.bytes = std::numeric_limits<std::uint64_t>::max();
    else
      out.bytes += size;
  }
  return out;
}

Result<bool> sqlite_header_matches(const std::string& path, bool rollback_marks, const ErrorPolicy& policy) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fs_error(policy, "cannot open", path, errno);
  unsigned char head[20];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fs_error(policy, "cannot read", path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < sizeof head) return false;
  static constexpr char kMagic[] = "SQLite format 3";  // 15 characters and its zero byte
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return false;
  if (rollback_marks && (head[18] != 1 || head[19] != 1)) return false;
  return true;
}

// ---------------------------------------------------------------- identity

Result<StoreIdentity> read_identity(Db& db, SchemaFilter filter) {
  std::string sql = fmt::format(
      "SELECT (SELECT application_id FROM pragma_application_id),(SELECT user_version FROM pragma_user_version),"
      "(SELECT count(*) FROM sqlite_master WHERE {})",
      filter_sql(filter));
  auto r = db.query_one(sql, {}, [](const Stmt& s) -> Result<StoreIdentity> {
    StoreIdentity id;
    auto a = s.i64(0);
    if (!a) return std::unexpected(a.error());
    auto v = s.i64(1);
    if (!v) return std::unexpected(v.error());
    auto c = s.i64(2);
    if (!c) return std::unexpected(c.error());
    id.application_id = *a;
    id.user_version = *v;
    id.object_count = *c;
    return id;
  });
  return required(db, r, "identity read");
}

Result<bool> application_id_equals(Db& db, std::string_view tag) {
  auto id = db.application_id();
  if (!id) return std::unexpected(id.error());
  return *id == sqlite_app_id(tag);
}

Result<bool> user_version_in(Db& db, std::initializer_list<std::int64_t> accepted) {
  auto v = db.user_version();
  if (!v) return std::unexpected(v.error());
  return std::find(accepted.begin(), accepted.end(), *v) != accepted.end();
}

// ---------------------------------------------------------------- names and counts

Result<std::vector<std::string>> schema_object_names(Db& db, SchemaFilter filter) {
  auto names = db.query_rows(fmt::format("SELECT name FROM sqlite_master WHERE {}", filter_sql(filter)), {},
                             [](const Stmt& s) { return s.text(0, kNameCap); });
  if (!names) return std::unexpected(names.error());
  std::sort(names->begin(), names->end());
  return names;
}

Result<bool> schema_object_names_equal(Db& db, SchemaFilter filter, std::vector<std::string> expected) {
  auto names = schema_object_names(db, filter);
  if (!names) return std::unexpected(names.error());
  std::sort(expected.begin(), expected.end());
  return *names == expected;
}

namespace {
Result<std::int64_t> limited_count(Db& db, const std::string& inner, std::int64_t limit) {
  if (limit < 0 || limit == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(db.damage("count limit out of range"));
  auto r = db.query_i64(fmt::format("SELECT count(*) FROM ({} LIMIT ?1)", inner), {limit + 1});
  return required(db, r, "count");
}
}  // namespace

Result<std::int64_t> schema_object_count(Db& db, SchemaFilter filter, std::int64_t limit) {
  return limited_count(db, fmt::format("SELECT 1 FROM sqlite_master WHERE {}", filter_sql(filter)), limit);
}

Result<std::int64_t> table_row_count(Db& db, std::string_view table, std::int64_t limit) {
  return limited_count(db, "SELECT 1 FROM " + quote_identifier(table), limit);
}

// ---------------------------------------------------------------- schema text

Result<std::optional<std::string>> table_sql(Db& db, std::string_view name) {
  auto r = db.query_one("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", {name},
                        [](const Stmt& s) { return s.text_opt(0, kSqlCap); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<std::string>{};
  return std::move(**r);
}

std::string schema_text_normalize(std::string_view text) {
  // Lower-casing never produces White_Space, and invalid input has become U+FFFD, so
  // the removal sees valid UTF-8.
  return remove_white_space(lower_each_char(text));
}

std::string schema_text_normalize_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool schema_text_matches(std::string_view stored, std::string_view expected, SchemaTextMatch how) {
  switch (how) {
    case SchemaTextMatch::kExact: return stored == expected;
    case SchemaTextMatch::kNormalized: return schema_text_normalize(stored) == schema_text_normalize(expected);
    case SchemaTextMatch::kAsciiNormalized:
      return schema_text_normalize_ascii(stored) == schema_text_normalize_ascii(expected);
  }
  return false;
}

bool schema_text_contains_ascii(std::string_view stored, std::string_view fragment) {
  return schema_text_normalize_ascii(stored).find(schema_text_normalize_ascii(fragment)) != std::string::npos;
}

Result<std::vector<SchemaEntry>> schema_entries(Db& db) {
  return db.query_rows("SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY name", {},
                       [](const Stmt& s) -> Result<SchemaEntry> {
                         SchemaEntry e;
                         auto type = s.text(0, kTypeCap);
                         if (!type) return std::unexpected(type.error());
                         auto name = s.text(1, kNameCap);
                         if (!name) return std::unexpected(name.error());
                         auto tbl = s.text(2, kNameCap);
                         if (!tbl) return std::unexpected(tbl.error());
                         auto sql = s.text_opt(3, kSqlCap);
                         if (!sql) return std::unexpected(sql.error());
                         e.type = std::move(*type);
                         e.name = std::move(*name);
                         e.tbl_name = std::move(*tbl);
                         e.sql = std::move(*sql);
                         return e;
                       });
}

bool schema_entries_match(std::span<const SchemaEntry> actual, std::span<const SchemaEntry> expected,
                          SchemaTextMatch how) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& a = actual[i];
    const auto& e = expected[i];
    if (a.type != e.type || a.name != e.name || a.tbl_name != e.tbl_name) return false;
    if (a.sql.has_value() != e.sql.has_value()) return false;
    if (a.sql && !schema_text_matches(*a.sql, *e.sql, how)) return false;
  }
  return true;
}

Result<Db> reference_store(std::span<const std::string_view> ddl_batches, ErrorPolicy policy) {
  auto db = Db::open_memory(std::move(policy));
  if (!db) return std::unexpected(db.error());
  for (auto batch : ddl_batches) {
    if (auto r = db->exec_batch(batch); !r) return std::unexpected(r.error());
  }
  return db;
}

// ---------------------------------------------------------------- columns

Result<std::vector<ColumnInfo>> table_columns(Db& db, std::string_view table, bool extended) {
  std::string_view sql = extended
                             ? "SELECT cid,name,type,\"notnull\",dflt_value,pk,hidden FROM pragma_table_xinfo(?1)"
                             : "SELECT cid,name,type,\"notnull\",dflt_value,pk FROM pragma_table_info(?1)";
  return db.query_rows(sql, {table}, [extended](const Stmt& s) -> Result<ColumnInfo> {
    ColumnInfo c;
    auto cid = s.i64(0);
    if (!cid) return std::unexpected(cid.error());
    auto name = s.text(1, kNameCap);
    if (!name) return std::unexpected(name.error());
    auto type = s.text(2, kNameCap);
    if (!type) return std::unexpected(type.error());
    auto notnull = s.flag(3);
    if (!notnull) return std::unexpected(notnull.error());
    auto dflt = s.text_opt(4, kSqlCap);
    if (!dflt) return std::unexpected(dflt.error());
    auto pk = s.i64(5);
    if (!pk) return std::unexpected(pk.error());
    if (extended) {
      auto hidden = s.i64(6);
      if (!hidden) return std::unexpected(hidden.error());
      c.hidden = *hidden;
    }
    c.cid = *cid;
    c.name = std::move(*name);
    c.type = std::move(*type);
    c.notnull = *notnull;
    c.default_sql = std::move(*dflt);
    c.pk = *pk;
    return c;
  });
}

Result<std::vector<std::vector<SqliteValue>>> table_xinfo_rows(Db& db, std::string_view table) {
  return db.query_rows("SELECT * FROM pragma_table_xinfo(?1)", {table},
                       [](const Stmt& s) -> Result<std::vector<SqliteValue>> {
                         std::vector<SqliteValue> row;
                         for (int i = 0; i < s.column_count(); ++i) {
                           auto v = s.value(i);
                           if (!v) return std::unexpected(v.error());
                           row.push_back(std::move(*v));
                         }
                         return row;
                       });
}

bool columns_match(std::span<const ColumnInfo> actual, std::span<const ColumnSpec> expected,
                   ColumnStrength strength) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto& a = actual[i];
    const auto& e = expected[i];
    if (a.name != e.name) return false;
    if (strength == ColumnStrength::kNames) continue;
    if (a.type != e.type) return false;
    if (strength == ColumnStrength::kNamesTypes) continue;
    if (a.notnull != e.notnull || a.pk != e.pk) return false;
  }
  return true;
}

bool column_name_set_equals(std::span<const ColumnInfo> actual, std::span<const std::string_view> expected) {
  std::set<std::string_view> have;
  for (const auto& c : actual) have.insert(c.name);
  return have == std::set<std::string_view>(expected.begin(), expected.end());
}

std::vector<std::string> primary_key_columns(std::span<const ColumnInfo> columns) {
  std::vector<const ColumnInfo*> keyed;
  for (const auto& c : columns)
    if (c.pk > 0) keyed.push_back(&c);
  std::stable_sort(keyed.begin(), keyed.end(), [](const ColumnInfo* a, const ColumnInfo* b) { return a->pk < b->pk; });
  std::vector<std::string> out;
  for (const auto* c : keyed) out.push_back(c->name);
  return out;
}

Result<std::vector<ForeignKey>> foreign_key_list(Db& db, std::string_view table) {
  return db.query_rows(
      "SELECT id,seq,\"table\",\"from\",\"to\",on_update,on_delete,\"match\" FROM pragma_foreign_key_list(?1)",
      {table}, [](const Stmt& s) -> Result<ForeignKey> {
        ForeignKey k;
        auto id = s.i64(0);
        if (!id) return std::unexpected(id.error());
        auto seq = s.i64(1);
        if (!seq) return std::unexpected(seq.error());
        std::string* texts[] = {&k.table, &k.from};
        for (int i = 0; i < 2; ++i) {
          auto t = s.text(2 + i, kNameCap);
          if (!t) return std::unexpected(t.error());
          *texts[i] = std::move(*t);
        }
        auto to = s.text_opt(4, kNameCap);
        if (!to) return std::unexpected(to.error());
        std::string* rules[] = {&k.on_update, &k.on_delete, &k.match};
        for (int i = 0; i < 3; ++i) {
          auto t = s.text(5 + i, kNameCap);
          if (!t) return std::unexpected(t.error());
          *rules[i] = std::move(*t);
        }
        k.id = *id;
        k.seq = *seq;
        k.to = std::move(*to);
        return k;
      });
}

// ---------------------------------------------------------------- integrity

Result<bool> quick_check(Db& db) {
  auto r = db.query_one("PRAGMA quick_check(1)", {}, [](const Stmt& s) { return s.text(0, kSqlCap); });
  auto answer = required(db, r, "quick_check");
  if (!answer) return std::unexpected(answer.error());
  return *answer == "ok";
}

Result<bool> foreign_key_check(Db& db) {
  auto stmt = db.prepare("PRAGMA foreign_key_check");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return !*row;
}

// ---------------------------------------------------------------- move aside

namespace {
// The number after ".corrupt-": an optional sign and at least one digit, fitting in i64.
std::optional<std::int64_t> parse_mark(std::string_view rest) {
  std::string_view digits = rest;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

Result<std::optional<std::int64_t>> move_aside_damaged(const std::string& path, std::int64_t epoch_ms,
                                                       const ErrorPolicy& policy) {
  namespace fs = std::filesystem;
  const fs::path full(path);
  const std::string name = full.filename().string();
  const fs::path dir = full.parent_path().empty() ? fs::path(".") : full.parent_path();
  if (name.empty()) return std::unexpected(policy.error(SqliteFailureKind::kStorage, "path names no file"));

  auto main = lstat_entry(path, policy);
  if (!main) return std::unexpected(main.error());
  if (!*main) return std::optional<std::int64_t>{};

  std::int64_t t = epoch_ms;
  for (;;) {
    auto taken = lstat_entry(path + std::string(kCorruptMark) + std::to_string(t), policy);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) break;
    if (t == std::numeric_limits<std::int64_t>::max())
      return std::unexpected(policy.error(SqliteFailureKind::kStorage, "no free move-aside name"));
    ++t;
  }
  const std::string mark = std::string(kCorruptMark) + std::to_string(t);

  for (auto suffix : kSideSuffixes) {
    std::string side = path + std::string(suffix);
    auto st = lstat_entry(side, policy);
    if (!st) return std::unexpected(st.error());
    if (!*st) continue;
    if (::rename(side.c_str(), (side + mark).c_str()) != 0) return fs_error(policy, "cannot move aside", side, errno);
  }
  if (::rename(path.c_str(), (path + mark).c_str()) != 0) return fs_error(policy, "cannot move aside", path, errno);

  // Keep the two newest moved sets. The mark texts are kept as found, so a set named
  // "+5" or "007" is removed by its own name.
  std::map<std::int64_t, std::vector<std::string>, std::greater<>> sets;
  const std::string prefix = name + std::string(kCorruptMark);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = entry.substr(prefix.size());
    if (auto n = parse_mark(rest)) sets[*n].push_back(std::move(rest));
  }
  std::size_t index = 0;
  for (const auto& [n, texts] : sets) {
    if (index++ < 2) continue;
    for (const auto& text : texts) {
      std::string tail = std::string(kCorruptMark) + text;
      ::unlink((dir / (name + tail)).c_str());
      for (auto suffix : kSideSuffixes) ::unlink((dir / (name + std::string(suffix) + tail)).c_str());
    }
  }
  return std::optional<std::int64_t>(t);
}

}  // namespace nivra::base
