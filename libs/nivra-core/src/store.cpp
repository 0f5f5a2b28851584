#include "nivra-core/store.hpp"

#include <system_error>

#include "count_cache.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-core/errors.hpp"
#include "store_internal.hpp"

namespace nivra::core {

using detail::Db;
using detail::Stmt;

std::chrono::system_clock::time_point CoreStore::now() const {
  return clock && *clock ? (*clock)() : std::chrono::system_clock::now();
}

Status cancel_flag_check(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(errors::cancelled());
  return {};
}

namespace detail {

Result<Db> connect(const CoreStore& store) {
  auto path = store.path.string();
  if (path.find('\0') != std::string::npos || !base::utf8_valid(path)) return storage_fail();
  auto db = Db::open(path);
  if (!db) return storage_fail();
  return std::move(*db);
}

namespace {
Status begin(Db& db, base::TxMode mode) {
  auto tx = base::Tx::begin(db.db(), mode);
  if (!tx) return storage_fail();
  db.tx.emplace(std::move(*tx));
  return {};
}
}  // namespace

Status begin_immediate(Db& db) { return begin(db, base::TxMode::kImmediate); }
Status begin_deferred(Db& db) { return begin(db, base::TxMode::kDeferred); }
void rollback(Db& db) { db.tx.reset(); }

Status commit(const CoreStore& store, Db& db) {
  if (!db.tx) return storage_fail();
  Status r = store.guard ? db.tx->commit_through(*store.guard) : db.tx->commit();
  db.tx.reset();
  // The wrapper's own failures carry technical text; the store answers with its own.
  if (!r && r.error().code == "STORAGE_ERROR") return storage_fail();
  return r;
}

bool run(Stmt* s) {
  if (!s) return false;
  auto row = s->step();
  return row && !*row;
}

std::optional<InventoryItem> read_item_row(const Stmt& s, int c) {
  InventoryItem it;
  auto text = [&](int i, std::string& out) {
    auto v = s.text(c + i);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  auto integer = [&](int i, std::int64_t& out) {
    auto v = s.i64(c + i);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (!text(0, it.id) || !text(1, it.workspace) || !text(2, it.name) || !text(3, it.sku) || !text(4, it.size) ||
      !integer(5, it.quantity))
    return std::nullopt;
  auto price = s.i64_opt(c + 6);
  if (!price) return std::nullopt;
  it.buy_price = *price;
  if (!text(7, it.buy_date) || !text(8, it.store) || !text(9, it.memo) || !text(10, it.status) ||
      !integer(11, it.revision) || !text(12, it.created_at) || !text(13, it.updated_at))
    return std::nullopt;
  auto product_id = s.text_opt(c + 14);
  if (!product_id) return std::nullopt;
  it.product_id = std::move(*product_id);
  return it;
}

Status insert_item(Db& db, const InventoryItem& it) {
  Stmt* s = db.cached(
      "INSERT INTO inventory(id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,revision,"
      "created_at,updated_at,product_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
  if (!s) return storage_fail();
  if (!s->bind({it.id, it.workspace, it.name, it.sku, it.size, it.quantity, it.buy_price,
                it.buy_date, it.store, it.memo, it.status, it.revision, it.created_at, it.updated_at, it.product_id}))
    return storage_fail();
  if (!run(s)) return storage_fail();
  return {};
}

Result<InventoryItem> load_item(Db& db, std::string_view workspace, std::string_view id) {
  Stmt* s = db.cached(std::string("SELECT ") + kItemColumns + " FROM inventory WHERE workspace=?1 AND id=?2");
  if (!s) return storage_fail();
  if (!s->bind({workspace, id})) return storage_fail();
  auto row = s->step();
  if (!row) return storage_fail();
  if (!*row) return std::unexpected(errors::not_found());
  auto it = read_item_row(*s);
  if (!it) return storage_fail();
  return std::move(*it);
}

Result<bool> row_exists(Db& db, std::string_view workspace, std::string_view id) {
  Stmt* s = db.cached("SELECT EXISTS(SELECT 1 FROM inventory WHERE workspace=?1 AND id=?2)");
  if (!s) return storage_fail();
  if (!s->bind({workspace, id})) return storage_fail();
  auto row = s->step();
  if (!row || !*row) return storage_fail();
  auto v = s->i64(0);
  if (!v) return storage_fail();
  return *v != 0;
}

Status bump_revision(Db& db, std::string_view workspace) {
  Stmt* s = db.cached(
      "INSERT INTO workspace_revisions(workspace,revision) VALUES(?1,1)\n"
      "            ON CONFLICT(workspace) DO UPDATE SET revision=revision+1");
  if (!s) return storage_fail();
  if (!s->bind({workspace})) return storage_fail();
  if (!run(s)) return storage_fail();
  return {};
}

Result<std::int64_t> read_revision(Db& db, std::string_view workspace) {
  Stmt* s = db.cached("SELECT revision FROM workspace_revisions WHERE workspace=?1");
  if (!s) return storage_fail();
  if (!s->bind({workspace})) return storage_fail();
  auto row = s->step();
  if (!row) return storage_fail();
  if (!*row) return 0;
  auto v = s->i64(0);
  if (!v) return storage_fail();
  return *v;
}

Result<std::int64_t> workspace_count(Db& db, std::string_view workspace) {
  Stmt* s = db.cached("SELECT count(*) FROM inventory WHERE workspace=?1");
  if (!s) return storage_fail();
  if (!s->bind({workspace})) return storage_fail();
  auto row = s->step();
  if (!row || !*row) return storage_fail();
  auto v = s->i64(0);
  if (!v) return storage_fail();
  return *v;
}

Result<bool> table_exists(Db& db, std::string_view table) {
  Stmt* s = db.cached("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
  if (!s) return storage_fail();
  if (!s->bind({table})) return storage_fail();
  auto row = s->step();
  if (!row || !*row) return storage_fail();
  auto v = s->i64(0);
  if (!v) return storage_fail();
  return *v != 0;
}

Result<std::optional<std::string>> journal_lookup(Db& db, std::string_view workspace, std::string_view command_id,
                                                  std::string_view request_text) {
  Stmt* s = db.cached("SELECT digest,result FROM command_journal WHERE workspace=?1 AND command_id=?2");
  if (!s) return storage_fail();
  if (!s->bind({workspace, command_id})) return storage_fail();
  auto row = s->step();
  if (!row) return storage_fail();
  if (!*row) return std::optional<std::string>();
  auto digest = s->text(0);
  auto result = s->text(1);
  if (!digest || !result) return storage_fail();
  if (*digest != digest_hex(request_text)) return std::unexpected(errors::command_id_reused());
  return std::optional<std::string>(std::move(*result));
}

Status journal_record(Db& db, std::string_view workspace, std::string_view command_id,
                      std::string_view request_text, std::string_view kind, std::string_view result) {
  Stmt* s = db.cached(
      "INSERT INTO command_journal(workspace,command_id,digest,result,kind) VALUES(?1,?2,?3,?4,?5)");
  if (!s) return storage_fail();
  if (!s->bind({workspace, command_id, digest_hex(request_text), result, kind})) return storage_fail();
  if (!run(s)) return storage_fail();
  return {};
}

}  // namespace detail

namespace {

constexpr const char* kStep1 =
    "CREATE TABLE IF NOT EXISTS inventory(id TEXT NOT NULL, workspace TEXT NOT NULL, name TEXT NOT NULL, "
    "sku TEXT NOT NULL, size TEXT NOT NULL, quantity INTEGER NOT NULL CHECK(quantity BETWEEN 1 AND 9999), "
    "buy_price INTEGER CHECK(buy_price BETWEEN 0 AND 1000000000000), buy_date TEXT NOT NULL, "
    "store TEXT NOT NULL, memo TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN ('in_stock','archived')), "
    "revision INTEGER NOT NULL CHECK(revision>=1), created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "PRIMARY KEY(workspace,id));"
    "CREATE INDEX IF NOT EXISTS inventory_scope_status ON inventory(workspace,status,updated_at DESC);"
    "CREATE TABLE IF NOT EXISTS workspace_revisions(workspace TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS command_journal(workspace TEXT NOT NULL, command_id TEXT NOT NULL, "
    "digest TEXT NOT NULL, result TEXT NOT NULL, PRIMARY KEY(workspace,command_id));"
    "CREATE TABLE IF NOT EXISTS app_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "PRAGMA user_version=1;";
constexpr const char* kStep2 = "ALTER TABLE command_journal ADD COLUMN kind TEXT; PRAGMA user_version=2;";
constexpr const char* kStep3 =
    "CREATE TABLE native_outbox(workspace TEXT NOT NULL, command_id TEXT NOT NULL, kind TEXT NOT NULL "
    "CHECK(kind IN ('create','update','archive','import')), payload TEXT NOT NULL, request_hash TEXT NOT NULL, "
    "created_at TEXT NOT NULL, PRIMARY KEY(workspace,command_id));"
    "CREATE INDEX inventory_scope_order ON inventory(workspace,updated_at DESC,id ASC);"
    "CREATE INDEX inventory_scope_status_order ON inventory(workspace,status,updated_at DESC,id ASC);"
    "DROP INDEX IF EXISTS inventory_scope_status;"
    "PRAGMA user_version=3;";
constexpr const char* kStep4 = "ALTER TABLE inventory ADD COLUMN product_id TEXT; PRAGMA user_version=4;";

Status migrate(const CoreStore& store) {
  auto db = detail::connect(store);
  if (!db) return std::unexpected(db.error());
  Stmt* s = db->cached("PRAGMA user_version");
  if (!s) return detail::storage_fail();
  auto row = s->step();
  if (!row || !*row) return detail::storage_fail();
  auto v = s->i64(0);
  if (!v || *v < 0 || *v > kSchemaVersion) return detail::storage_fail();
  std::int64_t version = *v;
  s->reset();
  if (version == kSchemaVersion) return {};
  if (version == 0 && !db->exec("PRAGMA journal_mode=WAL;")) return detail::storage_fail();
  static constexpr const char* kSteps[] = {kStep1, kStep2, kStep3, kStep4};
  for (std::int64_t step = version; step < kSchemaVersion; ++step) {
    if (auto r = detail::begin_immediate(*db); !r) return r;
    if (!db->exec(kSteps[step])) {
      detail::rollback(*db);
      return detail::storage_fail();
    }
    if (auto r = detail::commit(store, *db); !r) return r;
  }
  return {};
}

bool make_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return true;
  return base::create_private_folders(parent).has_value();
}

}  // namespace

Result<CoreStore> store_open(const std::filesystem::path& path) {
  if (!make_parent(path)) return detail::storage_fail();
  CoreStore store{path, std::nullopt, std::make_shared<base::Guarded<std::monostate>>(), std::make_shared<CountCache>(), nullptr,
                  std::make_shared<Clock>()};
  if (auto r = migrate(store); !r) return std::unexpected(r.error());
  return store;
}

Result<CoreStore> store_open_for_member(CoreStore store, std::string_view key) {
  bool ok = key.size() == 64;
  for (char c : key) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return std::unexpected(errors::invalid_input());
  if (store.member_key) {
    if (*store.member_key == key) return store;
    return std::unexpected(errors::invalid_input());
  }
  auto parent = store.path.parent_path();
  if (parent.empty()) return detail::storage_fail();
  store.path = parent / "members" / std::string(key) / std::string(kStoreFileName);
  store.member_key = std::string(key);
  if (!make_parent(store.path)) return detail::storage_fail();
  auto lock = store.migration_lock->lock(errors::storage());
  if (!lock) return std::unexpected(lock.error());
  if (auto r = migrate(store); !r) return std::unexpected(r.error());
  return store;
}

CoreStore store_set_authority(CoreStore store, std::shared_ptr<CommitGuard> guard) {
  store.guard = std::move(guard);
  return store;
}

}  // namespace nivra::core
