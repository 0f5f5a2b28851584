// The thumbnail cache: the thumbnail check, exact-URL reads, and the row limit.
#include "product/photo_thumb_cache.hpp"

#include <gtest/gtest.h>

#include "support/chrome_test_support.hpp"
#include "nivra-base/base64.hpp"
#include "nivra-base/sqlite.hpp"

namespace nivra::app {
namespace {

const std::string kUrl = "https://kream-phinf.pstatic.net/images/101.png?type=l";

// A data URL whose bytes begin like a PNG with an IHDR of `width` x `height`.
std::string png_header_url(std::uint32_t width, std::uint32_t height, std::string_view prefix = "data:image/png;base64,") {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  b += std::string(5, '\0');
  return std::string(prefix) + base::base64_encode(b);
}

TEST(PhotoThumbCache, TheThumbnailCheck) {
  struct Case {
    std::string name;
    std::string data_url;
    std::int64_t width, height;
    bool valid;
  };
  const Case cases[] = {
      {"512 by 512", png_header_url(512, 512), 512, 512, true},
      {"513 wide", png_header_url(513, 200), 513, 200, false},
      {"0 wide", png_header_url(0, 10), 0, 10, false},
      {"header differs from row", png_header_url(192, 128), 192, 127, false},
      {"jpeg media type", png_header_url(10, 10, "data:image/jpeg;base64,"), 10, 10, false},
      {"not base64", "data:image/png;base64,****", 10, 10, false},
      {"not a png", "data:image/png;base64," + base::base64_encode(std::string(30, 'x')), 10, 10, false},
      {"over 100,000 bytes", png_header_url(10, 10) + std::string(100'000, 'A'), 10, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(photo_thumb_valid(c.data_url, c.width, c.height), c.valid) << c.name;
}

TEST(PhotoThumbCache, AThumbnailCountsOnlyForTheUrlItWasMadeFrom) {
  testing::TempDir dir;
  const auto path = dir.path / kPhotoThumbStoreFile;
  EXPECT_EQ(product_photo_thumb_get(path, "101", kUrl), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string data = png_header_url(192, 128);
  EXPECT_FALSE(product_photo_thumb_put(path, "101", kUrl, data, 192, 127));
  EXPECT_FALSE(product_photo_thumb_put(path, "101", "https://kream.co.kr/a.png", data, 192, 128));
  EXPECT_FALSE(product_photo_thumb_put(path, "0101", kUrl, data, 192, 128));
  ASSERT_TRUE(product_photo_thumb_put(path, "101", kUrl, data, 192, 128));
  EXPECT_EQ(product_photo_thumb_get(path, "101", kUrl), (PhotoThumb{data, 192, 128}));
  EXPECT_EQ(product_photo_thumb_get(path, "101", "https://kream-phinf.pstatic.net/images/101.png?type=m"), std::nullopt);

  // A row damaged behind the cache's back reads as none.
  auto db = base::Db::open(path.string()).value();
  ASSERT_TRUE(db.exec("UPDATE product_photo_thumbs SET height = 127"));
  EXPECT_EQ(product_photo_thumb_get(path, "101", kUrl), std::nullopt);
}

TEST(PhotoThumbCache, TheOldestSaveGoesBeyond1600Rows) {
  testing::TempDir dir;
  const auto path = dir.path / kPhotoThumbStoreFile;
  const std::string data = png_header_url(10, 10);
  ASSERT_TRUE(product_photo_thumb_put(path, "1", kUrl, data, 10, 10));
  {
    auto db = base::Db::open(path.string()).value();
    ASSERT_TRUE(db.exec_batch("BEGIN"));
    ASSERT_TRUE(db.exec("UPDATE product_photo_thumbs SET saved_at = 1000"));
    for (int id = 2; id <= 1600; ++id)
      ASSERT_TRUE(db.exec("INSERT INTO product_photo_thumbs VALUES (?1, ?2, ?3, 10, 10, ?4)",
                          {std::to_string(id), kUrl, data, 1000 + id}));
    ASSERT_TRUE(db.exec_batch("COMMIT"));
  }
  ASSERT_TRUE(product_photo_thumb_put(path, "1601", kUrl, data, 10, 10));
  EXPECT_EQ(product_photo_thumb_get(path, "1", kUrl), std::nullopt);
  EXPECT_TRUE(product_photo_thumb_get(path, "2", kUrl));
  EXPECT_TRUE(product_photo_thumb_get(path, "1601", kUrl));
}

}  // namespace
}  // namespace nivra::app
