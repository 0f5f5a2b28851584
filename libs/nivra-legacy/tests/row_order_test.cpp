#include "nivra-legacy/row_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nivra::legacy {
namespace {

struct Row {
  std::string key;
  std::string kind;
  std::optional<std::string> expected_settlement_date;
};

TEST(SalesOverviewOrder, SellingFirstThenDateKindAndKey) {
  std::vector<Row> rows = {
      {"a9", "inventory", "2024-01-01"}, {"a10", "inventory", "2024-01-01"}, {"s2", "selling", "2024-03-01"},
      {"s1", "selling", std::nullopt},   {"x", "Selling", std::nullopt},     {"a8", "inventory", std::nullopt},
  };
  std::stable_sort(rows.begin(), rows.end(), sales_overview_row_less<Row>);
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"s1", "s2", "x", "a8", "a10", "a9"}));
}

MarketState state(std::string kind, std::string id, std::optional<std::string> event = std::nullopt) {
  MarketState s;
  s.kind = std::move(kind);
  s.external_id = std::move(id);
  s.event_type = std::move(event);
  return s;
}

TEST(MarketStateClasses, ClassifyAndLookUp) {
  MarketStateSelection selection;
  selection.unit_map[{"selling", "S1"}] = "u-mapped";
  selection.pairs = {{"selling", "P"}};
  selection.excluded = [](std::string_view, std::string_view id) { return id == "X"; };
  selection.selling_ids = {"S1", "P", "X"};
  selection.inventory_ids = {"I1", "I2", "I3"};
  const std::vector<MarketState> states = {
      state("selling", "S1"),           state("selling", "P"),     state("selling", "X"),
      state("inventory", "I1", "received"), state("inventory", "I2", "in_stock"), state("inventory", "I3"),
      state("Selling", "S1"),
  };
  auto classified = market_state_classify(states, selection);
  std::vector<MarketStateClass> classes;
  for (const auto& c : classified) classes.push_back(c.cls);
  using C = MarketStateClass;
  EXPECT_EQ(classes, (std::vector<C>{C::kSelected, C::kPaired, C::kOther, C::kSelected, C::kOther, C::kOther, C::kOther}));
  EXPECT_EQ(classified[0].state.unit_id, "u-mapped");

  auto found = initial_registration_states({{"inventory", "I1"}, {"selling", "S1"}}, classified);
  ASSERT_TRUE(found);
  EXPECT_TRUE((*found)[0].inventory);
  EXPECT_FALSE((*found)[1].inventory);
  for (const std::vector<TradeKey>& trades : {std::vector<TradeKey>{{"selling", "S1"}, {"selling", "P"}},
                                              std::vector<TradeKey>{{"selling", "missing"}}})
    EXPECT_EQ(initial_registration_states(trades, classified).error().code, "RECONCILIATION_FAILED");
}

}  // namespace
}  // namespace nivra::legacy
