#pragma once
// The product photo URL cache: a disposable SQLite file that remembers, per
// marketplace product id, the last image URL the program saw for it, so a photo
// can be fetched without the controlled browser. The product search fills it
// insert-only, a collection run overwrites; the photo command reads it and
// deletes URLs that proved dead. Nothing here fails towards the caller: reads
// answer none, writes are dropped, and a damaged file is moved aside (with its
// side files, keeping two moved generations) and started anew.
//
// Also the shared open / first-open checkpoint / damage recovery routine of both
// photo caches (the thumbnail cache uses it with its own table).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/sqlite.hpp"

namespace nivra::app {

inline constexpr std::string_view kPhotoUrlStoreFile = "product-photo-urls-v1.sqlite3";
inline constexpr std::size_t kPhotoUrlRowsKept = 20'000;
inline constexpr std::size_t kPhotoUrlPairsLooked = 4'096;
inline constexpr std::int64_t kPhotoUrlRefreshAge = 86'400;

// True for the SQLite result codes (primary or extended) of a damaged file:
// SQLITE_CORRUPT and SQLITE_NOTADB.
bool photo_store_damage(int result_code);

// Opens `path` read-write (creating it), 250 ms busy time-out, no checkpoint on
// close, WAL, synchronous NORMAL, a 4 MiB journal size limit and `create_sql`.
// Damage runs photo_store_recover and, when that allows, one more try. The first
// successful open of a path in this process truncates its write-ahead log.
// Failure: the SQLite result code (0 when it is not known).
std::expected<base::Db, int> photo_store_open(const std::filesystem::path& path, std::string_view create_sql);

// Before a read-only read: opens (and so creates the table) once per process run
// and path; a path whose preparation failed other than by damage is not retried.
void photo_store_prepare_once(const std::filesystem::path& path, std::string_view create_sql);

// Moves a damaged file and its -wal/-shm/-journal side files aside under
// "<name>.corrupt-<unix seconds>" (the first free number), keeps the two newest
// moved generations and records IMAGE_INTERNAL for the directory. True when the
// caller may repeat its operation once (also: no file, or the file checks ok);
// false when a name is unusable or a rename failed.
bool photo_store_recover(const std::filesystem::path& path);

// Where the photo stores report their diagnostic events (code, store directory).
// None set: events are dropped. Set at start-up or by tests.
using PhotoStoreEventSink = std::function<void(std::string_view code, const std::filesystem::path& dir)>;
void photo_store_event_sink_set(PhotoStoreEventSink sink);

// The stored URL of a valid product id, when it still passes the image URL
// check (normalised); none for a missing file (never created here), no row, or
// any failure.
std::optional<std::string> product_photo_url_get(const std::filesystem::path& path, std::string_view product_id);

// Stores (product id, URL) pairs: the first 4,096 pairs are looked at, those with
// a valid id and a URL passing the check are kept (normalised). One transaction;
// afterwards at most 20,000 rows stay (oldest seen_at, then smallest id text,
// go first). `insert_only` never touches an existing row; otherwise a row takes
// a different URL, and a new seen_at when the URL differs or the old one is more
// than a day older. Answers the changed row count, 0 on any failure.
std::int64_t product_photo_url_upsert(const std::filesystem::path& path,
                                      const std::vector<std::pair<std::string, std::string>>& pairs, bool insert_only);

// Deletes the product's row; a missing file or any failure does nothing.
void product_photo_url_delete(const std::filesystem::path& path, std::string_view product_id);

}  // namespace nivra::app
