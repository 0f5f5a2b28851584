#pragma once
// The product photo thumbnail cache: a disposable SQLite file holding the
// finished small photo of each product (a PNG data URL with its size) and the
// image URL it was made from, so lists show their photos again after a restart
// without fetching. A thumbnail counts only for the exact URL it was made from.
// Opens, prepares and recovers through the shared photo store routine; nothing
// here fails towards the caller.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::app {

inline constexpr std::string_view kPhotoThumbStoreFile = "product-photo-thumbs-v1.sqlite3";
inline constexpr std::size_t kPhotoThumbRowsKept = 1'600;
inline constexpr std::size_t kPhotoThumbDataUrlLimit = 100'000;
inline constexpr std::uint32_t kPhotoThumbSideLimit = 512;

struct PhotoThumb {
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhotoThumb&, const PhotoThumb&) = default;
};

// A usable thumbnail: a "data:image/png;base64," data URL of 22 to 100,000 bytes
// whose strict Base64 holds a PNG with an IHDR whose size equals `width` x
// `height`, each 1 to 512.
bool photo_thumb_valid(std::string_view data_url, std::int64_t width, std::int64_t height);

// The thumbnail of a valid product id when its row was saved for exactly
// `expected_url` and still passes the check; none otherwise (a missing file is
// never created here).
std::optional<PhotoThumb> product_photo_thumb_get(const std::filesystem::path& path, std::string_view product_id,
                                                  std::string_view expected_url);

// Saves (replacing the product's row) when the id is valid, the URL passes the
// image URL check (stored as given) and the thumbnail is valid; afterwards at
// most 1,600 rows stay (oldest saved_at, then smallest id text, go first).
// True when saved.
bool product_photo_thumb_put(const std::filesystem::path& path, std::string_view product_id, std::string_view url,
                             std::string_view data_url, std::uint32_t width, std::uint32_t height);

}  // namespace nivra::app
