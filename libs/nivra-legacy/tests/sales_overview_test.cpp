#include "nivra-legacy/sales_overview.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "held_fixture.hpp"
#include "nivra-legacy/kream_holdings.hpp"

namespace nivra::legacy {
namespace {

using testing::day_evidence;
using testing::test_scope;

constexpr std::int64_t kT0 = 1'700'000'000;

// A trade of `kind` that names itself, observed at kT0 in `status`; a sale date comes
// with its evidence.
LedgerObservation trade(const std::string& kind, const std::string& id, const std::string& status,
                        const OptText& sale_date = std::nullopt) {
  LedgerObservation o = testing::stock_row(id, kT0);
  o.kind = kind;
  o.status = status;
  o.references = {{kind == "selling" ? "order" : "oid", id, "kream", "list"}};
  if (sale_date) {
    o.sale_date = sale_date;
    o.list_trade_date = day_evidence(*sale_date);
  }
  o.sale_price = 150'000;
  return o;
}

LedgerObservation settled(const std::string& id) {
  LedgerObservation o = trade("selling", id, "settled", "2023-11-14");
  o.fee = 15'000;
  o.payout = 95'000;
  o.settled_date = "2023-11-16";
  o.list_settled_date = day_evidence("2023-11-16");
  return o;
}

// A view holding one market state per observation, each supported by it; `unit_of`
// links a trade to a unit of that id (purchase price 80,000).
struct ViewBuilder {
  EffectiveView view;
  ViewBuilder& add(const LedgerObservation& o, const std::optional<std::string>& unit_id = std::nullopt) {
    MarketState m;
    m.kind = o.kind;
    m.external_id = o.external_id;
    m.active = true;
    m.event_type = o.status;
    view.view.snapshot.market_states.push_back(m);
    view.market_support[{o.kind, o.external_id}] = o;
    if (unit_id) {
      PhysicalUnit unit = testing::unit_of(*unit_id);
      unit.product_id = o.product_id;
      unit.model_code = o.model_code;
      unit.size = o.size;
      unit.purchase_price = 80'000;
      view.view.snapshot.units.push_back(unit);
      view.view.snapshot.external_refs.push_back({o.kind, o.external_id, *unit_id});
    }
    return *this;
  }
};

const SalesOverviewRow* row_of(const SalesOverviewPage& page, const std::string& key) {
  for (const auto& row : page.rows)
    if (row.key == key) return &row;
  return nullptr;
}

TEST(SalesOverview, WhatCountsAndWhatIsListed) {
  auto shipping = trade("selling", "S-5", "shipping_requested", "2023-11-14");
  shipping.ship_deadline = "2023-11-20T15:00:00Z";
  // A stored state naming another unit than the trade's reference: a reference conflict.
  auto conflict = ViewBuilder{}.add(settled("S-6"), "u-6");
  conflict.view.view.snapshot.market_states[0].unit_id = "u-other";
  conflict.view.base_market_states[{"selling", "S-6"}] = conflict.view.view.snapshot.market_states[0];
  auto no_ref = trade("selling", "S-8", "sale", "2023-11-14");
  no_ref.references.clear();

  const struct {
    const char* why;
    EffectiveView view;
    std::uint64_t sales;
    bool listed;
    const char* status;  // of the row, when listed
    bool review;
    std::uint64_t excluded_needs_check;
  } cases[] = {
      {"settled, nothing to check: counted, no row", ViewBuilder{}.add(settled("S-1"), "u-1").view, 1, false, "", false, 0},
      {"only unit_unlinked without a unit id: counted", ViewBuilder{}.add(settled("S-2")).view, 1, false, "", false, 0},
      {"inventory sale: counted and listed", ViewBuilder{}.add(trade("inventory", "I-1", "sale", "2023-11-14")).view,
       1, true, "sale", false, 0},
      {"received without sale date: needs check", ViewBuilder{}.add(trade("selling", "S-3", "received")).view, 0,
       true, "received", true, 1},
      {"shipping requested with its date", ViewBuilder{}.add(shipping).view, 1, true, "shipping_requested", false, 0},
      {"settled with a reference conflict", conflict.view, 0, true, "unknown", true, 1},
      {"an ask still bidding: neither", ViewBuilder{}.add(trade("selling", "S-7", "bid")).view, 0, false, "", false, 0},
      {"a sale that does not name itself", ViewBuilder{}.add(no_ref).view, 0, true, "sale", true, 1},
      {"status unknown: listed for a check", ViewBuilder{}.add(trade("selling", "S-9", "unknown")).view, 0, true,
       "unknown", true, 1},
  };
  for (const auto& c : cases) {
    auto page = sales_overview_build(c.view, 0, 100);
    ASSERT_TRUE(page) << c.why << ": " << page.error().code;
    EXPECT_EQ(page->totals.total.sales, c.sales) << c.why;
    EXPECT_EQ(page->totals.excluded_needs_check, c.excluded_needs_check) << c.why;
    EXPECT_EQ(page->page.total, c.listed ? 1u : 0u) << c.why;
    if (!c.listed || page->rows.empty()) continue;
    EXPECT_EQ(page->rows[0].status, c.status) << c.why;
    EXPECT_EQ(page->rows[0].review_required, c.review) << c.why;
    EXPECT_FALSE(page->rows[0].detail_unconfirmed) << c.why;
  }
}

TEST(SalesOverview, RowMembersFollowTheObservation) {
  auto shipping = trade("selling", "S-5", "shipping_requested", "2023-11-14");
  shipping.ship_deadline = "2023-11-20T15:00:00Z";
  shipping.references.push_back({"storage_ref", "ST-1", "kream", "list"});
  auto view = ViewBuilder{}
                  .add(trade("inventory", "I-1", "sale", "2023-11-14"))
                  .add(shipping)
                  .add(trade("selling", "S-6", "inspection_passed", "2023-11-15"))
                  .add(trade("selling", "S-3", "received"))
                  .view;
  auto page = sales_overview_build(view, 0, 100).value();
  const auto* inventory = row_of(page, "inventory:I-1");
  ASSERT_NE(inventory, nullptr);
  EXPECT_EQ(inventory->sold_date, "2023-11-14");
  EXPECT_EQ(inventory->order_number, std::nullopt);
  EXPECT_EQ(inventory->sale_price, "150000");
  EXPECT_EQ(inventory->payout, std::nullopt);
  EXPECT_EQ(inventory->observed_at, "2023-11-14T22:13:20+00:00");
  const auto* ship = row_of(page, "selling:S-5");
  ASSERT_NE(ship, nullptr);
  EXPECT_EQ(ship->shipping_deadline, "2023-11-20T15:00:00Z");
  EXPECT_EQ(ship->sold_date, std::nullopt);
  EXPECT_EQ(ship->order_number, "S-5");
  EXPECT_EQ(ship->storage_number, "ST-1");
  EXPECT_EQ(row_of(page, "selling:S-6")->sold_date, "2023-11-15");
  // A row that needs a check shows no deadline and no sale day.
  EXPECT_EQ(row_of(page, "selling:S-3")->shipping_deadline, std::nullopt);
}

TEST(SalesOverview, TotalsByPeriodAndProfit) {
  auto late = settled("S-2");
  late.sale_date = "2024-02-01";
  late.list_trade_date = day_evidence("2024-02-01");
  auto undated = trade("inventory", "I-1", "sale");
  auto view = ViewBuilder{}.add(settled("S-1"), "u-1").add(late).add(undated).view;
  auto page = sales_overview_build(view, 0, 25).value();
  const auto& total = page.totals.total;
  EXPECT_EQ(total.sales, 3u);
  EXPECT_EQ(total.selling_count, 2u);
  EXPECT_EQ(total.inventory_count, 1u);
  EXPECT_EQ(total.sale_price, (SalesMoneyTotal{"450000", 3, 0}));
  // Only settled trades pay out; only the one with a linked unit has a profit.
  EXPECT_EQ(total.payout, (SalesMoneyTotal{"190000", 2, 1}));
  EXPECT_EQ(total.confirmed_profit, (SalesMoneyTotal{"15000", 1, 2}));
  EXPECT_EQ(page.totals.unknown_trade_dates, 1u);
  std::vector<std::string> months;
  for (const auto& [key, bucket] : page.totals.months) months.push_back(key);
  EXPECT_EQ(months, (std::vector<std::string>{"2023-11", "2024-02"}));
  EXPECT_EQ(page.totals.years.at("2023").confirmed_profit.known, "15000");
  EXPECT_EQ(page.totals.years.at("2024").sales, 1u);
}

TEST(SalesOverview, UnresolvedAsksGetRowsOfTheirOwn) {
  auto named = trade("selling", "A-XY789", "sale", "2023-11-14");
  named.references = {{"order", "789", "kream", "list"}};
  auto view = ViewBuilder{}.add(named).view;
  view.unresolved_asks[{"selling", "789"}] = kT0;
  view.unresolved_asks[{"selling", "777"}] = kT0 + 60;
  auto page = sales_overview_build(view, 0, 100).value();
  EXPECT_EQ(page.totals.total.sales, 0u);
  EXPECT_EQ(page.totals.excluded_unresolved, 2u);
  const auto* matched = row_of(page, "selling:A-XY789");
  ASSERT_NE(matched, nullptr);
  EXPECT_TRUE(matched->review_required && matched->detail_unconfirmed);
  EXPECT_EQ(matched->status, "unknown");
  EXPECT_EQ(matched->sale_price, std::nullopt);
  EXPECT_EQ(matched->order_number, std::nullopt);
  // The ask no observation names: its own row, its id as the order number.
  const auto* alone = row_of(page, "selling:unresolved-777");
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->order_number, "777");
  EXPECT_EQ(alone->product_name, "");
  EXPECT_EQ(alone->observed_at, "2023-11-14T22:14:20+00:00");
  EXPECT_EQ(row_of(page, "selling:unresolved-789"), nullptr);
}

TEST(SalesOverview, OrderAndPage) {
  ViewBuilder b;
  for (const char* id : {"I-2", "I-1"}) b.add(trade("inventory", id, "sale", "2023-11-14"));
  for (const char* id : {"S-2", "S-1"}) b.add(trade("selling", id, "received"));
  const struct {
    std::uint64_t offset, limit;
    std::vector<std::string> keys;
  } cases[] = {
      {0, 100, {"selling:S-1", "selling:S-2", "inventory:I-1", "inventory:I-2"}},
      {0, 1, {"selling:S-1"}},
      {3, 25, {"inventory:I-2"}},
      {4, 25, {}},
      {50, 25, {}},
  };
  for (const auto& c : cases) {
    auto page = sales_overview_build(b.view, c.offset, c.limit).value();
    std::vector<std::string> keys;
    for (const auto& row : page.rows) keys.push_back(row.key);
    EXPECT_EQ(keys, c.keys) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.page, (SalesPageInfo{c.offset, c.limit, 4}));
  }
}

TEST(SalesOverview, BrokenViewsGiveNoPage) {
  auto unsupported = ViewBuilder{}.add(trade("selling", "S-1", "sale")).view;
  unsupported.market_support.clear();
  auto bad_time = ViewBuilder{}.add(trade("selling", "S-1", "received")).view;
  bad_time.market_support.begin()->second.observed_at = std::numeric_limits<std::int64_t>::max();
  auto bad_day = settled("S-1");
  bad_day.sale_date = "2023-02-30";
  bad_day.list_trade_date = day_evidence("2023-02-30");
  auto bad_last = ViewBuilder{}.view;
  bad_last.latest_observed_at = std::numeric_limits<std::int64_t>::min();
  auto left_out = unsupported;
  left_out.base_only_market_states.insert({"selling", "S-1"});
  const struct {
    const char* why;
    EffectiveView view;
    const char* code;
  } cases[] = {
      {"market state without its observation", unsupported, "RECONCILIATION_FAILED"},
      {"observation time outside the calendar", bad_time, "INVALID_DATA"},
      {"sale date that is no date", ViewBuilder{}.add(bad_day).view, "INVALID_DATA"},
      {"last observation outside the calendar", bad_last, "INVALID_DATA"},
      {"a trade left out needs no observation", left_out, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::code_of(sales_overview_build(c.view, 0, 25)), c.code) << c.why;
}

TEST(SalesOverviewRead, PagingBoundsAndRevision) {
  testing::ViewLedger ledger;
  ledger.apply_batches();
  const auto scope = test_scope();
  const struct {
    std::uint64_t offset, limit;
    std::optional<std::int64_t> expected;
    const char* code;
  } cases[] = {
      {0, 100, std::nullopt, "ok"},
      {0, 101, std::nullopt, "LIMIT_EXCEEDED"},
      {0, 0, std::nullopt, "LIMIT_EXCEEDED"},
      {50, 25, std::nullopt, "LIMIT_EXCEEDED"},
      {50, 25, 5, "ok"},
      {100'000, 25, 5, "ok"},
      {100'001, 25, 5, "LIMIT_EXCEEDED"},
      {0, 25, -1, "LIMIT_EXCEEDED"},
      {0, 25, 4, "REVISION_CONFLICT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::code_of(sales_overview_read(ledger.s.store, scope, c.offset, c.limit, c.expected)), c.code)
        << c.offset << "/" << c.limit;
    EXPECT_FALSE(ledger.s.db().in_transaction());
  }
  auto page = sales_overview_read(ledger.s.store, scope, 0, 25, std::nullopt).value();
  EXPECT_EQ(page.revision, 5);
  EXPECT_FALSE(page.ledger_complete || page.ledger_ready);
  EXPECT_EQ(page.last_observed_at, ledger_epoch_text(testing::kViewT0 + 86'400).value());
  // The fixture's rows name no references, so the sale (S-2) and the settlement (S-3)
  // both need a check; the bid (S-1), the stock item (I-1) and the cancellation (S-4)
  // are neither sold nor in progress.
  std::vector<std::string> keys;
  for (const auto& row : page.rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"selling:S-2", "selling:S-3"}));
  EXPECT_EQ(page.totals.excluded_needs_check, 2u);
  EXPECT_EQ(page.totals.total.sales, 0u);
}

TEST(SalesOverviewRead, AScopeWithoutDataGivesTheEmptyPage) {
  testing::OverlayStore s;
  const auto scope = test_scope();
  auto page = sales_overview_read(s.store, scope, 0, 25, std::nullopt).value();
  EXPECT_EQ(page, sales_overview_page_empty(0, 25).value());
  EXPECT_EQ(page.totals.total, sales_overview_totals_new());
  EXPECT_TRUE(sales_overview_read(s.store, scope, 0, 25, 0).has_value());
  EXPECT_EQ(testing::code_of(sales_overview_read(s.store, scope, 0, 25, 1)), "REVISION_CONFLICT");
}

}  // namespace
}  // namespace nivra::legacy
