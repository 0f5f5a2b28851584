#include "product/photo_url_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "nivra-base/clock.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"
#include "product/photo_image.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyMs = 250;
constexpr std::string_view kUrlCreate =
    "CREATE TABLE IF NOT EXISTS product_photo_urls ("
    "product_id TEXT PRIMARY KEY NOT NULL, "
    "url TEXT NOT NULL, "
    "seen_at INTEGER NOT NULL"
    ") WITHOUT ROWID;";

// The process-wide lists of the shared routine, each under its own lock.
struct PathList {
  std::mutex mutex;
  std::vector<fs::path> paths;
  bool contains(const fs::path& p) {
    std::lock_guard lock(mutex);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
  // True when `p` was added now.
  bool add(const fs::path& p) {
    std::lock_guard lock(mutex);
    if (std::find(paths.begin(), paths.end(), p) != paths.end()) return false;
    paths.push_back(p);
    return true;
  }
};
PathList g_opened;
PathList g_failed;
std::mutex g_recovery;
std::atomic<bool> g_open_failure_reported{false};
std::mutex g_sink_mutex;
PhotoStoreEventSink g_sink;

void record_event(std::string_view code, const fs::path& dir) {
  PhotoStoreEventSink sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) sink(code, dir);
}

constexpr std::string_view kCorruptMark = ".corrupt-";
constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm", "-journal"};

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// One attempt of steps 1-2 of the open: the connection or the failing result code.
std::expected<base::Db, int> open_once(const fs::path& path, std::string_view create_sql) {
  auto db = base::Db::open(path.string(), {.mode = base::SqliteOpenMode::kReadWriteCreate});
  if (!db) return std::unexpected(0);
  auto failed = [&] { return std::unexpected(db->last_result_code()); };
  if (!db->set_busy_timeout(kBusyMs) || !db->set_no_ckpt_on_close(true)) return failed();
  if (!db->exec_batch("PRAGMA journal_mode=WAL")) return failed();
  if (!db->exec_batch("PRAGMA synchronous=NORMAL;")) return failed();
  if (!db->exec_batch("PRAGMA journal_size_limit=4194304;")) return failed();
  if (!db->exec_batch(create_sql)) return failed();
  return std::move(*db);
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text == "-") return std::nullopt;
  return v;
}

std::optional<base::Db> open_read_only(const fs::path& path) {
  auto db = base::Db::open(path.string(), {.mode = base::SqliteOpenMode::kReadOnly});
  if (!db || !db->set_busy_timeout(kBusyMs)) return std::nullopt;
  return std::move(*db);
}

std::int64_t unix_seconds() { return base::epoch_seconds_saturating(base::system_wall_clock()); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::expected<std::int64_t, int> url_write_batch(const fs::path& path, const Pairs& pairs, bool insert_only) {
  auto db = photo_store_open(path, kUrlCreate);
  if (!db) {
    if (!g_open_failure_reported.exchange(true)) record_event(image_code::kInternal, path.parent_path());
    return std::unexpected(db.error());
  }
  auto tx = base::Tx::begin(*db, base::TxMode::kDeferred);
  if (!tx) return std::unexpected(db->last_result_code());
  const std::int64_t seen_at = unix_seconds();
  static constexpr std::string_view kInsert =
      "INSERT INTO product_photo_urls (product_id, url, seen_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(product_id) DO NOTHING";
  static constexpr std::string_view kUpsert =
      "INSERT INTO product_photo_urls (product_id, url, seen_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(product_id) DO UPDATE SET url = excluded.url, seen_at = excluded.seen_at "
      "WHERE product_photo_urls.url <> excluded.url OR product_photo_urls.seen_at < excluded.seen_at - ?4";
  std::int64_t changed = 0;
  for (const auto& [id, url] : pairs) {
    auto done = insert_only ? db->exec(kInsert, {id, url, seen_at})
                            : db->exec(kUpsert, {id, url, seen_at, kPhotoUrlRefreshAge});
    if (done) {
      changed += *done;
    } else if (photo_store_damage(db->last_result_code())) {
      return std::unexpected(db->last_result_code());  // the transaction rolls back as it goes
    }
  }
  auto evicted = db->exec(
      "DELETE FROM product_photo_urls WHERE product_id IN ("
      "SELECT product_id FROM product_photo_urls ORDER BY seen_at ASC, product_id ASC "
      "LIMIT max(0, (SELECT count(*) FROM product_photo_urls) - ?1))",
      {static_cast<std::int64_t>(kPhotoUrlRowsKept)});
  if (!evicted && photo_store_damage(db->last_result_code())) return std::unexpected(db->last_result_code());
  if (!tx->commit()) return std::unexpected(db->last_result_code());
  return changed;
}

}  // namespace

bool photo_store_damage(int result_code) {
  const int primary = result_code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void photo_store_event_sink_set(PhotoStoreEventSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
}

std::expected<base::Db, int> photo_store_open(const fs::path& path, std::string_view create_sql) {
  auto db = open_once(path, create_sql);
  if (!db && photo_store_damage(db.error())) {
    if (!photo_store_recover(path)) return db;
    db = open_once(path, create_sql);
  }
  if (!db) return db;
  if (g_opened.add(path)) (void)db->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  return db;
}

void photo_store_prepare_once(const fs::path& path, std::string_view create_sql) {
  if (g_opened.contains(path) || g_failed.contains(path)) return;
  auto db = photo_store_open(path, create_sql);
  if (!db && !photo_store_damage(db.error())) g_failed.add(path);
}

bool photo_store_recover(const fs::path& path) {
  std::lock_guard lock(g_recovery);
  if (!entry_exists(path)) return true;
  if (auto db = open_read_only(path)) {
    auto check = db->query_one("PRAGMA quick_check(1)", {}, [](const base::Stmt& s) { return s.text(0); });
    if (check && *check && **check == "ok") return true;
  }
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  if (dir.empty() || name.empty() || !base::utf8_valid(name)) return false;
  std::int64_t t = unix_seconds();
  auto moved_name = [&](std::string_view base_name, std::int64_t n) {
    return dir / (std::string(base_name) + std::string(kCorruptMark) + std::to_string(n));
  };
  while (entry_exists(moved_name(name, t))) ++t;
  std::error_code ec;
  for (std::string_view side : kSideSuffixes) {
    const std::string side_name = name + std::string(side);
    if (!entry_exists(dir / side_name)) continue;
    fs::rename(dir / side_name, moved_name(side_name, t), ec);
    if (ec) return false;
  }
  fs::rename(path, moved_name(name, t), ec);
  if (ec) return false;

  std::vector<std::int64_t> generations;
  const std::string prefix = name + std::string(kCorruptMark);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string entry_name = entry.path().filename().string();
    if (!entry_name.starts_with(prefix)) continue;
    if (auto n = signed_decimal(std::string_view(entry_name).substr(prefix.size()))) generations.push_back(*n);
  }
  std::sort(generations.begin(), generations.end(), std::greater<>());
  for (std::size_t i = 2; i < generations.size(); ++i) {
    fs::remove(moved_name(name, generations[i]), ec);
    for (std::string_view side : kSideSuffixes) fs::remove(moved_name(name + std::string(side), generations[i]), ec);
  }
  record_event(image_code::kInternal, dir);
  return true;
}

std::optional<std::string> product_photo_url_get(const fs::path& path, std::string_view product_id) {
  if (!base::decimal_id_u64(product_id) || !entry_exists(path)) return std::nullopt;
  photo_store_prepare_once(path, kUrlCreate);
  auto db = open_read_only(path);
  if (!db) return std::nullopt;
  auto url = db->query_one("SELECT url FROM product_photo_urls WHERE product_id = ?1", {product_id},
                           [](const base::Stmt& s) { return s.text(0); });
  if (!url || !*url) return std::nullopt;
  auto checked = product_image_url_check(**url);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

std::int64_t product_photo_url_upsert(const fs::path& path, const Pairs& pairs, bool insert_only) {
  Pairs kept;
  for (std::size_t i = 0; i < pairs.size() && i < kPhotoUrlPairsLooked; ++i) {
    if (!base::decimal_id_u64(pairs[i].first)) continue;
    if (auto url = product_image_url_check(pairs[i].second)) kept.emplace_back(pairs[i].first, std::move(*url));
  }
  if (kept.empty()) return 0;
  auto done = url_write_batch(path, kept, insert_only);
  if (!done && photo_store_damage(done.error()) && photo_store_recover(path))
    done = url_write_batch(path, kept, insert_only);
  return done.value_or(0);
}

void product_photo_url_delete(const fs::path& path, std::string_view product_id) {
  if (!entry_exists(path)) return;
  auto db = photo_store_open(path, kUrlCreate);
  if (db) (void)db->exec("DELETE FROM product_photo_urls WHERE product_id = ?1", {product_id});
}

}  // namespace nivra::app
