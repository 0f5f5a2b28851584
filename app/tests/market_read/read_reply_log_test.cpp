#include "market_read/read_reply_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace na = nivra::app;
namespace nb = nivra::base;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct LogDir {
  fs::path dir;
  nb::FakeWallClock clock{nb::WallReading{1'750'000'000, 0}};
  na::ReadReplyLog log{clock};
  LogDir() {
    char tmpl[] = "/tmp/nivra-reply-log-XXXXXX";
    dir = ::mkdtemp(tmpl);
    log.set_location(dir / "market.sqlite3");
  }
  ~LogDir() { fs::remove_all(dir); }
  fs::path file() const { return dir / "kream-read-replies-v1.json"; }
  std::string text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json records() const { return json::parse(text())["records"]; }
};

// A "my_asks_list" reply of `rows` rows; every value in it is a fixture value the
// log must never hold.
std::string asks_reply(int rows, bool extra_member = false) {
  json items = json::array();
  for (int i = 0; i < rows; ++i) {
    json row{{"id", 98765 + i}, {"order_id", "ask-" + std::to_string(98765 + i)}, {"price", 123456},
             {"product_name", "Secret Sneaker"}, {"status", "bidding"}};
    if (extra_member) row["size_label"] = "270";
    items.push_back(row);
  }
  return json{{"items", items}, {"owner_email", "seller@example.com"}}.dump();
}

constexpr std::string_view kAsksPath = "/api/o/asks/?tab=bidding&status=all";

TEST(ReadReplyLog, PathsToKindsAndActions) {
  struct Case {
    const char* path;
    const char* kind;
    std::optional<std::string_view> action;
  };
  const Case cases[] = {
      {"/api/users/me?request_key=x", "me", "users_me"},
      {"/api/m/asks/123", "detail", "ask_detail"},
      {"/api/m/asks/12a", "other", std::nullopt},
      {"/api/m/asks/", "other", std::nullopt},
      {"/api/o/asks/123", "list", std::nullopt},
      {"/api/o/asks/?tab=bidding&status=all", "list", "my_asks_list"},
      {"/api/o/asks/?status=all", "list", std::nullopt},
      {"/api/o/asks/?tab=biddings", "list", std::nullopt},
      {"/api/seller/inventory/items/in_stock?status=sold&status=all", "list", "inventory_in_stock_list"},
      {"/api/seller/inventory/items/in_stock?status=sold", "list", "inventory_sold_list"},
      {"/api/seller/inventory/items/in_stock", "list", std::nullopt},
      {"/api/p/products/5/transaction-history-summary", "quote", "transaction_history_summary"},
      {"/x", "other", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(na::read_kind_class(c.path), c.kind) << c.path;
    EXPECT_EQ(na::read_reply_shape_action(c.path), c.action) << c.path;
  }
}

TEST(ReadReplyLog, WithoutALocationNothingIsWritten) {
  LogDir d;
  na::ReadReplyLog unset(d.clock);
  unset.log_shape(kAsksPath, asks_reply(2));
  unset.log_failure("/api/users/me", "unparsable", 200, "x");
  EXPECT_FALSE(fs::exists(d.file()));
}

TEST(ReadReplyLog, ARepeatedShapeIsWrittenOnceAndHoldsNoValue) {
  LogDir d;
  d.log.log_shape(kAsksPath, asks_reply(2));
  const std::string first = d.text();
  d.log.log_shape(kAsksPath, asks_reply(3));  // same shape: "len" is "n" either way
  EXPECT_EQ(d.text(), first);
  na::ReadReplyLog restarted(d.clock);  // a new process finds the shape in the file
  restarted.set_location(d.dir / "market.sqlite3");
  restarted.log_shape(kAsksPath, asks_reply(4));
  EXPECT_EQ(d.text(), first);
  d.log.log_shape(kAsksPath, asks_reply(2, true));  // a new member: a new record in front
  d.log.log_shape(kAsksPath, asks_reply(1));        // one row: "len" becomes "1"
  const json records = d.records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0]["item"]["first"], "object");
  EXPECT_EQ(records[0]["action"], "my_asks_list");
  EXPECT_EQ(records[0]["at"], 1'750'000'000);
  EXPECT_EQ(records[0]["fp"].get<std::string>().size(), 16u);
  const std::string text = d.text();
  // Names and status words are kept on purpose; identifiers, prices, names and
  // addresses never are.
  for (const char* value : {"98765", "98766", "123456", "Secret", "Sneaker", "seller@example.com",
                            "270", "ask-"})
    EXPECT_EQ(text.find(value), std::string::npos) << value;
  EXPECT_EQ(text, json::parse(text).dump());  // compact, members in byte order
  EXPECT_TRUE(text.starts_with("{\"records\":[{\"action\""));
}

TEST(ReadReplyLog, EvictionKeepsFourPerShapeTwoPerFailureAndTwentyInAll) {
  LogDir d;
  for (int i = 0; i < 5; ++i) {
    json reply{{"items", json::array({json{{"f" + std::string(i + 1, 'a'), 1}}})}};
    d.log.log_shape(kAsksPath, reply.dump());
  }
  for (int status : {404, 405, 406}) d.log.log_failure("/api/m/asks/1", "other_4xx", static_cast<std::uint16_t>(status), std::nullopt);
  json records = d.records();
  int asks = 0, failures = 0;
  for (const auto& r : records) (r["action"] == "my_asks_list" ? asks : failures)++;
  EXPECT_EQ(asks, 4);
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(records[0]["status"], 406);
  std::set<std::string> first_keys;
  for (const auto& r : records)
    if (r["action"] == "my_asks_list") first_keys.insert(r["keys"][0]["first"][0]["k"].get<std::string>());
  EXPECT_EQ(first_keys, (std::set<std::string>{"faa", "faaa", "faaaa", "faaaaa"}));  // the oldest is gone

  LogDir many;
  const char* actions[] = {"users_me", "ask_detail", "my_asks_list", "inventory_in_stock_list",
                           "inventory_sold_list", "transaction_history_summary"};
  for (const char* action : actions)
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(many.log.append(json{{"action", action}, {"k" + std::string(i + 1, 'x'), 1}}, 7));
  records = many.records();
  ASSERT_EQ(records.size(), 20u);
  EXPECT_EQ(records[19]["action"], "ask_detail");  // the four users_me records fell off the end
  EXPECT_LE(many.text().size(), na::kReplyLogFileMost);
}

TEST(ReadReplyLog, FailureBodiesAndOversizedFiles) {
  LogDir d;
  d.log.log_failure("/api/seller/inventory/items/in_stock?status=all", "2xx_unexpected", 204, std::string_view(""));
  d.log.log_failure("/api/m/asks/5", "other_4xx", 404, std::string_view("<html>"));
  d.log.log_failure("/api/users/me", "unparsable", 200, std::string(1'048'577, ' '));
  d.log.log_failure("/api/o/asks/1", "other_4xx", 400, std::string_view(R"({"items":[]})"));
  const json records = d.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3]["body"], "empty");
  EXPECT_EQ(records[2]["body"], "not_json");
  EXPECT_EQ(records[1]["body"], "too_large");
  EXPECT_EQ(records[0]["body"], "json");
  EXPECT_EQ(records[0]["top"], "object");
  EXPECT_EQ(records[0]["item"], (json{{"first", "none"}}));
  EXPECT_EQ(records[0]["request"], "list");

  LogDir big;
  { std::ofstream(big.file()) << std::string(131'073, ' '); }
  big.log.log_failure("/api/users/me", "unparsable", 200, std::nullopt);
  EXPECT_EQ(big.records().size(), 1u);

  LogDir huge;  // one record over the file limit: an error, the file untouched
  json record{{"action", "users_me"}, {"pad", std::string(70'000, 'a')}};
  auto outcome = huge.log.append(record, 1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "one record is larger than the file limit");
  EXPECT_FALSE(fs::exists(huge.file()));
}

}  // namespace
