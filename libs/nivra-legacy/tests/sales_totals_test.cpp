#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/sales_totals.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/business_observation_text.hpp"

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

LedgerObservation settled_selling() {
  LedgerObservation row;
  row.kind = "selling";
  row.status = "settled";
  row.sale_price = 100000;
  row.payout = 90000;
  return row;
}

TEST(SalesPeriodTotals, AddsOneObservation) {
  SalesPeriodTotals totals;
  ASSERT_TRUE(sales_totals_add_observation(totals, settled_selling(), 20000));
  EXPECT_EQ(totals, (SalesPeriodTotals{1, 1, 0, {"100000", 1, 0}, {"90000", 1, 0}, {"20000", 1, 0}}));

  LedgerObservation sold = settled_selling();
  sold.status = "sold";
  sold.kind = "Selling";  // not exactly "selling": counted as inventory
  ASSERT_TRUE(sales_totals_add_observation(totals, sold, std::nullopt));
  EXPECT_EQ(totals, (SalesPeriodTotals{2, 1, 1, {"200000", 2, 0}, {"90000", 1, 1}, {"20000", 1, 1}}));

  // The first money error ends it; the counts already raised stay raised.
  SalesPeriodTotals broken;
  broken.sale_price.known = "x";
  EXPECT_EQ(sales_totals_add_observation(broken, settled_selling(), 1).error().code, kInvalidData);
  EXPECT_EQ(broken.sales, 1U);
  EXPECT_EQ(broken.payout.known_count, 0U);
}

TEST(SalesOverviewPage, EmptyPageWithinThePagingBounds) {
  struct Case {
    std::uint64_t offset, limit;
    bool accepted;
  };
  for (auto c : {Case{0, 1, true}, Case{100'000, 100, true}, Case{0, 0, false}, Case{0, 101, false},
                 Case{100'001, 1, false}}) {
    auto page = sales_overview_page_empty(c.offset, c.limit);
    ASSERT_EQ(page.has_value(), c.accepted) << c.offset << "/" << c.limit;
    if (!page) {
      EXPECT_EQ(page.error().code, "LIMIT_EXCEEDED");
    }
  }
  auto page = sales_overview_page_empty(40, 20).value();
  const std::string zero = R"({"sales":0,"sellingCount":0,"inventoryCount":0,)"
                           R"("salePrice":{"known":"0","knownCount":0,"unknown":0},)"
                           R"("payout":{"known":"0","knownCount":0,"unknown":0},)"
                           R"("confirmedProfit":{"known":"0","knownCount":0,"unknown":0}})";
  EXPECT_EQ(ledger_encode_plain(page).value(),
            R"({"rows":[],"totals":{"total":)" + zero +
                R"(,"months":{},"years":{},"unknownTradeDates":0,"excludedNeedsCheck":0,"excludedUnresolved":0},)"
                R"("lastObservedAt":null,"revision":0,"page":{"offset":40,"limit":20,"total":0},)"
                R"("ledgerComplete":false,"ledgerReady":false})");
  // The written page reads back as the same page, with a row in it.
  page.rows.push_back(SalesOverviewRow{.key = "selling:1", .kind = "selling", .status = "unknown",
                                       .sale_price = "100000", .observed_at = "2026-01-02T03:04:05+00:00"});
  page.totals.months["2026-01"] = page.totals.total;
  EXPECT_EQ(ledger_read_text<SalesOverviewPage>(ledger_encode_plain(page).value()).value(), page);
}

TEST(SalesPeriodTotals, ObservationDatesAgree) {
  const LedgerDateEvidence day1{"s", "o", "2026-10-01"};
  const LedgerDateEvidence day2{"s", "o", "2026-10-02"};
  struct Case {
    const char* name;
    std::function<void(LedgerObservation&)> change;
    bool agrees;
  };
  const std::vector<Case> cases = {
      {"no evidence, no days, not settled", [](auto& o) { o.status = "sale"; o.payout.reset(); }, true},
      {"sale day without evidence", [](auto& o) { o.status = "sale"; o.sale_date = "2026-10-01"; }, false},
      {"list evidence agrees", [&](auto& o) { o.status = "sale"; o.list_trade_date = day1; o.sale_date = "2026-10-01"; }, true},
      {"detail evidence wins", [&](auto& o) {
         o.status = "sale"; o.list_trade_date = day1; o.detail_trade_date = day2; o.sale_date = "2026-10-01";
       }, false},
      {"evidence without a sale day", [&](auto& o) { o.status = "sale"; o.list_trade_date = day1; }, false},
      {"settled without settlement evidence", [](auto& o) { o.settled_date = "2026-10-02"; }, false},
      {"settled with neither", [](auto&) {}, false},
      {"settled agrees", [&](auto& o) { o.list_settled_date = day2; o.settled_date = "2026-10-02"; }, true},
      {"settled detail wins", [&](auto& o) {
         o.list_settled_date = day2; o.detail_settled_date = day1; o.settled_date = "2026-10-02";
       }, false},
  };
  for (const auto& c : cases) {
    LedgerObservation row = settled_selling();
    c.change(row);
    EXPECT_EQ(observation_dates_confirmed(row), c.agrees) << c.name;
  }
}

TEST(BusinessObservationList, WrittenInListOrderUnderTheCap) {
  market::BusinessObservation a{.kind = "selling", .external_id = "1", .status = "sale", .observed_at = 5};
  market::BusinessObservation b = a;
  b.external_id = "2";
  auto text_of = [](const std::vector<market::BusinessObservation>& list) {
    BoundedLedgerBody body;
    EXPECT_TRUE(business_observation_list_write_bounded(body, list));
    return body.take();
  };
  EXPECT_EQ(text_of({}), "[]");
  EXPECT_EQ(base::sha256_hex(text_of({})), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  const std::string one = market::business_observation_serialize_stored(a);
  const std::string two = market::business_observation_serialize_stored(b);
  EXPECT_EQ(text_of({a, b}), "[" + one + "," + two + "]");
  EXPECT_NE(text_of({b, a}), text_of({a, b}));

  // A list whose text ends exactly at the cap passes; one byte more is refused.
  const std::size_t overhead = text_of({a}).size();
  a.product_name = std::string(kLedgerBodyLimit - overhead + 2, 'p');  // "null" becomes two quotes and the text
  EXPECT_EQ(text_of({a}).size(), kLedgerBodyLimit);
  a.product_name->push_back('p');
  BoundedLedgerBody body;
  auto over = business_observation_list_write_bounded(body, {a});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, kLimitExceeded);
}

}  // namespace
}  // namespace nivra::legacy
