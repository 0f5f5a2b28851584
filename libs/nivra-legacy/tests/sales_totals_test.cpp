#include "nivra-legacy/sales_totals.hpp"

#include <gtest/gtest.h>

namespace nivra::legacy {
namespace {

TEST(SalesMoneyTotal, AddsIntoCanonicalTextAndRefusesBadTotals) {
  SalesMoneyTotal total{"100000", 1, 0};
  ASSERT_TRUE(sales_money_total_add(total, 25000));
  EXPECT_EQ(total, (SalesMoneyTotal{"125000", 2, 0}));
  ASSERT_TRUE(sales_money_total_add(total, std::nullopt));
  EXPECT_EQ(total, (SalesMoneyTotal{"125000", 2, 1}));

  struct Case {
    std::string known;
    std::int64_t amount;
    std::string code;
  };
  const Case refused[] = {
      {"9223372036854775807", 1, "LIMIT_EXCEEDED"}, {"-9223372036854775808", -1, "LIMIT_EXCEEDED"},
      {"", 1, "INVALID_DATA"},  {"-", 1, "INVALID_DATA"},   {"+", 1, "INVALID_DATA"},
      {"12a", 1, "INVALID_DATA"}, {" 12", 1, "INVALID_DATA"}, {std::string(20, '9'), 1, "INVALID_DATA"},
      {"+-1", 1, "INVALID_DATA"},
  };
  for (const auto& c : refused) {
    SalesMoneyTotal t{c.known, 3, 4};
    const SalesMoneyTotal before = t;
    auto added = sales_money_total_add(t, c.amount);
    ASSERT_FALSE(added) << c.known;
    EXPECT_EQ(added.error().code, c.code) << c.known;
    EXPECT_EQ(t, before);
    EXPECT_TRUE(sales_money_total_add(t, std::nullopt)) << c.known;  // a missing amount never reads `known`
  }
  SalesMoneyTotal padded{"+007", 0, 0};
  ASSERT_TRUE(sales_money_total_add(padded, 0));
  EXPECT_EQ(padded.known, "7");
  EXPECT_EQ(*ledger_encode_plain(padded), R"({"known":"7","knownCount":1,"unknown":0})");
}

TEST(SalesMoneyTotal, HandlingStagesAreExact) {
  EXPECT_TRUE(observation_in_handling_stage("shipping_completed"));
  EXPECT_TRUE(observation_in_handling_stage("received"));
  for (std::string_view other : {"inspection", "shipping", "", "Received", "settled"})
    EXPECT_FALSE(observation_in_handling_stage(other)) << other;
}

}  // namespace
}  // namespace nivra::legacy
