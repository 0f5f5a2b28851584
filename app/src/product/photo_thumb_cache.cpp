#include "product/photo_thumb_cache.hpp"

#include "nivra-base/base64.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/ids.hpp"
#include "product/photo_image.hpp"
#include "product/photo_url_cache.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThumbCreate =
    "CREATE TABLE IF NOT EXISTS product_photo_thumbs ("
    "product_id TEXT PRIMARY KEY NOT NULL, "
    "url TEXT NOT NULL, "
    "data_url TEXT NOT NULL, "
    "width INTEGER NOT NULL, "
    "height INTEGER NOT NULL, "
    "saved_at INTEGER NOT NULL"
    ") WITHOUT ROWID;";

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | static_cast<unsigned char>(b[at + 3]);
}

// The save: true saved, false refused, or the result code of a damage failure.
std::expected<bool, int> thumb_save(const fs::path& path, std::string_view product_id, std::string_view url,
                                    std::string_view data_url, std::uint32_t width, std::uint32_t height) {
  auto db = photo_store_open(path, kThumbCreate);
  if (!db) return std::unexpected(db.error());
  auto tx = base::Tx::begin(*db, base::TxMode::kDeferred);
  if (!tx) return photo_store_damage(db->last_result_code()) ? std::expected<bool, int>(std::unexpected(db->last_result_code())) : false;
  const std::int64_t saved_at = base::epoch_seconds_saturating(base::system_wall_clock());
  auto put = db->exec(
      "INSERT INTO product_photo_thumbs (product_id, url, data_url, width, height, saved_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT(product_id) DO UPDATE SET url = excluded.url, data_url = excluded.data_url, "
      "width = excluded.width, height = excluded.height, saved_at = excluded.saved_at",
      {product_id, url, data_url, width, height, saved_at});
  if (!put && photo_store_damage(db->last_result_code())) return std::unexpected(db->last_result_code());
  auto evicted = db->exec(
      "DELETE FROM product_photo_thumbs WHERE product_id IN ("
      "SELECT product_id FROM product_photo_thumbs ORDER BY saved_at ASC, product_id ASC "
      "LIMIT max(0, (SELECT count(*) FROM product_photo_thumbs) - ?1))",
      {static_cast<std::int64_t>(kPhotoThumbRowsKept)});
  if (!evicted && photo_store_damage(db->last_result_code())) return std::unexpected(db->last_result_code());
  if (!put) return false;  // the transaction rolls back, the eviction with it
  if (!tx->commit()) {
    if (photo_store_damage(db->last_result_code())) return std::unexpected(db->last_result_code());
    return false;
  }
  return true;
}

}  // namespace

bool photo_thumb_valid(std::string_view data_url, std::int64_t width, std::int64_t height) {
  if (data_url.size() < kPngDataUrlPrefix.size() || data_url.size() > kPhotoThumbDataUrlLimit ||
      !data_url.starts_with(kPngDataUrlPrefix))
    return false;
  if (width < 1 || height < 1 || width > kPhotoThumbSideLimit || height > kPhotoThumbSideLimit) return false;
  auto png = base::base64_decode(data_url.substr(kPngDataUrlPrefix.size()));
  if (!png || png->size() < 24) return false;
  const std::string_view b(*png);
  return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)) && b.substr(12, 4) == "IHDR" &&
         be32(b, 16) == static_cast<std::uint64_t>(width) && be32(b, 20) == static_cast<std::uint64_t>(height);
}

std::optional<PhotoThumb> product_photo_thumb_get(const fs::path& path, std::string_view product_id,
                                                  std::string_view expected_url) {
  std::error_code ec;
  if (!base::decimal_id_u64(product_id) || !fs::exists(path, ec)) return std::nullopt;
  photo_store_prepare_once(path, kThumbCreate);
  auto db = base::Db::open(path.string(), {.mode = base::SqliteOpenMode::kReadOnly});
  if (!db || !db->set_busy_timeout(250)) return std::nullopt;
  struct Row {
    std::string url, data_url;
    std::int64_t width = 0, height = 0;
  };
  auto row = db->query_one("SELECT url, data_url, width, height FROM product_photo_thumbs WHERE product_id = ?1",
                           {product_id}, [](const base::Stmt& s) -> base::Result<Row> {
                             auto url = s.text(0);
                             auto data = s.text(1);
                             auto w = s.i64(2);
                             auto h = s.i64(3);
                             if (!url || !data || !w || !h) return std::unexpected(base::Error{});
                             return Row{std::move(*url), std::move(*data), *w, *h};
                           });
  if (!row || !*row) return std::nullopt;
  const Row& r = **row;
  if (r.url != expected_url || !photo_thumb_valid(r.data_url, r.width, r.height)) return std::nullopt;
  return PhotoThumb{r.data_url, static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)};
}

bool product_photo_thumb_put(const fs::path& path, std::string_view product_id, std::string_view url,
                             std::string_view data_url, std::uint32_t width, std::uint32_t height) {
  if (!base::decimal_id_u64(product_id) || !product_image_url_check(url) ||
      !photo_thumb_valid(data_url, width, height))
    return false;
  auto saved = thumb_save(path, product_id, url, data_url, width, height);
  if (!saved && photo_store_damage(saved.error()) && photo_store_recover(path))
    saved = thumb_save(path, product_id, url, data_url, width, height);
  return saved.value_or(false);
}

}  // namespace nivra::app
