// The decoders of the account, inventory item and buy-bid reads, as tables of
// reply bodies.
#include "market_read/read_reply_decode.hpp"

#include <gtest/gtest.h>

#include "market_read/bracketed_read.hpp"

#include <nlohmann/json.hpp>

namespace nivra::app {
namespace {

using nlohmann::json;
using K = ChromeFailureKind;
using Bid = HighestBuyBid;

std::string korean(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "가";
  return out;
}

TEST(JsonIdValue, PositiveIntegersAndCanonicalDigitTextsOnly) {
  const struct {
    json value;
    std::optional<std::uint64_t> want;
  } kCases[] = {
      {123, 123},
      {"123", 123},
      {"18446744073709551615", UINT64_MAX},
      {json(UINT64_MAX), UINT64_MAX},
      {0, std::nullopt},
      {"0", std::nullopt},
      {"0123", std::nullopt},
      {"123456789012345678901", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {-5, std::nullopt},
      {5.0, std::nullopt},
      {12.5, std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({5}), std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(json_id_value(c.value), c.want) << c.value.dump();
}

TEST(StorageRequestTextClean, NonZeroIdAndAShortControlFreeDescription) {
  const struct {
    std::uint64_t id;
    std::string description;
    bool clean;
  } kCases[] = {
      {7, "", true},
      {7, korean(200), true},
      {7, "  문 앞  ", true},  // not trimmed, not tested for end blanks
      {7, korean(201), false},
      {7, "a\nb", false},
      {7, "a\x7f", false},
      {7, "a\u0085", false},
      {0, "문 앞", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(storage_request_text_clean({c.id, 0, c.description, true}), c.clean) << c.id << " " << c.description;
}

TEST(ShippingAddressDecode, TheAddressIdOrUndecodable) {
  EXPECT_EQ(shipping_address_decode(R"({"user":{"id":1},"shipping_address":{"id":"3101"}})"), 3101u);
  for (const char* body : {R"({"user":{"id":1}})", R"({"shipping_address":{"id":0}})",
                           R"({"shipping_address":{"id":"0123"}})", R"({"shipping_address":3101})",
                           R"({"shipping_address":{"id":1},"shipping_address":{"id":2}})", "[]", "<html>"}) {
    auto r = shipping_address_decode(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), (ReadDecodeRefusal{K::kInvalidResponse, true})) << body;
  }
}

TEST(DefaultShippingDecode, TheCallersUserDecidesFirstThenTheMemoRules) {
  const auto body = [](json memo, json address = json{{"id", 3101}}) {
    json reply{{"user", {{"id", 7}}}};
    if (!address.is_null()) reply["shipping_address"] = address;
    if (!memo.is_null()) reply["default_shipping_memo"] = memo;
    return reply.dump();
  };
  const json full{{"id", 77}, {"shipping_memo_type", 2}, {"description", "문 앞"}, {"is_default", false}};
  const StockMemo kept{77, 2, "문 앞", false};
  const auto with = [&](const char* name, json value) {
    json memo = full;
    memo[name] = std::move(value);
    return memo;
  };
  const auto without = [&](const char* name) {
    json memo = full;
    memo.erase(name);
    return memo;
  };
  const struct {
    const char* what;
    std::string body;
    std::optional<StockMemo> memo;
  } kCases[] = {
      {"every member", body(full), kept},
      {"null description", body(with("description", nullptr)), StockMemo{77, 2, "요청사항 없음", false}},
      {"no description", body(without("description")), StockMemo{77, 2, "요청사항 없음", false}},
      {"empty description", body(with("description", "")), StockMemo{77, 2, "", false}},
      {"no is_default", body(without("is_default")), StockMemo{77, 2, "문 앞", true}},
      {"null type", body(with("shipping_memo_type", nullptr)), StockMemo{77, 0, "문 앞", false}},
      {"negative type", body(with("shipping_memo_type", -3)), StockMemo{77, -3, "문 앞", false}},
      {"id as text", body(with("id", "77")), kept},
      {"201 characters", body(with("description", korean(201))), std::nullopt},
      {"control character", body(with("description", "a\tb")), std::nullopt},
      {"id 0", body(with("id", 0)), std::nullopt},
      {"id 0123", body(with("id", "0123")), std::nullopt},
      {"no id", body(without("id")), std::nullopt},
      {"type as text", body(with("shipping_memo_type", "2")), std::nullopt},
      {"type beyond i64", body(with("shipping_memo_type", UINT64_MAX)), std::nullopt},
      {"type a float", body(with("shipping_memo_type", 2.5)), std::nullopt},
      {"description a number", body(with("description", 5)), std::nullopt},
      {"is_default a text", body(with("is_default", "yes")), std::nullopt},
      {"memo not an object", body(json::array()), std::nullopt},
      {"no memo", body(nullptr), std::nullopt},
  };
  for (const auto& c : kCases) {
    auto r = default_shipping_decode(c.body, 7);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->memo, c.memo) << c.what;
    EXPECT_EQ(r->shipping_address_id, 3101u) << c.what;
  }

  // The address id is optional on its own.
  for (const json& address : {json(nullptr), json{{"id", "0"}}, json{{"id", -1}}, json("x")}) {
    auto r = default_shipping_decode(body(full, address), 7);
    ASSERT_TRUE(r) << address.dump();
    EXPECT_EQ(*r, (AccountDefaults{std::nullopt, kept})) << address.dump();
  }

  // The user: the caller's must be there and be the reply's; a mismatch is not
  // logged. Only then the strict reader.
  const ReadDecodeRefusal changed{K::kIdentityChanged, false};
  const ReadDecodeRefusal undecodable{K::kInvalidResponse, true};
  const struct {
    const char* what;
    std::string body;
    std::optional<std::uint64_t> user;
    std::optional<ReadDecodeRefusal> refusal;
  } kUsers[] = {
      {"not JSON", "<html>", 7, undecodable},
      {"no caller user", body(full), std::nullopt, changed},
      {"another user", body(full), 8, changed},
      {"no user id", R"({"shipping_address":{"id":1}})", 7, changed},
      {"the user object wins", R"({"user":{"id":7},"id":9})", 7, std::nullopt},
      {"top-level id", R"({"user":"x","id":7})", 7, std::nullopt},
      {"user id as text", R"({"user":{"id":"7"}})", 7, std::nullopt},
      {"not strict", R"({"user":{"id":7},"a":1,"a":2})", 7, undecodable},
  };
  for (const auto& c : kUsers) {
    auto r = default_shipping_decode(c.body, c.user);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.refusal) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(InventoryItemDecode, IdStatusWordAndAShapeWithoutValues) {
  auto item = inventory_item_decode(
      R"({"id":9001,"oid":"SR-240301-0001","status":"shipment_required","price":350000,"product":{"id":801}})");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, 9001u);
  EXPECT_EQ(item->status, "shipment_required");
  EXPECT_EQ(item->shape, R"({"id":"number","oid":"string","price":"number","product":{"id":"number"},"status":"string"})");

  const struct {
    json status;
    std::optional<std::string> want;
  } kStatuses[] = {
      {"in_storage", "in_storage"}, {"a", "a"},           {"a1_b", "a1_b"},         {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), {}},   {"Expired", {}},      {"9abc", {}},             {"_abc", {}},
      {"a-b", {}},                  {"", {}},             {7, {}},                  {nullptr, {}},
  };
  for (const auto& c : kStatuses) {
    auto r = inventory_item_decode(json{{"id", "12"}, {"status", c.status}}.dump());
    ASSERT_TRUE(r) << c.status.dump();
    EXPECT_EQ(r->status, c.want) << c.status.dump();
    EXPECT_EQ(r->id, 12u);
  }

  auto bare = inventory_item_decode("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (InventoryItemReply{std::nullopt, std::nullopt, "{}"}));
  for (const char* body : {"[1]", "<html>", R"({"id":1,"id":2})"}) {
    auto r = inventory_item_decode(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), (ReadDecodeRefusal{K::kInvalidResponse, true})) << body;
  }

  // A wide reply: the shape is cut at 8,000 characters.
  json wide = json::object();
  for (int i = 0; i < 2'000; ++i) wide["field_" + std::to_string(i % 100) + "x" + std::to_string(i / 100)] = i;
  auto cut = inventory_item_decode(wide.dump());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->shape.size(), 8'000u);
}

TEST(ReadReplyNumber, TheLargestIntegralBidOrNoBidsOrUnreadable) {
  const auto bids = [](json items) {
    return json{{"meta", {{"transaction_history", {{"bids", {{"items", std::move(items)}}}}}}}}.dump();
  };
  const auto prices = [](std::initializer_list<json> list) {
    json items = json::array();
    for (const json& p : list) items.push_back(json{{"price", p}});
    return items;
  };
  json many = json::array();
  for (int i = 0; i < 10'000; ++i) many.push_back(json{{"price", 1 + i}});
  json too_many = many;
  too_many.push_back(json{{"price", 5}});
  const Bid unreadable{};
  const struct {
    const char* what;
    std::string body;
    Bid want;
  } kCases[] = {
      {"empty", bids(json::array()), {Bid::Kind::kNoBids, 0}},
      {"largest", bids(prices({118000, 121000.0, 119000})), {Bid::Kind::kPrice, 121000}},
      {"bounds", bids(prices({1, 100'000'000})), {Bid::Kind::kPrice, 100'000'000}},
      {"10,000 items", bids(many), {Bid::Kind::kPrice, 10'000}},
      {"10,001 items", bids(too_many), unreadable},
      {"price 0", bids(prices({5000, 0})), unreadable},
      {"price 100,000,001", bids(prices({100'000'001})), unreadable},
      {"price 1.5", bids(prices({5000, 1.5})), unreadable},
      {"float 1e16", bids(prices({1e16})), unreadable},
      {"negative", bids(prices({-5})), unreadable},
      {"price as text", bids(prices({"5000"})), unreadable},
      {"no price", bids(json::array({json::object()})), unreadable},
      {"item not an object", bids(json::array({5000})), unreadable},
      {"items not a list", bids(json::object()), unreadable},
      {"no bids", json{{"meta", {{"transaction_history", json::object()}}}}.dump(), unreadable},
      {"not strict", R"({"meta":{},"meta":{}})", unreadable},
      {"not JSON", "<html>", unreadable},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_reply_number(c.body), c.want) << c.what;
}

}  // namespace
}  // namespace nivra::app
