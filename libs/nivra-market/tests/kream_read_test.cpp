#include <gtest/gtest.h>

#include <string>

#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_read.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::ListReadFailure;
using nm::MarketCategory;

namespace {

nm::KreamListPage read_ok(std::string_view reply, MarketCategory c = MarketCategory::kInventoryShipped) {
  auto page = nm::kream_read_list_page(c, reply);
  EXPECT_TRUE(page) << reply;
  return page ? *page : nm::KreamListPage{};
}

ListReadFailure read_fail(std::string_view reply, MarketCategory c = MarketCategory::kInventoryShipped) {
  auto page = nm::kream_read_list_page(c, reply);
  EXPECT_FALSE(page) << reply;
  return page ? ListReadFailure{} : page.error();
}

}  // namespace

TEST(KreamRead, CategoriesRequestsAndTasks) {
  EXPECT_EQ(nm::market_category_parse("inventory_sold_pending"), MarketCategory::kInventorySoldPending);
  EXPECT_EQ(nm::market_category_parse("Inventory_sold_pending"), std::nullopt);
  EXPECT_EQ(nm::market_category_parse(" selling_bidding"), std::nullopt);
  for (MarketCategory c : nm::kAllMarketCategories) EXPECT_EQ(nm::market_category_parse(nm::market_category_name(c)), c);
  auto request = nm::kream_read_list_request("https://api.example.test", MarketCategory::kInventorySoldPending, std::nullopt);
  EXPECT_EQ(request.url, "https://api.example.test/api/seller/inventory/items/in_stock?status=sold&per_page=50&cursor=1");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(nm::kream_read_list_request("https://a", MarketCategory::kSellingPending, "x_1").url,
            "https://a/api/o/asks/?tab=pending&status=all&per_page=50&cursor=x_1");
  EXPECT_EQ(nm::market_category_statuses("history"),
            (std::vector{MarketCategory::kSellingFinished, MarketCategory::kInventoryPayoutCompleted}));
  EXPECT_EQ(nm::market_category_statuses("active").size(), 7u);
  EXPECT_TRUE(nm::market_category_statuses("Active").empty());
}

TEST(KreamRead, EmptyPageAndPaginationForms) {
  auto empty = read_ok(R"({"items":[],"next_cursor":null})");
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.raw_count, 0u);
  EXPECT_FALSE(empty.next_cursor);
  EXPECT_FALSE(empty.total);
  EXPECT_EQ(empty.rows_key, 0);
  EXPECT_EQ(empty.cursor_key, 0);
  EXPECT_EQ(empty.total_key, nm::kNoTotal);
  EXPECT_EQ(empty.total_form, nm::kNoTotal);
  EXPECT_TRUE(empty.aliases_agree);
  EXPECT_TRUE(nm::kream_page_digest_matches(empty));

  auto paged = read_ok(R"({"data":[{"a":1}],"pagination":{"nextPageToken":"x_1","total":"12"}})");
  EXPECT_EQ(paged.rows_key, 1);
  EXPECT_EQ(paged.cursor_key, 4);
  EXPECT_EQ(paged.next_cursor, "x_1");
  EXPECT_EQ(paged.total, 12u);
  EXPECT_EQ(paged.total_key, 2);
  EXPECT_EQ(paged.total_form, 2);
}

TEST(KreamRead, EveryAliasOfRowsCursorAndTotalIsRecognised) {
  struct Case {
    const char* reply;
    std::uint8_t rows_key, cursor_key, total_key;
  };
  const Case cases[] = {
      {R"({"items":[],"next_cursor":"a","total":1})", 0, 0, 0},
      {R"({"data":[],"nextPageToken":"a","count":1})", 1, 2, 1},
      {R"({"results":[],"pagination":{"next_cursor":"a","total":1}})", 2, 3, 2},
      {R"({"results":[],"pagination":{"nextPageToken":"a"}})", 2, 4, nm::kNoTotal},
  };
  for (const auto& c : cases) {
    auto page = read_ok(c.reply);
    EXPECT_EQ(page.rows_key, c.rows_key) << c.reply;
    EXPECT_EQ(page.cursor_key, c.cursor_key) << c.reply;
    EXPECT_EQ(page.total_key, c.total_key) << c.reply;
    EXPECT_TRUE(page.aliases_agree) << c.reply;
  }
}

TEST(KreamRead, DisagreeingAliasesAreRecordedNotRefused) {
  struct Case {
    const char* reply;
    bool agree;
  };
  const Case cases[] = {
      {R"({"items":[{"a":1}],"data":[{"a":1}],"next_cursor":null})", true},
      {R"({"items":[{"a":1}],"data":[{"a":2}],"next_cursor":null})", false},
      {R"({"items":[{"a":1}],"results":{"a":1},"next_cursor":null})", false},
      {R"({"items":[],"next_cursor":"a","nextPageToken":"a"})", true},
      {R"({"items":[],"next_cursor":"a","pagination":{"next_cursor":"b"}})", false},
      {R"({"items":[],"next_cursor":5,"nextPageToken":5.0})", false},
      {R"({"items":[],"next_cursor":null,"pagination":null})", false},
  };
  for (const auto& c : cases) {
    auto page = read_ok(c.reply);
    EXPECT_EQ(page.aliases_agree, c.agree) << c.reply;
    EXPECT_EQ(nm::kream_page_digest_matches(page), c.agree) << c.reply;
  }
  // The rows come from the first alias even when the others disagree.
  auto page = read_ok(R"({"items":[{"a":1}],"data":[{"a":2}],"next_cursor":null})");
  EXPECT_EQ(page.rows.at(0), R"({"a":1})");
}

TEST(KreamRead, CursorForms) {
  EXPECT_EQ(read_ok(R"({"items":[],"next_cursor":5})").next_cursor, "5");
  EXPECT_EQ(read_ok(R"({"items":[],"next_cursor":""})").next_cursor, std::nullopt);
  EXPECT_EQ(read_ok(R"({"items":[],"next_cursor":"a.b_c-1"})").next_cursor, "a.b_c-1");
  for (const char* bad : {R"({"items":[],"next_cursor":-1})", R"({"items":[],"next_cursor":1.5})",
                          R"({"items":[],"next_cursor":"a/b"})", R"({"items":[],"next_cursor":true})",
                          R"({"items":[],"next_cursor":["a"]})"})
    EXPECT_EQ(read_fail(bad), ListReadFailure::kCursorInvalid);
  EXPECT_EQ(read_fail(R"({"items":[{"a":1}]})"), ListReadFailure::kCursorMissing);
  EXPECT_FALSE(nm::kream_read_token_checked(std::string(257, 'a')));
  EXPECT_TRUE(nm::kream_read_token_checked(std::string(256, 'a')));
}

TEST(KreamRead, TotalIsReadFromItsSourceText) {
  struct Case {
    const char* total;
    std::optional<std::uint64_t> value;
    std::uint8_t form;
  };
  const Case cases[] = {
      {"12", 12, 0},     {"1.2e1", 12, 1},   {"120e-1", 12, 1}, {R"("12")", 12, 2}, {"0", 0, 0},
      {"0.0", 0, 1},     {"10000", 10000, 0}, {"1e4", 10000, 1}, {"100.00", 100, 1},
      {"10001", std::nullopt, 0}, {"0.5", std::nullopt, 0}, {"1e6", std::nullopt, 0},
      {R"("007")", std::nullopt, 0}, {"-0", std::nullopt, 0}, {"12.000000000000000001", std::nullopt, 0},
      {R"("")", std::nullopt, 0}, {"true", std::nullopt, 0}, {R"("1e1")", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const std::string reply = std::string(R"({"items":[],"next_cursor":null,"total":)") + c.total + "}";
    auto page = nm::kream_read_list_page(MarketCategory::kInventoryShipped, reply);
    if (c.value) {
      ASSERT_TRUE(page) << c.total;
      EXPECT_EQ(page->total, c.value) << c.total;
      EXPECT_EQ(page->total_form, c.form) << c.total;
    } else {
      ASSERT_FALSE(page) << c.total;
      EXPECT_EQ(page.error(), ListReadFailure::kTotalInvalid) << c.total;
    }
  }
  auto counted = read_ok(R"({"items":[],"next_cursor":null,"total":null,"count":3})");
  EXPECT_EQ(counted.total, 3u);
  EXPECT_EQ(counted.total_key, 1);
}

TEST(KreamRead, ShapeFailures) {
  EXPECT_EQ(read_fail(std::string(R"({"items":[],"next_cursor":null})") + std::string(nm::kReplyMaxBytes, ' ')),
            ListReadFailure::kTooLarge);
  EXPECT_EQ(read_fail(R"({"items":[],"items":[],"next_cursor":null})"), ListReadFailure::kInvalidJson);
  EXPECT_EQ(read_fail(R"({"items":[],"pagination":{"total":1,"total":2},"next_cursor":null})"),
            ListReadFailure::kInvalidJson);
  EXPECT_EQ(read_fail("[1,"), ListReadFailure::kInvalidJson);
  EXPECT_EQ(read_fail("[]"), ListReadFailure::kNotObject);
  EXPECT_EQ(read_fail("{}"), ListReadFailure::kRowsMissing);
  EXPECT_EQ(read_fail(R"({"items":[],"next_cursor":null,"pagination":[]})"), ListReadFailure::kNotObject);
  EXPECT_EQ(read_fail(R"({"next_cursor":null})"), ListReadFailure::kRowsMissing);
  EXPECT_EQ(read_fail(R"({"items":{},"next_cursor":null})"), ListReadFailure::kRowInvalid);
  EXPECT_EQ(read_fail(R"({"items":[1],"next_cursor":null})"), ListReadFailure::kRowInvalid);
  std::string many = R"({"next_cursor":null,"items":[)";
  for (int i = 0; i < 10'001; ++i) many += i ? R"(,{"display_type":"divider_horizontal"})" : R"({"display_type":"divider_horizontal"})";
  many += "]}";
  EXPECT_EQ(read_fail(many, MarketCategory::kSellingPending), ListReadFailure::kTooManyRows);
}

TEST(KreamRead, SellingFilterSkipsDividersAndEmptyPagesWithoutIdentity) {
  const std::string reply = R"({"next_cursor":null,"items":[
    {"display_type":"divider_horizontal"},
    {"type":"DividerHorizontalSDItem"},
    {"display_type":"empty_page"},
    {"display_type":"empty_page","children":[{"inner":{"ask_id":null}}]},
    {"display_type":"empty_page","x":{"type":"ProductListInfoActionSDItem"}},
    {"ask_id":1}]})";
  auto selling = read_ok(reply, MarketCategory::kSellingPending);
  EXPECT_EQ(selling.raw_count, 6u);
  EXPECT_EQ(selling.skipped_rows, 3u);
  EXPECT_EQ(selling.rows.size(), 3u);
  auto inventory = read_ok(reply, MarketCategory::kInventoryShipped);
  EXPECT_EQ(inventory.skipped_rows, 0u);
  EXPECT_EQ(inventory.rows.size(), 6u);
  // Different kept rows, different material; the row list digest covers skipped rows too.
  EXPECT_NE(selling.material_digest, inventory.material_digest);
  EXPECT_EQ(selling.rows_digest, inventory.rows_digest);

  // A marker more than 16 levels down still counts, which also bounds the search.
  std::string deep = R"({"display_type":"empty_page","c":)";
  for (int i = 0; i < 20; ++i) deep += R"({"c":)";
  deep += "1";
  for (int i = 0; i < 20; ++i) deep += "}";
  deep += "}";
  auto deep_page = read_ok(R"({"next_cursor":null,"items":[)" + deep + "]}", MarketCategory::kSellingBidding);
  EXPECT_EQ(deep_page.skipped_rows, 0u);
}

TEST(KreamRead, MaterialDigestCoversTheEnvelopeAndIgnoresMemberOrder) {
  auto a = read_ok(R"({"items":[{"a":1,"b":2}],"next_cursor":"n","total":1})");
  auto b = read_ok(R"({"total":1,"next_cursor":"n","items":[{"b":2,"a":1}]})");
  EXPECT_EQ(a.material_digest, b.material_digest);
  EXPECT_EQ(a.rows_digest, b.rows_digest);
  auto c = read_ok(R"({"items":[{"a":1,"b":2}],"next_cursor":"n","total":1.0})");
  EXPECT_NE(a.material_digest, c.material_digest);  // the total's form is part of the material
  auto changed = a;
  changed.skipped_rows = 1;
  EXPECT_FALSE(nm::kream_page_digest_matches(changed));
}

TEST(KreamRead, MaterialDigestIsTheDigestOfTheNineElementArray) {
  auto page = read_ok(R"({"data":[{"b":1,"a":"x"}],"pagination":{"nextPageToken":"x_1","total":"12"}})");
  EXPECT_EQ(page.material_digest, nivra::base::sha256_bytes(R"([1,[{"a":"x","b":1}],0,1,"x_1",4,12,2,2])"));
  EXPECT_EQ(page.rows_digest, nivra::base::sha256_bytes(R"([{"a":"x","b":1}])"));
}
