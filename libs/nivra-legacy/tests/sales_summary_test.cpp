#include "nivra-legacy/sales_summary.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace nivra::legacy {
namespace {

const LegacyScope kScope{"lab-main", std::string(64, 'a'), std::string(64, 'b')};

PhysicalUnit unit(std::string id, OptI64 price, OptText bought = std::nullopt, OptText deleted = std::nullopt) {
  PhysicalUnit u;
  u.unit_id = std::move(id);
  u.product_name = "p";
  u.status = "available";
  u.created_at = "2026-01-01T00:00:00Z";
  u.purchase_price = price;
  u.purchase_date = std::move(bought);
  u.deleted_at = std::move(deleted);
  return u;
}

Sale sale(std::string id, std::string status, OptI64 price, OptText date, OptI64 payout = std::nullopt) {
  return Sale{"selling", std::move(id), "u1", std::move(status), price, std::move(date), payout, std::nullopt,
              std::nullopt, false};
}

MarketState state(std::string id, std::string type, OptI64 price, OptI64 payout = std::nullopt,
                  OptText trade_date = std::nullopt) {
  MarketState m;
  m.kind = "selling";
  m.external_id = std::move(id);
  m.unit_id = "u1";
  m.event_type = std::move(type);
  m.sale_price = price;
  m.payout = payout;
  m.trade_date = std::move(trade_date);
  return m;
}

TEST(SalesByKstPeriod, EmptySnapshotHasTheFixedNotesOnly) {
  LegacySnapshot s;
  s.scope = kScope;
  auto r = summary_sales_by_kst_period(s, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, PeriodTotals{});
  EXPECT_TRUE(r->months.empty());
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->notes.size(), 4u);
}

TEST(SalesByKstPeriod, Cases) {
  using Edit = std::function<void(LegacySnapshot&)>;
  const struct {
    std::string_view what;
    Edit edit;
    std::function<void(const LegacySalesSummary&)> check;
    std::string_view error = "";
  } cases[] = {
      {"a date-time sale falls in its Korean-time month",
       [](LegacySnapshot& s) { s.sales.push_back(sale("t1", "sold", 10, "2026-01-31T20:00:00Z")); },
       [](const LegacySalesSummary& r) {
         EXPECT_EQ(r.months.count("2026-02"), 1u);
         EXPECT_EQ(r.years.at("2026").sales, 1u);
       }},
      {"an open sale counts its payout and fee as unknown",
       [](LegacySnapshot& s) { s.sales.push_back(sale("t1", "selling", 10, std::nullopt, 9)); },
       [](const LegacySalesSummary& r) {
         EXPECT_EQ(r.total.revenue, (AmountTotal{"10", 0}));
         EXPECT_EQ(r.total.payouts, (AmountTotal{"0", 1}));
         EXPECT_EQ(r.total.confirmed_profit, (AmountTotal{"0", 1}));
         EXPECT_EQ(r.unknown_trade_dates, 1u);
       }},
      {"a settled state at another price holds the sale",
       [](LegacySnapshot& s) {
         s.sales.push_back(sale("t1", "sold", 100000, "2026-01-01"));
         s.market_states.push_back(state("t1", "settled", 110000));
       },
       [](const LegacySalesSummary& r) {
         EXPECT_EQ(r.held_sales, 1u);
         EXPECT_EQ(r.total.sales, 0u);
       }},
      {"a settled state alone confirms its profit",
       [](LegacySnapshot& s) { s.market_states.push_back(state("t1", "settled", 100000, 95000)); },
       [](const LegacySalesSummary& r) { EXPECT_EQ(r.total.confirmed_profit, (AmountTotal{"15000", 0})); }},
      {"received without a trade date is no sale",
       [](LegacySnapshot& s) { s.market_states.push_back(state("t1", "received", 1)); },
       [](const LegacySalesSummary& r) { EXPECT_EQ(r.total.sales, 0u); }},
      {"a deleted unit is no purchase",
       [](LegacySnapshot& s) { s.units.push_back(unit("u2", 5, "2026-03-01", "2026-03-02T00:00:00Z")); },
       [](const LegacySalesSummary& r) {
         EXPECT_EQ(r.total.purchases, 1u);
         EXPECT_EQ(r.summary.deleted_units, 1u);
         EXPECT_EQ(r.months.count("2026-03"), 0u);
       }},
      {"an impossible sale date", [](LegacySnapshot& s) { s.sales.push_back(sale("t1", "sold", 1, "2026-02-30")); },
       nullptr, "INVALID_DATA"},
  };
  for (const auto& c : cases) {
    LegacySnapshot s;
    s.scope = kScope;
    s.units.push_back(unit("u1", 80000, "2026-01-05"));
    c.edit(s);
    auto r = summary_sales_by_kst_period(s, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << " " << r.error().code;
      c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.error) << c.what;
    }
  }
}

TEST(SalesByKstPeriod, UnresolvedTradesAreHeldAndNoted) {
  LegacySnapshot s;
  s.scope = kScope;
  s.units.push_back(unit("u1", 1));
  s.sales.push_back(sale("t1", "sold", 5, "2026-01-01"));
  auto r = summary_sales_by_kst_period(s, {2, [](std::string_view, std::string_view id) { return id == "t1"; }});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->held_sales, 1u);
  ASSERT_EQ(r->notes.size(), 5u);
  EXPECT_EQ(r->notes[0].rfind("미확인 2건 제외: KREAM이 상세를 주지 않은 거래 2건은", 0), 0u);
  auto text = ledger_encode_plain(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\"scope\":", 0), 0u);
}

}  // namespace
}  // namespace nivra::legacy
