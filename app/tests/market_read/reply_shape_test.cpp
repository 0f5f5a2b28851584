#include "market_read/reply_shape.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace na = nivra::app;
using json = nlohmann::json;

namespace {

TEST(ReplyShape, KeySanitiserKeepsOnlyPlainFieldNames) {
  for (const char* kept : {"order_id", "item2", "a1b2", "x"}) EXPECT_EQ(na::reply_log_key_sanitize(kept), kept);
  for (const char* masked : {"7", "12345", "2024-01-01", "ask_id_100", "a1b2c3", "a b", "한글", "", "abcdefghijabcdefghijabcdefghijabc"})
    EXPECT_EQ(na::reply_log_key_sanitize(masked), "?") << masked;
  EXPECT_EQ(na::reply_log_status_sanitize("PENDING_PAYMENT"), "PENDING_PAYMENT");
  EXPECT_EQ(na::reply_log_status_sanitize("12"), "12");
  EXPECT_EQ(na::reply_log_status_sanitize("2024-01-01"), "?");
  EXPECT_EQ(na::reply_log_status_sanitize(std::string(40, 'a')), "?");
}

TEST(ReplyShape, TreeCapsKeysAndSharesTheNestedBudget) {
  json wide = json::object();
  for (int i = 0; i < 45; ++i) wide["k" + std::string(1, static_cast<char>('a' + i % 26)) + std::string(i / 26 + 1, 'z')] = i;
  json record = json::object();
  EXPECT_EQ(na::reply_shape_tree(record, wide), (json{{"kind", "absent"}}));
  EXPECT_EQ(record["keys"].size(), 40u);
  EXPECT_EQ(record["keys_total"], 45);
  EXPECT_EQ(record["top"], "object");

  json forty = json::object();
  for (int i = 0; i < 40; ++i) forty["m" + std::string(1, static_cast<char>('a' + i % 26)) + std::string(i / 26 + 1, 'q')] = 1;
  json six = json::object();
  for (char c = 'a'; c <= 'f'; ++c) six[std::string(1, c)] = forty;
  six["isValid"] = true;
  json nested = json::object();
  EXPECT_EQ(na::reply_shape_tree(nested, six), (json{{"kind", "bool"}, {"value", true}}));
  std::vector<std::size_t> subs;
  for (const auto& entry : nested["keys"])
    if (entry.contains("sub")) {
      subs.push_back(entry["sub"].size());
      EXPECT_EQ(entry["sub_total"], 40);
    }
  EXPECT_EQ(subs, (std::vector<std::size_t>{40, 40, 40, 40, 40, 0}));

  json array_record = json::object();
  na::reply_shape_tree(array_record, json::parse(R"([{"b":1,"a":[]},2])"));
  EXPECT_EQ(array_record, json::parse(R"({"body":"json","top":"array","len":2,"first_total":2,
      "first":[{"k":"a","t":"array"},{"k":"b","t":"number"}]})"));
}

TEST(ReplyShape, RowsSummaryCountsLabelsWithoutCopyingValues) {
  const json reply = json::parse(R"({"items":[
      {"id":123,"order_id":"ask-123"},
      {"id":"123","order_no":"ask-123"},
      {"id":123.0,"order_id":"ask-123"},
      {"order_id":"ask-"},
      {"id":5,"order_id":"ask-12x","order_no":"ask-5","status":"sold","status_display_item":{"text":"판매 완료"}},
      "text row"]})");
  const json rows = na::read_reply_rows_shape(reply, true);
  EXPECT_EQ(rows["rows_total"], 5);
  EXPECT_EQ(rows["with_ask_label"], 4);
  EXPECT_EQ(rows["id_equals_label"], 3);
  EXPECT_EQ(rows["all_ids_equal_label"], false);
  EXPECT_EQ(rows["id_kinds"], json::parse(R"(["number","string"])"));
  EXPECT_EQ(rows["display_sold_word"], 1);
  EXPECT_EQ(rows["status_sold"], 1);
  EXPECT_EQ(na::read_reply_rows_shape(json::parse(R"({"items":["a","b"]})"), false)["rows_total"], 0);
  EXPECT_EQ(na::read_reply_rows_shape(json::object(), false), (json{{"rows", "none"}}));
  EXPECT_EQ(na::read_reply_items_shape(json::object()), (json{{"first", "none"}}));
  EXPECT_FALSE(na::kream_bid_status_text("판매완료 "));
  EXPECT_FALSE(na::kream_bid_status_text("SOLD"));
  EXPECT_TRUE(na::kream_bid_status_live("입찰 중"));
}

TEST(ReplyShape, StateFieldsKeepStatusWordsOnly) {
  const json reply = json::parse(R"({"status":"PENDING_PAYMENT","state":"2024-01-01",
      "order":{"status":"shipped","price":1000},"status_code":7})");
  EXPECT_EQ(na::read_reply_field_walk(reply), json::parse(R"([{"p":"order.status","v":"shipped"},
      {"p":"state","v":"?"},{"p":"status","v":"PENDING_PAYMENT"}])"));
  json many = json::object();
  for (int i = 0; i < 25; ++i) many["o" + std::string(1, static_cast<char>('a' + i))] = json{{"status", "x"}};
  EXPECT_EQ(na::read_reply_field_walk(many).size(), 20u);
}

TEST(ReplyShape, CompactSummaryTable) {
  struct Case {
    const char* reply;
    std::size_t budget;
    const char* expected;
  };
  const Case cases[] = {
      {"[]", 400, R"(["empty"])"},
      {R"({"a b":1,"c":[1,2]})", 400, R"({"<key>":"number","c":["number"]})"},
      {R"({"a":1})", 1, R"({"a":"..."})"},
      {"[[[[[[[[[1]]]]]]]]]", 400, R"([[[[[[[["array"]]]]]]]])"},
  };
  for (const auto& c : cases) {
    std::size_t budget = c.budget;
    EXPECT_EQ(na::json_shape_summary(json::parse(c.reply), 0, budget), json::parse(c.expected)) << c.reply;
  }
}

TEST(ReplyShape, RecordsPerAction) {
  EXPECT_FALSE(na::read_reply_record_build("users_me", json::array()));
  const json history = json::parse(R"({"meta":null,"transaction_history":{"asks":{"items":[{"price":1}]},"bids":3}})");
  EXPECT_EQ(*na::read_reply_record_build("transaction_history_summary", history), json::parse(R"({
      "action":"transaction_history_summary","body":"json","meta":"null","transaction_history":"object",
      "th_keys":[{"k":"asks","t":"object"},{"k":"bids","t":"number"}],"th_keys_total":2,
      "asks":{"t":"object","keys":[{"k":"items","t":"array"}],"keys_total":1,"items":"array","len":1,
              "first":[{"k":"price","t":"number"}],"first_total":1},
      "bids":{"t":"number"}})"));
  const auto sold = *na::read_reply_record_build("inventory_sold_list", json::parse(R"({"items":[]})"));
  EXPECT_TRUE(sold["rows"].contains("status_sold"));
  EXPECT_EQ(sold["item"], (json{{"first", "none"}}));
}

}  // namespace
