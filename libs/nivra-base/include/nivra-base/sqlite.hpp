#pragma once
// A thin RAII layer over SQLite: connections, statements with positional
// parameters (prepared per use, or kept in a least-recently-used StmtCache and
// reset between uses), strict column getters, transactions whose COMMIT may be
// handed to a guard, and per-connection settings. Each store composes its own
// opening recipe from these pieces; nothing here turns a setting on by itself.
//
// Every failure is an Error whose code comes from the connection's ErrorPolicy:
// storage trouble (busy, locked, I/O, disk full, cannot open) takes
// `storage_code`, everything else (a damaged file, a value of the wrong storage
// class, an over-cap text, a statement misuse) takes `damage_code`. Messages are
// technical descriptions for logs and tests; a store shows its own user text.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivra-base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nivra::base {

// What a failure is, seen from the store: worth retrying later, or a sign of damage.
enum class SqliteFailureKind { kStorage, kDamage };

// Classifies an SQLite result code (primary or extended): BUSY, LOCKED, IOERR,
// FULL and CANTOPEN are storage trouble; every other code is damage.
SqliteFailureKind classify_sqlite_failure(int result_code);

struct ErrorPolicy {
  std::string storage_code = "STORAGE_ERROR";
  std::string damage_code = "STORAGE_ERROR";
  Error error(SqliteFailureKind kind, std::string message) const;
};

// The message of a capped reader's refusal, fixed so stores and tests can match it.
inline constexpr std::string_view kSqliteTextOverCapMessage = "SQLite text exceeds native byte limit";
inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// application_id from four ASCII bytes read as a big-endian integer ("NFLG" -> 0x4e464c47).
constexpr std::int32_t sqlite_app_id(std::string_view tag) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<unsigned char>(i < tag.size() ? tag[i] : 0);
  return static_cast<std::int32_t>(v);
}
// The four bytes of an application_id, for messages ("NFLG"); non-printable bytes as '?'.
std::string sqlite_app_id_tag(std::int64_t app_id);

// A bound parameter. Texts and blobs are not copied here: the bytes must outlive the
// call that binds them (Stmt::bind copies them into the statement). An empty optional
// binds NULL. An unsigned value above 2^63-1 is kept as given and refused at bind.
class Param {
 public:
  enum class Kind { kNull, kInt, kUint, kReal, kText, kBlob };
  Param(std::nullptr_t) : kind_(Kind::kNull) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Param(T v) : kind_(Kind::kInt), i_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Param(T v) : kind_(Kind::kUint), u_(v) {}
  Param(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}
  Param(double v) : kind_(Kind::kReal), d_(v) {}
  Param(std::string_view v) : kind_(Kind::kText), s_(v) {}
  Param(const char* v) : kind_(Kind::kText), s_(v) {}
  Param(const std::string& v) : kind_(Kind::kText), s_(v) {}
  template <class T>
    requires std::is_constructible_v<Param, const T&>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}
  static Param blob(std::string_view bytes) {
    Param p(bytes);
    p.kind_ = Kind::kBlob;
    return p;
  }

  Kind kind() const { return kind_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double real_value() const { return d_; }
  std::string_view bytes() const { return s_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// One column value copied out of a row, as SQLite stores it (for table_xinfo rows
// and reference comparisons). Equal when kind and value are equal.
struct SqliteValue {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob
  friend bool operator==(const SqliteValue&, const SqliteValue&) = default;
};

class Db;

// A prepared statement, finalized when dropped; its Db must outlive it and stay in
// place. Made by Db::prepare for one use, or held by a StmtCache and reused: reset()
// (which StmtCache::get does) makes a stepped statement ready for new bindings.
// Getters read column `col` (0-based) of the current row and never convert between
// storage classes: NULL is not an empty text, an INTEGER is not a text, a numeric
// text is not an integer. A column index past the row, a wrong class, a NULL for a
// required getter or a value out of range fails with the damage code.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds values to positions 1..n (for "?NNN" parameters n is the highest NNN),
  // after resetting the statement and clearing earlier bindings. Texts and blobs are
  // copied, so the bound bytes may go away after the call. Fails before anything is
  // bound when n differs from the statement's parameter count or an unsigned value
  // exceeds 2^63-1.
  Status bind(std::span<const Param> params);
  Status bind(std::initializer_list<Param> params) { return bind(std::span(params.begin(), params.size())); }

  // Steps once: true with a row to read, false at the end. A statement whose
  // parameters were never bound is checked to take none before the first step.
  Result<bool> step();

  // Ends any stepping (releasing what a half-read query holds) and clears every
  // binding, so the statement can be bound and stepped again from its first row.
  // A statement that takes parameters needs a new bind() before its next step.
  void reset();

  int column_count() const;

  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> i64_opt(int col) const;
  // INTEGER within 0..4294967295.
  Result<std::uint32_t> u32(int col) const;
  // INTEGER at least 0.
  Result<std::uint64_t> u64(int col) const;
  // INTEGER; true when not 0.
  Result<bool> flag(int col) const;
  Result<double> real(int col) const;
  // TEXT of at most `cap` bytes holding valid UTF-8. Over the cap fails with
  // kSqliteTextOverCapMessage before anything is copied; the text is never cut.
  // A text of exactly `cap` bytes is accepted.
  Result<std::string> text(int col, std::size_t cap = kNoCap) const;
  // As text(), with NULL read as absent.
  Result<std::optional<std::string>> text_opt(int col, std::size_t cap = kNoCap) const;
  // BLOB of at most `cap` bytes (same over-cap message as text).
  Result<std::string> blob(int col, std::size_t cap = kNoCap) const;
  Result<std::optional<std::string>> blob_opt(int col, std::size_t cap = kNoCap) const;
  // Any storage class, copied as it is.
  Result<SqliteValue> value(int col) const;

 private:
  friend class Db;
  friend class StmtCache;
  Stmt(Db* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<int> column_of_type(int col, int want_type, bool allow_null) const;
  Result<std::optional<std::string>> bytes_capped(int col, std::size_t cap, bool text, bool optional) const;
  Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool bound_ = false;
};

enum class SqliteOpenMode {
  kReadWriteCreate,  // create the file (mode 0600) when missing
  kReadWrite,        // an existing file only
  kReadOnly,         // an existing file only; never creates anything
  kMemory,           // a private ":memory:" database; the path is ignored
};

struct SqliteOpenOptions {
  SqliteOpenMode mode = SqliteOpenMode::kReadWriteCreate;
  bool no_mutex = true;   // the handle is used by one thread at a time
  bool uri = false;       // the path is a "file:" URI (for example with immutable=1)
  ErrorPolicy policy{};
};

enum class JournalMode { kRollback, kWal };
enum class TxMode { kImmediate, kDeferred };

// One connection, closed when dropped (a failure to close is ignored). Used by one
// thread at a time; it may move between threads.
class Db {
 public:
  // Opens `path` as `options` say. Whether something existed at the path (looked up
  // without following a final link) is recorded before the open. Fails with the
  // policy's code (cannot open is storage trouble); on failure nothing is left open.
  static Result<Db> open(const std::string& path, SqliteOpenOptions options = {});
  static Result<Db> open_memory(ErrorPolicy policy = {});

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool existed_before_open() const { return existed_before_open_; }
  const ErrorPolicy& policy() const { return policy_; }
  void set_policy(ErrorPolicy policy) { policy_ = std::move(policy); }
  // The SQLite result code behind the last failure this connection raised (0 when the
  // failure was not SQLite's own, such as a wrong storage class) and its kind.
  int last_result_code() const { return last_result_code_; }
  SqliteFailureKind last_failure_kind() const { return last_failure_kind_; }

  // Prepares exactly one statement (trailing white space and ';' are allowed).
  // kReused tells SQLite the statement will be kept and run many times (StmtCache
  // uses it); the statement works the same either way.
  enum class StmtUse { kOnce, kReused };
  Result<Stmt> prepare(std::string_view sql, StmtUse use = StmtUse::kOnce);

  // Runs one statement that must return no row; returns its change count. A row,
  // a parameter count mismatch or an SQLite failure is an error.
  Result<std::int64_t> exec(std::string_view sql, std::span<const Param> params);
  Result<std::int64_t> exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    return exec(sql, std::span(params.begin(), params.size()));
  }
  // Runs a text of several statements in order, stopping at the first failure.
  // Rows the statements return (as "PRAGMA journal_mode=WAL" does) are ignored.
  // No statement of a batch may take parameters.
  Status exec_batch(std::string_view sql);

  // Runs `sql` and hands the first row to `reader` (Stmt -> Result<T>); later rows
  // are ignored. No row gives an empty optional.
  template <class Reader>
  auto query_one(std::string_view sql, std::initializer_list<Param> params, Reader&& reader)
      -> Result<std::optional<typename std::invoke_result_t<Reader&, const Stmt&>::value_type>>;
  // Runs `sql` to the end and returns reader values in row order, or the first
  // failure (no partial list).
  template <class Reader>
  auto query_rows(std::string_view sql, std::initializer_list<Param> params, Reader&& reader)
      -> Result<std::vector<typename std::invoke_result_t<Reader&, const Stmt&>::value_type>>;
  // Column 0 of the first row as a signed integer; no row gives an empty optional.
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, std::initializer_list<Param> params = {});

  // Connection settings. Each runs at once and reports SQLite's failure.
  Status set_busy_timeout(int ms);
  // Returns the mode SQLite reports afterwards, lower-case ("wal", "delete", "memory").
  Result<std::string> set_journal_mode(JournalMode mode);
  Result<std::string> journal_mode();
  Status set_foreign_keys(bool on);
  Status set_trusted_schema(bool on);
  Status set_query_only(bool on);
  Status set_secure_delete(bool on);
  // Both return the value SQLite reports after the change.
  Result<std::int64_t> set_max_page_count(std::int64_t pages);
  Result<std::int64_t> set_journal_size_limit(std::int64_t bytes);
  Status set_defensive(bool on);          // SQLITE_DBCONFIG_DEFENSIVE
  Status set_no_ckpt_on_close(bool on);   // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE
  Result<std::int64_t> application_id();
  Status set_application_id(std::int32_t id);
  Result<std::int64_t> user_version();
  Status set_user_version(std::int32_t version);
  // Rows changed by this connection since it opened.
  std::int64_t total_changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // Builds an error under the policy, recording the result code (0 = not SQLite's).
  Error error(int result_code, std::string message);
  Error damage(std::string message) { return error(0, std::move(message)); }
  // An error from SQLite's state after `result_code`: includes its message text.
  Error sqlite_error(int result_code, std::string_view what);

  sqlite3* handle() const { return db_; }

 private:
  Db() = default;
  sqlite3* db_ = nullptr;
  bool existed_before_open_ = false;
  ErrorPolicy policy_{};
  int last_result_code_ = 0;
  SqliteFailureKind last_failure_kind_ = SqliteFailureKind::kDamage;
};

// Prepared statements kept for reuse on one connection, keyed by their exact SQL
// text, at most `capacity` of them. When a new text arrives and the cache is full,
// the statement used least recently is finalized to make room. Look-up is a linear
// walk, meant for a few dozen statements per connection.
//
// Lifetime: the cache finalizes its statements when it is cleared or destroyed, and
// they must be finalized before the Db closes. So the Db must outlive the cache and
// stay in place (not be moved from) while the cache holds statements: declare the
// cache after the Db it serves (members are destroyed in reverse order), or clear()
// it before the Db goes. The cache itself may move. Used by one thread at a time,
// like its Db.
class StmtCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 16;
  // A capacity of 0 is taken as 1.
  explicit StmtCache(Db& db, std::size_t capacity = kDefaultCapacity);
  StmtCache(StmtCache&&) noexcept = default;
  StmtCache& operator=(StmtCache&&) noexcept = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() = default;

  // The statement for `sql`, reset and without bindings, ready for bind() and step(),
  // and now the most recently used. Prepared on first use under Db::prepare's rules; a
  // failure is returned under the Db's policy and leaves the cache as it was.
  // The pointer stays valid while fewer than `capacity` other texts have been fetched
  // since, and until clear() or the cache's end. Fetching the same text again resets
  // the statement under any earlier holder, so a caller finishes with one statement
  // (or has read what it needs) before asking for the same text again.
  Result<Stmt*> get(std::string_view sql);
  // Finalizes every statement.
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string sql;
    Stmt stmt;
  };
  Db* db_;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
};

class Tx;

// Hands a transaction's COMMIT to the store's caller: it makes its own checks and then
// either commits (tx.commit()) and returns success, or returns its refusal. Whatever
// it returns, Tx::commit_through leaves no transaction open and nothing of a refused
// transaction committed.
class CommitGuard {
 public:
  virtual ~CommitGuard() = default;
  virtual Status commit(Tx& tx) = 0;
};

// An open transaction on one connection; the Db must outlive it and stay in place (not
// be moved from) while it is open. Dropping it while the transaction is still open runs
// ROLLBACK and ignores that failure.
class Tx {
 public:
  // "BEGIN IMMEDIATE" (takes the write lock now, waiting at most the busy timeout)
  // or "BEGIN DEFERRED".
  static Result<Tx> begin(Db& db, TxMode mode);

  Tx(Tx&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), active_(std::exchange(other.active_, false)) {}
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx() { rollback(); }

  Db& db() { return *db_; }
  // Executes COMMIT. On failure the transaction is rolled back and the error returned.
  Status commit();
  // Gives the COMMIT to `guard`. A refusal is returned after rolling back; a guard that
  // reports success without committing is an error and is rolled back too.
  Status commit_through(CommitGuard& guard);
  // Rolls back now if still open; failures are ignored.
  void rollback();
  bool active() const { return active_; }

 private:
  explicit Tx(Db* db) : db_(db), active_(true) {}
  Status finished_error() const;
  Db* db_ = nullptr;
  bool active_ = false;
};

// ---- templates ----

template <class Reader>
auto Db::query_one(std::string_view sql, std::initializer_list<Param> params, Reader&& reader)
    -> Result<std::optional<typename std::invoke_result_t<Reader&, const Stmt&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Stmt&>::value_type;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(params); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>{};
  auto v = reader(std::as_const(*stmt));
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

template <class Reader>
auto Db::query_rows(std::string_view sql, std::initializer_list<Param> params, Reader&& reader)
    -> Result<std::vector<typename std::invoke_result_t<Reader&, const Stmt&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Stmt&>::value_type;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(params); !b) return std::unexpected(b.error());
  std::vector<T> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto v = reader(std::as_const(*stmt));
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

}  // namespace nivra::base
