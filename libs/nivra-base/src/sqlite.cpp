#include "nivra-base/sqlite.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "nivra-base/json_escape.hpp"

namespace nivra::base {

SqliteFailureKind classify_sqlite_failure(int result_code) {
  switch (result_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return SqliteFailureKind::kStorage;
    default:
      return SqliteFailureKind::kDamage;
  }
}

Error ErrorPolicy::error(SqliteFailureKind kind, std::string message) const {
  return Error{kind == SqliteFailureKind::kStorage ? storage_code : damage_code, std::move(message)};
}

std::string sqlite_app_id_tag(std::int64_t app_id) {
  auto v = static_cast<std::uint32_t>(app_id);
  std::string out(4, '?');
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(v >> (8 * (3 - i)));
    if (c >= 0x20 && c < 0x7f) out[static_cast<std::size_t>(i)] = static_cast<char>(c);
  }
  return out;
}

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---------------------------------------------------------------- Db

Error Db::error(int result_code, std::string message) {
  last_result_code_ = result_code;
  last_failure_kind_ = result_code == 0 ? SqliteFailureKind::kDamage : classify_sqlite_failure(result_code);
  return policy_.error(last_failure_kind_, std::move(message));
}

Error Db::sqlite_error(int result_code, std::string_view what) {
  const char* detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(result_code);
  return error(result_code, fmt::format("{}: {} ({})", what, detail ? detail : "", result_code));
}

Result<Db> Db::open(const std::string& path, SqliteOpenOptions options) {
  Db db;
  db.policy_ = std::move(options.policy);
  int flags = 0;
  bool created = false;
  std::string name = path;
  switch (options.mode) {
    case SqliteOpenMode::kReadWriteCreate: flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case SqliteOpenMode::kReadWrite: flags = SQLITE_OPEN_READWRITE; break;
    case SqliteOpenMode::kReadOnly: flags = SQLITE_OPEN_READONLY; break;
    case SqliteOpenMode::kMemory:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
      name = ":memory:";
      break;
  }
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  if (options.uri && options.mode != SqliteOpenMode::kMemory) flags |= SQLITE_OPEN_URI;
  if (options.mode != SqliteOpenMode::kMemory) {
    if (!options.uri && !utf8_valid(path))
      return std::unexpected(db.policy_.error(SqliteFailureKind::kStorage, "database path is not valid UTF-8"));
    struct stat st {};
    db.existed_before_open_ = !options.uri && ::lstat(path.c_str(), &st) == 0;
    // A new store is created empty with mode 0600 before SQLite opens it, so it
    // is private whatever the umask; SQLite gives its -journal, -wal and -shm
    // files the mode of the store itself. (With URIs allowed, a name without the
    // "file:" scheme is still a plain path.)
    const bool plain_path = !options.uri || !path.starts_with("file:");
    if (plain_path && options.mode == SqliteOpenMode::kReadWriteCreate && ::lstat(path.c_str(), &st) != 0 &&
        errno == ENOENT) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        created = true;
      }
    }
  }
  int rc = sqlite3_open_v2(name.c_str(), &db.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = db.db_ ? sqlite3_errmsg(db.db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db.db_);
    db.db_ = nullptr;
    if (created) ::unlink(path.c_str());
    return std::unexpected(db.policy_.error(classify_sqlite_failure(rc), fmt::format("open failed: {} ({})", detail, rc)));
  }
  sqlite3_extended_result_codes(db.db_, 1);
  return db;
}

Result<Db> Db::open_memory(ErrorPolicy policy) {
  return open({}, SqliteOpenOptions{.mode = SqliteOpenMode::kMemory, .policy = std::move(policy)});
}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      existed_before_open_(other.existed_before_open_),
      policy_(std::move(other.policy_)),
      last_result_code_(other.last_result_code_),
      last_failure_kind_(other.last_failure_kind_) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    existed_before_open_ = other.existed_before_open_;
    policy_ = std::move(other.policy_);
    last_result_code_ = other.last_result_code_;
    last_failure_kind_ = other.last_failure_kind_;
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Stmt> Db::prepare(std::string_view sql, StmtUse use) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const unsigned flags = use == StmtUse::kReused ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(rc, "prepare failed"));
  if (!stmt) return std::unexpected(damage("prepare found no statement"));
  Stmt out(this, stmt);
  // One statement per prepare: trailing text other than white space or ';' is a misuse.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (*p != ';' && *p != ' ' && *p != '\n' && *p != '\t' && *p != '\r')
      return std::unexpected(damage("statement text holds more than one statement"));
  }
  return out;
}

Result<std::int64_t> Db::exec(std::string_view sql, std::span<const Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(params); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (*row) return std::unexpected(damage("statement returned a row where none was expected"));
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status Db::exec_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(rc, "prepare failed"));
    p = tail;
    if (!raw) continue;  // white space or a lone ';'
    Stmt stmt(this, raw);
    for (;;) {
      auto row = stmt.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
  }
  return {};
}

Result<std::optional<std::int64_t>> Db::query_i64(std::string_view sql, std::initializer_list<Param> params) {
  return query_one(sql, params, [](const Stmt& s) { return s.i64(0); });
}

Status Db::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(rc, "busy timeout"));
  return {};
}

namespace {
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

Result<std::string> Db::set_journal_mode(JournalMode mode) {
  auto r = query_one(mode == JournalMode::kWal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", {},
                     [](const Stmt& s) { return s.text(0, 64); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(damage("journal_mode gave no answer"));
  return lower_ascii(std::move(**r));
}

Result<std::string> Db::journal_mode() {
  auto r = query_one("PRAGMA journal_mode", {}, [](const Stmt& s) { return s.text(0, 64); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(damage("journal_mode gave no answer"));
  return lower_ascii(std::move(**r));
}

Status Db::set_foreign_keys(bool on) { return exec_batch(on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"); }
Status Db::set_trusted_schema(bool on) {
  return exec_batch(on ? "PRAGMA trusted_schema=ON" : "PRAGMA trusted_schema=OFF");
}
Status Db::set_query_only(bool on) { return exec_batch(on ? "PRAGMA query_only=ON" : "PRAGMA query_only=OFF"); }
Status Db::set_secure_delete(bool on) {
  return exec_batch(on ? "PRAGMA secure_delete=ON" : "PRAGMA secure_delete=OFF");
}

namespace {
// PRAGMA takes no bound parameters; the value is an integer formatted here, never text.
Result<std::int64_t> pragma_set_int(Db& db, std::string_view name, std::int64_t value) {
  auto r = db.query_i64(fmt::format("PRAGMA {}={}", name, value));
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(db.damage(fmt::format("PRAGMA {} gave no answer", name)));
  return **r;
}
Result<std::int64_t> pragma_get_int(Db& db, std::string_view name) {
  auto r = db.query_i64(fmt::format("PRAGMA {}", name));
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(db.damage(fmt::format("PRAGMA {} gave no answer", name)));
  return **r;
}
}  // namespace

Result<std::int64_t> Db::set_max_page_count(std::int64_t pages) { return pragma_set_int(*this, "max_page_count", pages); }
Result<std::int64_t> Db::set_journal_size_limit(std::int64_t bytes) {
  return pragma_set_int(*this, "journal_size_limit", bytes);
}

namespace {
Status db_config_flag(Db& db, int option, bool on, std::string_view what) {
  int now = -1;
  int rc = sqlite3_db_config(db.handle(), option, on ? 1 : 0, &now);
  if (rc != SQLITE_OK) return std::unexpected(db.sqlite_error(rc, what));
  if (now != (on ? 1 : 0)) return std::unexpected(db.damage(fmt::format("{} did not take effect", what)));
  return {};
}
}  // namespace

Status Db::set_defensive(bool on) { return db_config_flag(*this, SQLITE_DBCONFIG_DEFENSIVE, on, "defensive"); }
Status Db::set_no_ckpt_on_close(bool on) {
  return db_config_flag(*this, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on, "no checkpoint on close");
}

Result<std::int64_t> Db::application_id() { return pragma_get_int(*this, "application_id"); }
Status Db::set_application_id(std::int32_t id) { return exec_batch(fmt::format("PRAGMA application_id={}", id)); }
Result<std::int64_t> Db::user_version() { return pragma_get_int(*this, "user_version"); }
Status Db::set_user_version(std::int32_t version) {
  return exec_batch(fmt::format("PRAGMA user_version={}", version));
}

std::int64_t Db::total_changes() const { return static_cast<std::int64_t>(sqlite3_total_changes64(db_)); }
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)), bound_(other.bound_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bound_ = other.bound_;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Stmt::bind(std::span<const Param> params) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != params.size())
    return std::unexpected(
        db_->damage(fmt::format("statement takes {} parameters, {} given", expected, params.size())));
  for (const auto& p : params) {
    if (p.kind() == Param::Kind::kUint &&
        p.uint_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(db_->damage("unsigned value above 2^63-1 cannot be bound"));
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    int pos = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    switch (p.kind()) {
      case Param::Kind::kNull: rc = sqlite3_bind_null(stmt_, pos); break;
      case Param::Kind::kInt: rc = sqlite3_bind_int64(stmt_, pos, p.int_value()); break;
      case Param::Kind::kUint: rc = sqlite3_bind_int64(stmt_, pos, static_cast<sqlite3_int64>(p.uint_value())); break;
      case Param::Kind::kReal: rc = sqlite3_bind_double(stmt_, pos, p.real_value()); break;
      case Param::Kind::kText:
        // A zero-length text or blob needs a non-null pointer, or SQLite binds NULL
        // (an empty std::string_view{} has none).
        rc = sqlite3_bind_text64(stmt_, pos, p.bytes().empty() ? "" : p.bytes().data(), p.bytes().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Param::Kind::kBlob:
        rc = sqlite3_bind_blob64(stmt_, pos, p.bytes().empty() ? "" : p.bytes().data(), p.bytes().size(),
                                 SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(db_->sqlite_error(rc, "bind failed"));
  }
  bound_ = true;
  return {};
}

Result<bool> Stmt::step() {
  if (!bound_) {
    if (sqlite3_bind_parameter_count(stmt_) != 0)
      return std::unexpected(db_->damage("statement takes parameters, none given"));
    bound_ = true;
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->sqlite_error(rc, "step failed"));
}

void Stmt::reset() {
  // sqlite3_reset repeats the last step's failure, which that step already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bound_ = false;
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

Result<int> Stmt::column_of_type(int col, int want_type, bool allow_null) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_))
    return std::unexpected(db_->damage(fmt::format("invalid column index {}", col)));
  int type = sqlite3_column_type(stmt_, col);
  if (type == want_type || (allow_null && type == SQLITE_NULL)) return type;
  const char* name = sqlite3_column_name(stmt_, col);
  return std::unexpected(db_->damage(fmt::format("invalid column type: column {} ({}) holds {}, expected {}", col,
                                                 name ? name : "?", storage_class_name(type),
                                                 storage_class_name(want_type))));
}

Result<std::int64_t> Stmt::i64(int col) const {
  auto t = column_of_type(col, SQLITE_INTEGER, false);
  if (!t) return std::unexpected(t.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Stmt::i64_opt(int col) const {
  auto t = column_of_type(col, SQLITE_INTEGER, true);
  if (!t) return std::unexpected(t.error());
  if (*t == SQLITE_NULL) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::uint32_t> Stmt::u32(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > 0xFFFFFFFFll)
    return std::unexpected(db_->damage(fmt::format("column {} value {} is outside 0..4294967295", col, *v)));
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> Stmt::u64(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  if (*v < 0) return std::unexpected(db_->damage(fmt::format("column {} value {} is negative", col, *v)));
  return static_cast<std::uint64_t>(*v);
}

Result<bool> Stmt::flag(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<double> Stmt::real(int col) const {
  auto t = column_of_type(col, SQLITE_FLOAT, false);
  if (!t) return std::unexpected(t.error());
  return sqlite3_column_double(stmt_, col);
}

Result<std::optional<std::string>> Stmt::bytes_capped(int col, std::size_t cap, bool text, bool optional) const {
  auto t = column_of_type(col, text ? SQLITE_TEXT : SQLITE_BLOB, optional);
  if (!t) return std::unexpected(t.error());
  if (*t == SQLITE_NULL) return std::optional<std::string>{};
  // Length first: an over-cap value is refused before it is copied or checked.
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (size > cap) return std::unexpected(db_->damage(std::string(kSqliteTextOverCapMessage)));
  const void* data = text ? static_cast<const void*>(sqlite3_column_text(stmt_, col)) : sqlite3_column_blob(stmt_, col);
  std::string out(static_cast<const char*>(data ? data : ""), size);
  if (text && !utf8_valid(out))
    return std::unexpected(db_->damage(fmt::format("column {} text is not valid UTF-8", col)));
  return std::optional<std::string>(std::move(out));
}

Result<std::string> Stmt::text(int col, std::size_t cap) const {
  auto v = bytes_capped(col, cap, true, false);
  if (!v) return std::unexpected(v.error());
  return std::move(**v);
}

Result<std::optional<std::string>> Stmt::text_opt(int col, std::size_t cap) const {
  return bytes_capped(col, cap, true, true);
}

Result<std::string> Stmt::blob(int col, std::size_t cap) const {
  auto v = bytes_capped(col, cap, false, false);
  if (!v) return std::unexpected(v.error());
  return std::move(**v);
}

Result<std::optional<std::string>> Stmt::blob_opt(int col, std::size_t cap) const {
  return bytes_capped(col, cap, false, true);
}

Result<SqliteValue> Stmt::value(int col) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_))
    return std::unexpected(db_->damage(fmt::format("invalid column index {}", col)));
  SqliteValue v;
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
      v.kind = SqliteValue::Kind::kInteger;
      v.integer = sqlite3_column_int64(stmt_, col);
      break;
    case SQLITE_FLOAT:
      v.kind = SqliteValue::Kind::kReal;
      v.real = sqlite3_column_double(stmt_, col);
      break;
    case SQLITE_TEXT: {
      v.kind = SqliteValue::Kind::kText;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      v.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
      break;
    }
    case SQLITE_BLOB: {
      v.kind = SqliteValue::Kind::kBlob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
      v.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
      break;
    }
    default: break;
  }
  return v;
}

// ---------------------------------------------------------------- StmtCache

StmtCache::StmtCache(Db& db, std::size_t capacity) : db_(&db), capacity_(capacity == 0 ? 1 : capacity) {}

Result<Stmt*> StmtCache::get(std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->sql != sql) continue;
    entries_.splice(entries_.begin(), entries_, it);
    it->stmt.reset();
    return &it->stmt;
  }
  auto stmt = db_->prepare(sql, Db::StmtUse::kReused);
  if (!stmt) return std::unexpected(stmt.error());
  if (entries_.size() >= capacity_) entries_.pop_back();
  entries_.push_front(Entry{std::string(sql), std::move(*stmt)});
  return &entries_.front().stmt;
}

// ---------------------------------------------------------------- Tx

Result<Tx> Tx::begin(Db& db, TxMode mode) {
  auto r = db.exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Tx(&db);
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    rollback();
    db_ = std::exchange(other.db_, nullptr);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void Tx::rollback() {
  if (!active_) return;
  active_ = false;
  if (db_->in_transaction()) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Tx::finished_error() const {
  if (!db_) return fail("STORAGE_ERROR", "transaction was moved away");
  return std::unexpected(db_->damage("transaction already finished"));
}

Status Tx::commit() {
  if (!active_) return finished_error();
  auto r = db_->exec("COMMIT");
  if (!r) {
    rollback();
    return std::unexpected(r.error());
  }
  active_ = false;
  return {};
}

Status Tx::commit_through(CommitGuard& guard) {
  if (!active_) return finished_error();
  auto r = guard.commit(*this);
  if (!r) {
    rollback();
    return r;
  }
  if (active_ && db_->in_transaction()) {
    rollback();
    return std::unexpected(db_->damage("commit guard returned without committing"));
  }
  active_ = false;
  return {};
}

}  // namespace nivra::base
