// The image URL check, format recognition, the size and memory gates and the
// scaled sizes of decoded photos (images made here with the same codecs).
#include "product/photo_image.hpp"

#include <gtest/gtest.h>

#include "nivra-base/base64.hpp"
#include "product/photo_thumb_cache.hpp"
#include "test_images.hpp"

namespace nivra::app {
namespace {

constexpr std::string_view kHost = "kream-phinf.pstatic.net";

TEST(PhotoImage, UrlCheckAcceptsOnlyTheImageHostAndNormalises) {
  const std::string base = "https://kream-phinf.pstatic.net";
  const std::string long_path = base + "/" + std::string(2048 - base.size() - 1, 'a');
  struct Case {
    std::string url;
    std::optional<std::string> normalised;  // none: rejected
  };
  const Case cases[] = {
      {base + "/a/b.png?type=l", base + "/a/b.png?type=l"},
      {base + ":443/a.png", base + "/a.png"},
      {"HTTPS://KREAM-phinf.pstatic.net/a.png", base + "/a.png"},
      {"https:kream-phinf.pstatic.net\\a\\.\\b\\..\\c.png", base + "/a/c.png"},
      {" " + base + "/a b\"c.png?x y'z ", base + "/a%20b%22c.png?x%20y%27z"},
      {base, base + "/"},
      {"https://@kream-phinf.pstatic.net/a.png", base + "/a.png"},
      {long_path, long_path},
      {long_path + "a", std::nullopt},
      {base + ":8443/a.png", std::nullopt},
      {"http://kream-phinf.pstatic.net/a.png", std::nullopt},
      {"https://user@kream-phinf.pstatic.net/a.png", std::nullopt},
      {"https://:pw@kream-phinf.pstatic.net/a.png", std::nullopt},
      {base + "/a.png#top", std::nullopt},
      {base + "/a.png#", std::nullopt},
      {"https://kream.co.kr/a.png", std::nullopt},
      {"https://kream-phinf.pstatic.net.evil.example/a.png", std::nullopt},
      {"https://evil.example\\@kream-phinf.pstatic.net/a.png", std::nullopt},
      {base + "/a\tb.png", std::nullopt},
      {base + "/a\x7f.png", std::nullopt},
      {base + "/a\xc2\x85.png", std::nullopt},
      {"/images/a.png", std::nullopt},
      {"https://kream-phinf.pstatic.net:99999/a.png", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = product_image_url_check(c.url, kHost);
    if (c.normalised) {
      ASSERT_TRUE(checked) << c.url;
      EXPECT_EQ(*checked, *c.normalised) << c.url;
    } else {
      ASSERT_FALSE(checked) << c.url << " -> " << *checked;
      EXPECT_EQ(checked.error().code, "IMAGE_URL_REJECTED");
    }
  }
  // A test table's image origin carries a port: that port must be there.
  EXPECT_TRUE(product_image_url_check("https://kream-phinf.localhost:8443/a.png", "kream-phinf.localhost:8443"));
  EXPECT_FALSE(product_image_url_check("https://kream-phinf.localhost/a.png", "kream-phinf.localhost:8443"));

  EXPECT_EQ(image_url_with_query(base + "/a.png?type=l&x=1", "type=m"), base + "/a.png?type=m");
  EXPECT_EQ(image_url_with_query(base + "/a.png", "type=m"), base + "/a.png?type=m");
  EXPECT_EQ(image_url_with_query("not a url", "type=m"), std::nullopt);
}

PixelImage flat(std::uint32_t width, std::uint32_t height, int channels, std::uint8_t value = 0) {
  return {width, height, channels, std::vector<std::uint8_t>(std::size_t{width} * height * channels, value)};
}

std::string png_of(std::uint32_t width, std::uint32_t height, int channels = 3) {
  return png_encode(flat(width, height, channels, 90)).value();
}

std::string jpeg_gray(int width, int height) {
  return fakes::test_jpeg(std::vector<unsigned char>(std::size_t(width) * height, 200), width, height, 1, 30);
}

std::string webp_rgba(int width, int height) {
  return fakes::test_webp(std::vector<unsigned char>(std::size_t(width) * height * 4, 120), width, height, 4, 75);
}

TEST(PhotoImage, DecodeScalesToTheBoxOfTheSize) {
  struct Case {
    std::uint32_t width, height;
    PhotoSize size;
    std::uint32_t out_width, out_height;
  };
  const Case cases[] = {
      {192, 100, PhotoSize::kSmall, 192, 100}, {193, 100, PhotoSize::kSmall, 192, 99},
      {900, 600, PhotoSize::kSmall, 192, 128}, {100, 193, PhotoSize::kSmall, 99, 192},
      {900, 600, PhotoSize::kLarge, 512, 341}, {100, 50, PhotoSize::kLarge, 512, 256},
      {2000, 1, PhotoSize::kSmall, 192, 1},
  };
  for (const auto& c : cases) {
    auto photo = product_image_decode("101", png_of(c.width, c.height), c.size);
    ASSERT_TRUE(photo) << c.width << "x" << c.height << ": " << photo.error().code;
    EXPECT_EQ(std::pair(photo->width, photo->height), std::pair(c.out_width, c.out_height)) << c.width << "x" << c.height;
    EXPECT_EQ(photo->product_id, "101");
    // The data URL is a PNG whose header carries the answered size.
    EXPECT_TRUE(photo_thumb_valid(photo->data_url, std::min(photo->width, 512u), std::min(photo->height, 512u)));
  }
}

TEST(PhotoImage, EachAcceptedFormatDecodesInItsOwnChannels) {
  auto gray_alpha = product_image_decode("1", png_of(40, 20, 2), PhotoSize::kSmall);
  auto jpeg = product_image_decode("1", jpeg_gray(300, 150), PhotoSize::kSmall);
  auto webp = product_image_decode("1", webp_rgba(30, 60), PhotoSize::kLarge);
  ASSERT_TRUE(gray_alpha && jpeg && webp);
  EXPECT_EQ(std::pair(jpeg->width, jpeg->height), std::pair(192u, 96u));
  EXPECT_EQ(std::pair(webp->width, webp->height), std::pair(256u, 512u));
  // The colour type byte of the output IHDR: 4 gray+alpha, 0 gray, 6 RGBA.
  auto color_type = [](const ProductPhoto& p) {
    return static_cast<int>(base::base64_decode(p.data_url.substr(kPngDataUrlPrefix.size()))->at(25));
  };
  EXPECT_EQ(color_type(*gray_alpha), 4);
  EXPECT_EQ(color_type(*jpeg), 0);
  EXPECT_EQ(color_type(*webp), 6);
  // An average of black and white pixels lands in between.
  PixelImage stripes = flat(4, 2, 1);
  for (std::size_t i = 0; i < stripes.samples.size(); i += 2) stripes.samples[i] = 255;
  EXPECT_EQ(image_resample(stripes, 2, 1).samples, (std::vector<std::uint8_t>{128, 128}));
}

TEST(PhotoImage, FormatsAndLimitsAnswerTheirCodes) {
  const std::string png = png_of(10, 10);
  struct Case {
    std::string name;
    std::string body;
    std::string code;
  };
  const Case cases[] = {
      {"gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14), "IMAGE_FORMAT_REJECTED"},
      {"bmp", "BM" + std::string(60, '\0'), "IMAGE_FORMAT_REJECTED"},
      {"tiff", std::string("II*\0", 4) + std::string(20, '\0'), "IMAGE_FORMAT_REJECTED"},
      {"unknown", "hello, not an image", "IMAGE_DECODE_FAILED"},
      {"empty", "", "IMAGE_DECODE_FAILED"},
      {"truncated png", png.substr(0, png.size() - 20), "IMAGE_DECODE_FAILED"},
      {"truncated jpeg", jpeg_gray(50, 50).substr(0, 40), "IMAGE_DECODE_FAILED"},
      {"body over the limit", png + std::string(kImageBodyLimit + 1 - png.size(), '\0'), "IMAGE_TOO_LARGE"},
      {"too many pixels", jpeg_gray(4000, 4001), "IMAGE_TOO_LARGE"},
      {"too wide", png_of(8193, 1, 1), "IMAGE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    auto photo = product_image_decode("1", c.body, PhotoSize::kLarge);
    ASSERT_FALSE(photo) << c.name;
    EXPECT_EQ(photo.error().code, c.code) << c.name;
  }
  // Up to the limits the gate lets an image through.
  auto edge = product_image_decode("1", png_of(8192, 1953, 1), PhotoSize::kSmall);
  ASSERT_TRUE(edge) << edge.error().code;
  EXPECT_EQ(std::pair(edge->width, edge->height), std::pair(192u, 46u));
}

}  // namespace
}  // namespace nivra::app
