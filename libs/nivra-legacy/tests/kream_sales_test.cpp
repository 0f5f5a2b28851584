#include "nivra-legacy/kream_sales.hpp"

#include <gtest/gtest.h>

#include "held_fixture.hpp"
#include "nivra-legacy/observation_check.hpp"

namespace nivra::legacy {
namespace {

using testing::ask_ref;
using testing::observed;
using testing::test_scope;

LedgerObservation trade(const std::string& kind, const std::string& id, const std::string& status,
                        std::vector<LedgerReference> refs, const std::string& product = "456") {
  LedgerObservation row = observed(kind, id, status, 100);
  row.references = std::move(refs);
  row.product_id = product;
  return row;
}

TEST(KreamSales, SoldAsksAndSalesFollowTheRowRules) {
  testing::HeldRuns runs;
  auto undated = trade("selling", "126", "sale", {ask_ref("ask", "126")});
  undated.sale_date.reset();
  undated.list_trade_date.reset();
  runs.run(
      {
          trade("selling", "123", "settled", {ask_ref("ask", "123")}),
          trade("selling", "124", "settled", {ask_ref("ask", "124")}, "0456"),        // product id not canonical
          trade("selling", "A-XY789", "sale", {ask_ref("order", "789")}),            // named, but no ask
          trade("selling", "A-XY790", "sale", {ask_ref("order", "790"), ask_ref("ask", "790")}),
          trade("selling", "S-7", "canceled", {ask_ref("order", "S-7")}),            // fell through
          trade("selling", "S-8", "sale", {}),                                      // names no one
          trade("selling", "S-9", "bid", {ask_ref("ask", "S-9")}),                   // neither sold nor fallen
          trade("inventory", "I-1", "settled", {ask_ref("oid", "I-1")}),             // not a selling trade
          trade("selling", "555", "sale", {ask_ref("ask", "555")}),                  // ask left unresolved
          undated,
      },
      {.unresolved = {"selling:555"}, .unresolved_at = 150});

  auto asks = kream_sold_asks(runs.s.store, test_scope());
  ASSERT_TRUE(asks) << asks.error().code;
  EXPECT_EQ(*asks, (std::set<KreamSoldAsk>{
                       {"123", "456", "270"}, {"126", "456", "270"}, {"790", "456", "270"}}));

  auto sales = kream_marketplace_sales(runs.s.store, test_scope());
  ASSERT_TRUE(sales) << sales.error().code;
  const std::optional<std::string> day = "2023-11-14";
  EXPECT_EQ(*sales, (std::vector<KreamSaleRow>{
                        {"selling:123", "DD1391-100", "270", "settled", day},
                        {"selling:124", "DD1391-100", "270", "settled", day},
                        {"selling:126", "DD1391-100", "270", "sale", std::nullopt},
                        {"selling:A-XY789", "DD1391-100", "270", "sale", day},
                        {"selling:A-XY790", "DD1391-100", "270", "sale", day},
                        {"selling:S-7", "DD1391-100", "270", "canceled", std::nullopt},
                    }));
  EXPECT_FALSE(runs.s.db().in_transaction());
}

TEST(KreamSales, ScopeWithoutViewIsEmpty) {
  testing::OverlayStore s;
  EXPECT_EQ(kream_sold_asks(s.store, test_scope()).value(), std::set<KreamSoldAsk>{});
  EXPECT_EQ(kream_marketplace_sales(s.store, test_scope()).value(), std::vector<KreamSaleRow>{});
}

TEST(KreamSales, DatesConsistency) {
  const auto sale = observed("selling", "1", "sale", 100);
  auto settled = observed("selling", "1", "settled", 100);
  auto detail = settled;
  detail.detail_settled_date = testing::day_evidence("2023-11-17");  // the detail's day wins
  auto no_trade_evidence = sale;
  no_trade_evidence.list_trade_date.reset();
  auto no_settled_evidence = settled;
  no_settled_evidence.list_settled_date.reset();
  const struct {
    const char* why;
    LedgerObservation row;
    bool consistent;
  } cases[] = {{"sale", sale, true},
               {"settlement", settled, true},
               {"detail settled day differs", detail, false},
               {"sale day without evidence", no_trade_evidence, false},
               {"settlement without evidence", no_settled_evidence, false}};
  for (const auto& c : cases) EXPECT_EQ(observation_dates_confirmed(c.row), c.consistent) << c.why;
  EXPECT_EQ(ledger_sale_day("2023-11-14"), "2023-11-14");
  EXPECT_EQ(ledger_sale_day("2023-02-30"), std::nullopt);
}

}  // namespace
}  // namespace nivra::legacy
