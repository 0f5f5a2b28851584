#include <gtest/gtest.h>

#include "nivra-market/kream_photo.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::NormalizeFailure;
using nm::testing::json;

namespace {

const std::string kPrefix = "https://kream-phinf.pstatic.net/";

nm::Json text(const std::string& s) { return nm::Json(s); }

}  // namespace

TEST(KreamPhoto, UrlCheck) {
  ASSERT_EQ(kPrefix.size(), 32u);
  EXPECT_TRUE(nm::kream_photo_url_check(text(kPrefix + "a")));
  EXPECT_TRUE(nm::kream_photo_url_check(text(kPrefix + "a%20b&c=d")));
  for (const std::string& bad : std::vector<std::string>{kPrefix, kPrefix + "?a", kPrefix + std::string(2049 - 32, 'a'), kPrefix + "a b",
                          kPrefix + "a\xC3\xA9", kPrefix + "a#b", std::string("http://kream-phinf.pstatic.net/a"),
                          std::string("https://example.com/aaaaaaaaaaaaaaaaaaaaaaaaaaa")})
    EXPECT_EQ(nm::kream_photo_url_check(text(bad)).error(), NormalizeFailure::kPhotoInvalid) << bad;
  EXPECT_TRUE(nm::kream_photo_url_check(text(kPrefix + std::string(2048 - 32, 'a'))));
}

TEST(KreamPhoto, ListItemsAndProductObjects) {
  auto hit = nm::kream_product_image_url(json(R"({"product":{"id":12,"image_urls":[")" + kPrefix + R"(p.png"]},"product_id":"12"})"));
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ(**hit, (nm::PhotoHit{"12", kPrefix + "p.png"}));
  std::string many = R"({"product":{"id":1,"image_urls":[)";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"" + kPrefix + "a\"";
  many += "]}}";
  EXPECT_EQ(nm::kream_product_image_url(json(many)).error(), NormalizeFailure::kPhotoInvalid);
  EXPECT_EQ(nm::kream_product_image_url(json(R"({"product":{"id":1,"image_urls":[],"image_url":")" + kPrefix + R"(b"}})"))
                .value()
                ->url,
            kPrefix + "b");
  EXPECT_EQ(nm::kream_product_image_url(json(R"({"product_id":1,"image_url":"http://x/y"})")).value(), std::nullopt);
  EXPECT_EQ(nm::kream_product_image_url(json(R"({"product":{"id":1,"image_url":"http://x/y"}})")).error(),
            NormalizeFailure::kPhotoInvalid);
  EXPECT_EQ(nm::kream_product_image_url(json(R"({"product":{"id":12},"product_info":{"product_id":13}})")).error(),
            NormalizeFailure::kAliasesConflict);
  EXPECT_EQ(nm::kream_product_image_url(json(R"({"product":{"image_url":")" + kPrefix + R"(b"}})")).error(),
            NormalizeFailure::kIdInvalid);
}

TEST(KreamPhoto, DetailRepliesAndSellingItems) {
  const std::string reply = R"({"data":{"ask_id":77,"product":{"id":12,"release":{"image_urls":[{"url":")" + kPrefix +
                            R"(d.png"}]}}}})";
  EXPECT_EQ(nm::product_photo_from_detail("77", "12", reply).value()->url, kPrefix + "d.png");
  EXPECT_EQ(nm::product_photo_from_detail("77", "13", reply).error(), NormalizeFailure::kMaterialConflict);
  EXPECT_EQ(nm::product_photo_from_detail("78", std::nullopt, reply).error(), NormalizeFailure::kDetailIdUnproven);

  auto page = nm::kream_read_list_page(nm::MarketCategory::kSellingBidding,
                                       R"({"items":[{"actions":[{"value":"/my/selling/5"}],"order_id":"ask-5","product":{"id":9}}],"next_cursor":null})")
                  .value();
  EXPECT_EQ(nm::kream_selling_page_items(nm::MarketCategory::kSellingBidding, page).value(),
            (std::vector<nm::SellingPageItem>{{"5", "9"}}));
  EXPECT_EQ(nm::kream_selling_page_items(nm::MarketCategory::kInventoryShipped, page).error(),
            NormalizeFailure::kEnvelopeInvalid);
  page.rows[0] = R"({"actions":[{"value":"/my/selling/5"}],"ask_id":6,"order_id":"ask-5","product":{"id":9}})";
  EXPECT_EQ(nm::kream_selling_page_items(nm::MarketCategory::kSellingBidding, page).error(),
            NormalizeFailure::kAliasesConflict);
}
