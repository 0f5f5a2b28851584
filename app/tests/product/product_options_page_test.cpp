// The options reader on small payloads: size order, option entries with index
// references, the fall-back order, and the inventory page's ids.
#include "product/product_options_page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nivra::app {
namespace {

using nlohmann::json;

std::string sized(const std::string& label) {
  return json{{"key", label}, {"name", label}, {"name_display", label}}.dump();
}

std::vector<std::string> labels(const std::vector<SizeOption>& sizes) {
  std::vector<std::string> out;
  for (const auto& s : sizes) out.push_back(s.size);
  return out;
}

TEST(ProductOptionsPage, StringOrderWithIdsFromObjects) {
  // Element 4 is the product id, 5 and 6 the labels the objects point at.
  const json payload = json::array({
      sized("250"), sized("260"), sized("270"), sized("260"),
      101, " 260 ", "270",
      {{"id", 5260}, {"key", 5}, {"name", 5}, {"name_display", 5}, {"product_id", 4}, {"display_order", 1}},
      {{"product_option", {{"id", 5270}, {"key", 6}, {"name", "n270"}, {"name_display", ""}, {"product_id", nullptr}}}},
      {{"id", 9250}, {"key", "250"}, {"name", "250"}, {"name_display", "250"}, {"product_id", 202}},  // another product
      {{"id", 9999}, {"key", "999"}, {"name", "999"}},  // no name_display: not an option
  });
  auto sizes = kream_product_options_parse(payload, 101);
  ASSERT_EQ(labels(sizes), (std::vector<std::string>{"250", "260", "270"}));
  EXPECT_EQ(sizes[0], (SizeOption{"250", std::nullopt, "101", "250", "250", "250", 0, 0}));
  // display_order 1 points at element 1, a string: order key 0.
  EXPECT_EQ(sizes[1], (SizeOption{"260", 5260, "101", "260", "260", "260", 1, 0}));
  EXPECT_EQ(sizes[2], (SizeOption{"270", 5270, "101", "270", "n270", "", 2, 0}));
}

TEST(ProductOptionsPage, WithoutStringsObjectsSortByOrderThenLabel) {
  const json payload = json::array({
      {{"id", 103}, {"key", "c"}, {"name", "c"}, {"name_display", "c"}, {"display_order", 30}},
      {{"id", 104}, {"key", "b"}, {"name", "b"}, {"name_display", "b"}, {"display_order", 20}},
      {{"id", 105}, {"key", "a"}, {"name", "a"}, {"name_display", "a"}, {"display_order", 20}},
      {{"id", 106}, {"key", "z"}, {"name", "z"}, {"name_display", "z"}, {"display_order", -1}},
      {{"id", 107}, {"key", "b"}, {"name", "b2"}, {"name_display", "b"}, {"display_order", 10}},  // label taken
      {{"id", 0}, {"key", ""}, {"name", ""}, {"name_display", ""}},                                // no label
  });
  auto sizes = kream_product_options_parse(payload, 1);
  EXPECT_EQ(labels(sizes), (std::vector<std::string>{"z", "a", "b", "c"}));
  EXPECT_EQ(sizes[2].option_id, 104u);
  EXPECT_EQ(sizes[3].display_order, 3u);
  EXPECT_TRUE(kream_product_options_parse(json::array({1, "x", sized("")}), 1).empty());
}

TEST(ProductOptionsPage, InventoryFillsOnlyMissingIdsOfThisProduct) {
  const json inventory = json::array({
      101,
      {{"product_option", {{"id", 5250}, {"key", "250"}, {"name", "250"}, {"name_display", "250"}, {"product_id", 0}}}},
      {{"product_option", {{"id", 7270}, {"key", "270"}, {"name", "270"}, {"name_display", "270"}, {"product_id", 0}}}},
      {{"id", 8260}, {"key", "260"}, {"name", "260"}, {"name_display", "260"}, {"product_id", 0}},
      {{"id", 6270}, {"key", "270"}, {"name", "270"}, {"name_display", "270"}, {"product_id", 55}},
  });
  auto ids = inventory_option_ids(inventory, 101);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::uint64_t>{5250, 7270, 8260}));
  EXPECT_FALSE(inventory_option_ids(json::array({1, "250"}), 101));
  EXPECT_EQ(inventory_option_ids(json::array({{{"key", 1}, {"name", 1}, {"name_display", 1}}}), 101),
            std::vector<std::uint64_t>{});

  std::vector<SizeOption> sizes{{"250", std::nullopt, "101", "250", "250", "250", 0, 0},
                                {"260", 5260, "101", "260", "260", "260", 1, 0},
                                {"280", std::nullopt, "101", "280", "280", "280", 2, 0}};
  options_merge_inventory(sizes, kream_product_options_parse(inventory, 101), *ids);
  EXPECT_EQ(sizes[0].option_id, 5250u);
  EXPECT_EQ(sizes[1].option_id, 5260u);  // already known: kept
  EXPECT_EQ(sizes[2].option_id, std::nullopt);
}

}  // namespace
}  // namespace nivra::app
