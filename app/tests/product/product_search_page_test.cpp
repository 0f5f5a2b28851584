// The search page reader on small pages: search texts, the page path, the payload
// script, the image windows and the candidate records.
#include "product/product_search_page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nivra::app {
namespace {

using K = ProductReadFailureKind;
using nlohmann::json;

constexpr const char* kImage = "https://img.localhost";
constexpr const char* kWeb = "https://kream.localhost";

TEST(ProductSearchPage, SearchTexts) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"나이키 덩크 로우 레트로 블랙 화이트", {"나이키 덩크 로우 레트로 블랙 화이트", "나이키 덩크 로우 레트로", "나이키 덩크 로우"}},
      {"나이키 덩크 로우 블랙", {"나이키 덩크 로우 블랙", "나이키 덩크 로우"}},
      {"나이키 덩크 로우", {"나이키 덩크 로우"}},
      {"블랙", {"블랙"}},                     // a colour word alone is the whole keyword
      {"나이키블랙", {"나이키블랙"}},         // not a separate word
      {"조던 검정", {"조던 검정", "조던"}},   // "검정" whole, not "검" + "정"
      {"a b c d e", {"a b c d e", "a b c"}},
      {"a\u3000b  c\td 화이트", {"a\u3000b  c\td 화이트", "a\u3000b  c\td", "a b c"}},
  };
  for (const auto& [keyword, want] : cases) EXPECT_EQ(search_texts(keyword), want) << keyword;
}

TEST(ProductSearchPage, PathPercentEncodesEveryOtherByte) {
  EXPECT_EQ(search_page_path("A&B/C"), "/search?keyword=A%26B/C");
  EXPECT_EQ(search_page_path("신발"), "/search?keyword=%EC%8B%A0%EB%B0%9C");
  EXPECT_EQ(search_page_path("dd1391-100 x~"), "/search?keyword=dd1391-100%20x~");
  EXPECT_TRUE(page_path_valid(search_page_path("나이키 덩크 +%")));
}

TEST(ProductSearchPage, PayloadScript) {
  const std::pair<std::string, std::optional<json>> cases[] = {
      {R"(<script>x</script><script type="application/json" id="__NUXT_DATA__">[1,"a"]</script>)", json{1, "a"}},
      {R"(<script id='__NUXT_DATA__'>[1]</script>)", std::nullopt},
      {R"(<script id="__NUXT_DATA__">{"a":1}</script>)", std::nullopt},
      {R"(<script id="__NUXT_DATA__">[1,</script>)", std::nullopt},
      {R"(<script id="__NUXT_DATA__">[1])", std::nullopt},
      {R"(<div id="__NUXT_DATA__">[1]</div>)", std::nullopt},
      {R"(<script>id="__NUXT_DATA__"</script><script id="__NUXT_DATA__">[2]</script>)", json{2}},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(nuxt_payload_read(page, PayloadQuotes::kDouble), want) << page;
  EXPECT_EQ(nuxt_payload_read(R"(<script id='__NUXT_DATA__'>[1]</script>)", PayloadQuotes::kEither), json{1});
}

TEST(ProductSearchPage, ImagesFromTheWindowAfterEachCard) {
  const std::string img = std::string(kImage) + "/a/1.png";
  const std::string page =
      "<a product_card/1>" + img + "?type=m" +                                 // card 1: its own image
      "<a product_card/2><a product_card/2>" + std::string(kImage) + "/b.png" +  // repeated link, same card
      "<a product_card/3>no image<a product_card/4>" + std::string(kImage) + "/d.png" +
      "<a product_card/5>" + std::string(8990, 'x') + std::string(kImage) + "/far.png" +  // beyond 8,000 chars
      "<a product_card/99999999999999999999>" + std::string(kImage) + "/big.png" +
      "<a product_card/6>https://elsewhere.localhost/e.png " + std::string(kImage) + "/ " + std::string(kImage) + "/f.png";
  // Card 3 has no image before card 4's link; card 5's window is cut to 8,000
  // characters; the id that does not fit is no card.
  const std::map<std::int64_t, std::string> want{{1, img},
                                                 {2, std::string(kImage) + "/b.png"},
                                                 {4, std::string(kImage) + "/d.png"},
                                                 {6, std::string(kImage) + "/f.png"}};
  EXPECT_EQ(search_page_images(page, kImage), want);
}

std::string record(json fields) { return fields.dump(); }

TEST(ProductSearchPage, Candidates) {
  const json payload = json::array({
      json::array({"ShallowReactive", 1}),
      record({{"product_id", 123}, {"brand_name", "Nike"}, {"product_name_ko", " 덩크 "}, {"product_name_en", "Dunk"},
              {"product_style_code", "DD1391-100"}}),
      record({{"product_id", "123"}, {"product_style_code", "OTHER"}}),  // same product, first one wins
      record({{"product_id", "+124"}, {"product_name_ko", ""}, {"product_name_en", " Samba "},
              {"product_style_code", "B75806"}}),
      record({{"product_id", 125}, {"brand_name", "KREAM draw"}, {"product_style_code", "X"}}),
      record({{"product_id", 126}, {"brand_name", "래플 이벤트"}, {"product_style_code", "X"}}),
      record({{"product_id", 127}, {"product_style_code", " e12345-1 "}}),
      record({{"product_id", 0}, {"product_style_code", "X"}}),
      record({{"product_id", 128}, {"product_style_code", ""}}),
      record({{"product_id", 129.7}, {"product_style_code", "F1"}}),
      "{not json product_id",
      {{"product_id", 130}, {"product_style_code", "an object, not a string"}},
  });
  const std::map<std::int64_t, std::string> images{{123, "https://img.localhost/123.png"}};
  auto got = search_payload_candidates(payload, images, kWeb);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (ProductCandidate{"123", "덩크", " 덩크 ", "Dunk", "Nike", "DD1391-100",
                                         "https://img.localhost/123.png", "https://kream.localhost/products/123"}));
  EXPECT_EQ((*got)[1].product_id, "124");
  EXPECT_EQ((*got)[1].name, "Samba");
  EXPECT_EQ((*got)[1].image, std::nullopt);
  EXPECT_EQ((*got)[2].product_id, "129");

  // One record with a value of the wrong kind spoils the page.
  json bad = payload;
  bad.push_back(record({{"product_id", 131}, {"brand_name", true}, {"product_style_code", "Y"}}));
  EXPECT_EQ(search_payload_candidates(bad, images, kWeb), product_fail(K::kUnreadable));

  json many = json::array();
  for (int i = 1; i <= 25; ++i) many.push_back(record({{"product_id", i}, {"product_style_code", "M"}}));
  auto first = search_payload_candidates(many, {}, kWeb);
  ASSERT_EQ(first->size(), kSearchCandidatesMax);
  EXPECT_EQ(first->back().product_id, "20");
}

}  // namespace
}  // namespace nivra::app
