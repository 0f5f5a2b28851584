#include <gtest/gtest.h>

#include "nivra-market/competitor_quote.hpp"

namespace nm = nivra::market;
using nm::QuoteReadFailure;

namespace {

std::string asks_reply(std::string_view items, std::string_view sales = "") {
  std::string reply = R"({"meta":{"transaction_history":{"asks":{"items":[)" + std::string(items) + "]}";
  if (!sales.empty()) reply += R"(,"sales":{"items":[)" + std::string(sales) + "]}";
  return reply + "}}}";
}

nm::CompetitorQuoteRequest request(std::uint64_t own, bool immediate) {
  return nm::competitor_quote_request_new(123, "270", own, immediate).value();
}

}  // namespace

TEST(CompetitorQuote, RequestsAndUrls) {
  EXPECT_EQ(nm::competitor_quote_request_new(1, "W260", 1, false)->option_path, "260");
  EXPECT_EQ(nm::competitor_quote_request_new(1, "WIDE", 1, false)->option_path, "WIDE");
  EXPECT_EQ(nm::competitor_quote_request_new(1, "W", 1, false)->option_path, "W");
  EXPECT_EQ(nm::competitor_quote_request_new(1, " 270 ", 1, false)->option, "270");
  for (const std::string& bad : std::vector<std::string>{"27\t0", "a/b", "a?b", "a#b", "a%b", "a\\b", ".", "..", std::string(65, 'a'), "  "})
    EXPECT_FALSE(nm::competitor_quote_request_new(1, bad, 1, false)) << bad;
  EXPECT_FALSE(nm::competitor_quote_request_new(0, "270", 1, false));
  EXPECT_FALSE(nm::competitor_quote_request_new(1, "270", 0, false));
  EXPECT_FALSE(nm::competitor_quote_request_new(1, "270", 100'000'001, false));
  EXPECT_EQ(nm::competitor_quote_request_plain(1, "270")->own_price, 0u);
  EXPECT_EQ(nm::competitor_quote_request("https://api.example.test", request(1, false)),
            "https://api.example.test/api/fetch/products/123/270/transaction-history-summary");
  EXPECT_EQ(nm::competitor_quote_request("https://a", nm::competitor_quote_request_new(5, "US 9", 1, false).value()),
            "https://a/api/fetch/products/5/US%209/transaction-history-summary");
}

TEST(CompetitorQuote, LowestPriceLeavesTheOwnUnitOut) {
  const std::string reply = asks_reply(
      R"({"is_immediate_delivery_item":false,"price":100000,"quantity":3},
         {"is_immediate_delivery_item":false,"price":99000,"quantity":1})");
  auto quote = nm::competitor_quote_parse(reply, request(99'000, false)).value();
  EXPECT_EQ(quote.lowest_price, 100'000u);
  EXPECT_EQ(quote.quantity, 3u);
  auto other_lane = nm::competitor_quote_parse(reply, request(99'000, true)).value();
  EXPECT_EQ(other_lane.lowest_price, std::nullopt);
  EXPECT_EQ(other_lane.quantity, 0u);
  auto plain = nm::competitor_quote_parse(reply, nm::competitor_quote_request_plain(123, "270").value()).value();
  EXPECT_EQ(plain.lowest_price, 99'000u);
  EXPECT_EQ(plain.quantity, 4u);
}

TEST(CompetitorQuote, Refusals) {
  for (const char* item : {R"({"is_immediate_delivery_item":true,"price":0,"quantity":1})",
                           R"({"is_immediate_delivery_item":true,"price":1.0,"quantity":1})",
                           R"({"price":100,"quantity":1})"})
    EXPECT_EQ(nm::competitor_quote_parse(asks_reply(item), request(1, false)).error(), QuoteReadFailure::kQuoteInvalid)
        << item;
  std::string many;
  for (int i = 0; i < 10'001; ++i) many += std::string(i ? "," : "") + R"({"is_immediate_delivery_item":false,"price":1,"quantity":1})";
  EXPECT_EQ(nm::competitor_quote_parse(asks_reply(many), request(1, false)).error(), QuoteReadFailure::kQuoteTooLarge);
  std::string heavy;
  for (int i = 0; i < 1'001; ++i)
    heavy += std::string(i ? "," : "") + R"({"is_immediate_delivery_item":false,"price":5,"quantity":1000000})";
  EXPECT_EQ(nm::competitor_quote_parse(asks_reply(heavy), request(1, false)).error(), QuoteReadFailure::kQuoteTooLarge);
  EXPECT_EQ(nm::competitor_quote_parse(R"({"meta":{}})", request(1, false)).error(), QuoteReadFailure::kQuoteInvalid);
}

TEST(CompetitorQuote, SizeQuote) {
  const std::string items = R"({"is_immediate_delivery_item":true,"price":120000,"quantity":1},
                               {"is_immediate_delivery_item":false,"price":125000,"quantity":2})";
  auto no_sales = nm::competitor_quote_items(asks_reply(items), request(1, false)).value();
  EXPECT_EQ(no_sales.lowest_ask, 120'000u);
  EXPECT_EQ(no_sales.recent_trade_price, std::nullopt);
  EXPECT_EQ(nm::competitor_quote_items(asks_reply(items, R"({"price":150000},{"price":1})"), request(1, false))
                ->recent_trade_price,
            150'000u);
  EXPECT_EQ(nm::competitor_quote_items(asks_reply(items, R"({"price":0})"), request(1, false))->recent_trade_price,
            std::nullopt);
}
