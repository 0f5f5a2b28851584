// The image download and the photo fetch against the fake image host: status,
// type and size rules, the cheapest-first order (thumbnail, resized variant,
// full image), the variant hold, and the retiring of dead cached URLs.
#include "product/photo_fetch.hpp"

#include <gtest/gtest.h>

#include "support/chrome_test_support.hpp"
#include "fake_peers_process.hpp"
#include "product/photo_thumb_cache.hpp"
#include "product/photo_url_cache.hpp"

namespace nivra::app {
namespace {

using nivra::fakes::shared_fake_peers;

// The fake's image origin, made the photo feature's origin on first use.
const std::string& image_origin() {
  static const std::string origin = [] {
    photo_origins_set(origin_table_from_settings_file(shared_fake_peers().settings_file()).value());
    return shared_fake_peers().origin("image");
  }();
  return origin;
}

std::string product_url(int id) { return image_origin() + "/images/products/" + std::to_string(id) + ".png?type=l"; }

// The image host requests since the log was cleared, as their targets.
std::vector<std::string> image_requests() {
  std::vector<std::string> targets;
  for (const auto& entry : shared_fake_peers().log())
    if (entry["host"] == "kream-phinf.localhost") targets.push_back(entry["target"]);
  return targets;
}

struct Scenarios {
  ~Scenarios() {
    shared_fake_peers().scenario("image-full", "default");
    shared_fake_peers().scenario("image-variant", "default");
  }
};

TEST(PhotoFetch, DownloadStatusTypeAndSizeRules) {
  const std::string& origin = image_origin();  // before the client is made: it trusts the fake's CA
  const base::HttpClient* client = image_http_client();
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string path;
    std::string code;  // empty: a body comes back
    bool server_failure = false;
  };
  const Case cases[] = {
      {"/probe/status/404", "IMAGE_HTTP_FAILED"},
      {"/probe/status/503", "IMAGE_HTTP_FAILED", true},
      {"/probe/status/301", "IMAGE_HTTP_FAILED"},
      {"/probe/status/429", "IMAGE_RATE_LIMITED"},
      {"/probe/png?type=mixed-case", ""},
      {"/probe/png?type=image/jpeg", ""},
      {"/probe/png?type=image/gif", "IMAGE_FORMAT_REJECTED"},
      {"/probe/png?type=non-ascii", "IMAGE_FORMAT_REJECTED"},
      {"/probe/png?type=", "IMAGE_FORMAT_REJECTED"},
      {"/probe/size/1500000", ""},
      {"/probe/chunked/1500000", ""},
      {"/probe/size/1500001", "IMAGE_TOO_LARGE"},
      {"/probe/chunked/1500001", "IMAGE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    auto body = product_image_http_get(*client, origin + c.path);
    if (c.code.empty()) {
      EXPECT_TRUE(body) << c.path << ": " << body.error().code;
    } else {
      ASSERT_FALSE(body) << c.path;
      EXPECT_EQ(body.error(), (ImageFailure{c.code, false, c.server_failure})) << c.path;
    }
  }
  EXPECT_EQ(product_image_http_get(*client, "https://kream-phinf.localhost:1/a.png").error().code, "IMAGE_NETWORK");

  // The type comes from the bytes: a PNG sent as JPEG decodes, a GIF sent as PNG does not.
  shared_fake_peers().clear_log();
  auto png = product_image_http_get(*client, image_origin() + "/probe/png?type=image/jpeg");
  EXPECT_TRUE(product_image_decode("1", png.value(), PhotoSize::kSmall));
  auto gif = product_image_http_get(*client, image_origin() + "/probe/gif?type=image/png");
  EXPECT_EQ(product_image_decode("1", gif.value(), PhotoSize::kSmall).error().code, "IMAGE_FORMAT_REJECTED");
  const auto log = shared_fake_peers().log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["headers"]["user-agent"], "NIVRA-Stoneleaf/2.0.7");
  EXPECT_FALSE(log[0]["headers"].contains("cookie"));
}

struct Fetcher {
  testing::TempDir dir;
  PhotoStorePaths paths = photo_store_paths(dir.path);
  PhotoMemory memory;
  std::optional<ResolvedSource> no_source;

  void know(int id) { ASSERT_TRUE(memory.url_memory_register(std::to_string(id), product_url(id), memory_now())); }
  static base::MonotonicClock::time_point memory_now() { return base::system_monotonic_clock().now(); }
  PhotoResult<ProductPhoto> fetch(int id, PhotoSize size, bool refresh = false) {
    return product_photo_attempt(memory, nullptr, std::to_string(id), refresh, size, paths, no_source);
  }
};

TEST(PhotoFetch, SmallPhotosComeFromTheVariantThenTheThumbnail) {
  Fetcher f;
  f.know(101);
  EXPECT_EQ(f.fetch(555, PhotoSize::kSmall).error(), (ImageFailure{"IMAGE_NOT_FOUND", true, false}));

  shared_fake_peers().clear_log();
  auto first = f.fetch(101, PhotoSize::kSmall);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(std::pair(first->width, first->height), std::pair(192u, 128u));
  EXPECT_EQ(image_requests(), std::vector<std::string>{"/images/products/101.png?type=m"});

  // Another process run (a new memory) answers from the thumbnail cache.
  Fetcher later;
  later.paths = f.paths;
  later.know(101);
  shared_fake_peers().clear_log();
  EXPECT_EQ(later.fetch(101, PhotoSize::kSmall), first);
  EXPECT_TRUE(image_requests().empty());
  // refresh downloads again (and saves again).
  EXPECT_TRUE(later.fetch(101, PhotoSize::kSmall, true));
  EXPECT_EQ(image_requests().size(), 1u);

  // Large: the full image only, and no thumbnail involved.
  Fetcher large;
  large.know(102);
  shared_fake_peers().clear_log();
  auto big = large.fetch(102, PhotoSize::kLarge);
  ASSERT_TRUE(big) << big.error().code;
  EXPECT_EQ(std::pair(big->width, big->height), std::pair(512u, 341u));
  EXPECT_EQ(image_requests(), std::vector<std::string>{"/images/products/102.png?type=l"});
  EXPECT_FALSE(std::filesystem::exists(large.paths.thumbs));
}

TEST(PhotoFetch, AFailingVariantFallsBackAndIsHeldOrEndsTheFetch) {
  Scenarios reset;
  Fetcher f;
  f.know(102);
  f.know(103);
  shared_fake_peers().scenario("image-variant", "404");
  shared_fake_peers().clear_log();
  auto jpeg = f.fetch(102, PhotoSize::kSmall);
  ASSERT_TRUE(jpeg) << jpeg.error().code;
  EXPECT_EQ(std::pair(jpeg->width, jpeg->height), std::pair(192u, 128u));
  auto webp = f.fetch(103, PhotoSize::kSmall);  // the variant is held now
  ASSERT_TRUE(webp) << webp.error().code;
  EXPECT_EQ(std::pair(webp->width, webp->height), std::pair(120u, 80u));
  EXPECT_EQ(image_requests(), (std::vector<std::string>{"/images/products/102.png?type=m",
                                                        "/images/products/102.png?type=l",
                                                        "/images/products/103.png?type=l"}));

  Fetcher g;
  g.know(101);
  shared_fake_peers().scenario("image-variant", "429");
  shared_fake_peers().clear_log();
  EXPECT_EQ(g.fetch(101, PhotoSize::kSmall).error().code, "IMAGE_RATE_LIMITED");
  EXPECT_EQ(image_requests(), std::vector<std::string>{"/images/products/101.png?type=m"});
}

TEST(PhotoFetch, ADeadUrlFromTheUrlCacheIsRetiredAServerFailureOnlyForgotten) {
  Scenarios reset;
  struct Case {
    std::string status;
    bool from_disk;
    ImageFailure failure;
    bool in_url_cache, in_memory;
  };
  const Case cases[] = {
      {"404", true, {"IMAGE_HTTP_FAILED", true, false}, false, false},
      {"503", true, {"IMAGE_HTTP_FAILED", false, true}, true, false},
      {"404", false, {"IMAGE_HTTP_FAILED", false, false}, true, true},
  };
  for (const auto& c : cases) {
    Fetcher f;
    product_photo_url_upsert(f.paths.urls, {{"101", product_url(101)}}, true);
    f.know(101);
    std::optional<ResolvedSource> source = ResolvedSource{c.from_disk, f.memory.url_memory_lookup("101").value()->generation};
    shared_fake_peers().scenario("image-full", c.status);
    auto outcome = product_photo_attempt(f.memory, nullptr, "101", false, PhotoSize::kLarge, f.paths, source);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.failure) << c.status;
    EXPECT_EQ(product_photo_url_get(f.paths.urls, "101").has_value(), c.in_url_cache) << c.status;
    EXPECT_EQ(f.memory.url_memory_lookup("101").value().has_value(), c.in_memory) << c.status;
    EXPECT_FALSE(source);  // consumed by the attempt
  }
}

}  // namespace
}  // namespace nivra::app
