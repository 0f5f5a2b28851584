#include "nivra-market/page_checkpoints.hpp"

#include <gtest/gtest.h>

#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::page_of;
using testing::scope_of;

constexpr std::int64_t kStart = 1000;
constexpr std::int64_t kAt = 2000;

MarketRunRecord run_of(std::string task = "history") {
  return MarketRunRecord{scope_of('a'), "00000000-0000-4000-8000-000000000001", std::move(task), kStart, 2};
}

// selling_finished page 1 (next c2, 50 rows) and page 2 (cursor c2, last, 10 rows of raw 12).
std::vector<PageResponse> two_pages() {
  auto p1 = page_of("selling_finished", 1, std::nullopt, "c2", 50, kAt);
  auto p2 = page_of("selling_finished", 2, "c2", std::nullopt, 10, kAt);
  p2.raw_count = 12;
  return {p2, p1};  // the replay orders them itself
}

std::string code_of(const MarketResult<CheckpointMap>& r) { return r ? "ok" : r.error().code; }

TEST(PageCheckpoints, ReplayDerivesTheLastStateOfEachCategory) {
  auto pages = two_pages();
  auto other = page_of("inventory_payout_completed", 1, std::nullopt, "n", 3, kAt);
  other.total = 7;
  other.total_basis = TotalBasis::kRaw;
  other.raw_count = 4;
  pages.push_back(other);
  // The same (kind, externalId) in another category is accepted.
  pages.back().rows[0].external_id = pages[0].rows[0].external_id;
  auto map = market_checkpoint_replay(run_of(), pages).value();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "inventory_payout_completed");
  EXPECT_EQ(map.at("selling_finished"),
            (PageCheckpoint{2, 2, std::nullopt, true, std::nullopt, TotalBasis::kUnknown, 60, 62}));
  EXPECT_EQ(map.at("inventory_payout_completed"),
            (PageCheckpoint{2, 1, std::string("n"), false, 7, TotalBasis::kRaw, 3, 4}));
  EXPECT_TRUE(market_checkpoint_replay(run_of(), {}).value().empty());
}

TEST(PageCheckpoints, PagingThatDoesNotContinueIsAConflict) {
  using Change = std::function<void(std::vector<PageResponse>&)>;
  struct Case {
    std::string name;
    Change change;
    std::string code;
  };
  auto p = [](std::vector<PageResponse>& v, std::uint32_t n) -> PageResponse& {
    for (auto& x : v)
      if (x.page == n) return x;
    throw std::runtime_error("no page");
  };
  auto extra = [](std::uint32_t n, std::optional<std::string> cursor, std::optional<std::string> next) {
    return page_of("selling_finished", n, std::move(cursor), std::move(next), 1, kAt);
  };
  std::vector<Case> cases = {
      {"as given", [](auto&) {}, "ok"},
      {"page 2 without page 1", [&](auto& v) { v.erase(v.begin() + 1); }, "CHECKPOINT_CONFLICT"},
      {"page 1 with a cursor", [&](auto& v) { p(v, 1).cursor = "c0"; }, "CHECKPOINT_CONFLICT"},
      {"page 3 after page 1", [&](auto& v) { p(v, 2).page = 3; }, "CHECKPOINT_CONFLICT"},
      {"cursor not the previous next", [&](auto& v) { p(v, 2).cursor = "c9"; }, "CHECKPOINT_CONFLICT"},
      {"next cursor equal to its own cursor", [&](auto& v) { p(v, 2).next_cursor = "c2"; }, "CHECKPOINT_CONFLICT"},
      {"next cursor used before",
       [&](auto& v) {
         p(v, 2).next_cursor = "c3";
         v.push_back(extra(3, "c3", "c2"));
       },
       "CHECKPOINT_CONFLICT"},
      {"a page after a closed category", [&](auto& v) { v.push_back(extra(3, "c3", std::nullopt)); },
       "CHECKPOINT_CONFLICT"},
      {"page contract 1", [&](auto& v) { p(v, 2).page_contract_version = 1; }, "CHECKPOINT_CONFLICT"},
      {"category outside the task", [&](auto& v) { for (auto& x : v) x.category = "selling_bidding"; },
       "CHECKPOINT_CONFLICT"},
      {"page observed before the run", [&](auto& v) { p(v, 2).observed_at = kStart - 1; }, "CHECKPOINT_CONFLICT"},
      {"normalization incomplete", [&](auto& v) { p(v, 1).normalization_complete = false; }, "CHECKPOINT_CONFLICT"},
      {"51 entries", [&](auto& v) { p(v, 1).unresolved.push_back({"77", std::string(64, 'a'), {}, 50}); },
       "CHECKPOINT_CONFLICT"},
      {"raw count below the rows", [&](auto& v) { p(v, 1).raw_count = 49; }, "CHECKPOINT_CONFLICT"},
      {"raw count 10,001", [&](auto& v) { p(v, 1).raw_count = 10'001; }, "CHECKPOINT_CONFLICT"},
      {"total 10,001", [&](auto& v) { for (auto& x : v) x.total = 10'001; }, "CHECKPOINT_CONFLICT"},
      {"known basis without a total", [&](auto& v) { for (auto& x : v) x.total_basis = TotalBasis::kRaw; },
       "CHECKPOINT_CONFLICT"},
      {"total changes between pages", [&](auto& v) { p(v, 1).total = 60; }, "CHECKPOINT_CONFLICT"},
      {"cursor with a slash", [&](auto& v) { p(v, 1).next_cursor = "c/2"; }, "INVALID_DATA"},
      {"empty cursor", [&](auto& v) { p(v, 1).next_cursor = ""; }, "INVALID_DATA"},
      {"257-byte cursor", [&](auto& v) { p(v, 1).next_cursor = std::string(257, 'c'); }, "INVALID_DATA"},
      {"a row twice in the category", [&](auto& v) { p(v, 2).rows[0].external_id = p(v, 1).rows[0].external_id; },
       "INVALID_DATA"},
      {"a row observed before the run", [&](auto& v) { p(v, 1).rows[3].observed_at = kStart - 1; }, "INVALID_DATA"},
      {"a row observed after its page", [&](auto& v) { p(v, 1).rows[3].observed_at = kAt + 1; }, "INVALID_DATA"},
      {"an inventory row on a selling page", [&](auto& v) { p(v, 1).rows[0].kind = "inventory"; }, "INVALID_DATA"},
      {"a malformed row", [&](auto& v) { p(v, 1).rows[0].status = "sold"; }, "INVALID_DATA"},
      {"unresolved ask with leading zero",
       [&](auto& v) {
         p(v, 2).unresolved.push_back({"012", std::string(64, 'a'), {}, 10});
         p(v, 2).raw_count = 13;
       },
       "INVALID_DATA"},
      {"unresolved ask index past the entries",
       [&](auto& v) {
         p(v, 2).unresolved.push_back({"12", std::string(64, 'a'), {}, 11});
         p(v, 2).raw_count = 13;
       },
       "INVALID_DATA"},
      {"unresolved ask with upper-case digest",
       [&](auto& v) {
         p(v, 2).unresolved.push_back({"12", std::string(64, 'A'), {}, 10});
         p(v, 2).raw_count = 13;
       },
       "INVALID_DATA"},
      {"the same unresolved ask twice",
       [&](auto& v) {
         p(v, 1).rows.pop_back();
         p(v, 1).unresolved.push_back({"12", std::string(64, 'a'), {}, 49});
         p(v, 2).unresolved.push_back({"12", std::string(64, 'a'), {}, 10});
         p(v, 2).raw_count = 13;
       },
       "INVALID_DATA"},
      {"an unresolved ask accepted on selling_finished",
       [&](auto& v) {
         p(v, 2).unresolved.push_back({"18446744073709551615", std::string(64, 'a'), {}, 10});
         p(v, 2).raw_count = 13;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pages = two_pages();
    c.change(pages);
    EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), pages)), c.code);
  }
  auto bad_run = run_of();
  bad_run.page_contract_version = 1;
  EXPECT_EQ(code_of(market_checkpoint_replay(bad_run, two_pages())), "CHECKPOINT_CONFLICT");
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of("inventory"), two_pages())), "INVALID_DATA");
}

TEST(PageCheckpoints, PageLimitsAndTotals) {
  // Page 100 may not point further; page 101 never exists.
  std::vector<PageResponse> hundred;
  for (std::uint32_t n = 1; n <= 100; ++n)
    hundred.push_back(page_of("selling_finished", n, n == 1 ? std::nullopt : std::optional("c" + std::to_string(n)),
                              n == 100 ? std::nullopt : std::optional("c" + std::to_string(n + 1)), 0, kAt));
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), hundred)), "ok");
  // The largest raw count a category can reach: 100 pages of 10,000.
  auto full = hundred;
  for (auto& p : full) p.raw_count = 10'000;
  EXPECT_EQ(market_checkpoint_replay(run_of(), full).value().at("selling_finished").saved_raw_count, 1'000'000u);
  hundred.back().next_cursor = "c101";
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), hundred)), "CHECKPOINT_CONFLICT");
  hundred.push_back(page_of("selling_finished", 101, "c101", std::nullopt, 0, kAt));
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), hundred)), "CHECKPOINT_CONFLICT");

  // Total 12 on a business basis.
  auto totals = [](std::size_t first_rows, std::size_t last_rows) {
    auto a = page_of("selling_finished", 1, std::nullopt, "c2", first_rows, kAt);
    auto b = page_of("selling_finished", 2, "c2", std::nullopt, last_rows, kAt);
    for (auto* p : {&a, &b}) {
      p->total = 12;
      p->total_basis = TotalBasis::kBusiness;
    }
    return std::vector<PageResponse>{a, b};
  };
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), totals(13, 0))), "CHECKPOINT_CONFLICT");
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), totals(6, 5))), "CHECKPOINT_CONFLICT");
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), totals(6, 6))), "ok");
  auto unknown = totals(6, 5);
  for (auto& p : unknown) p.total_basis = TotalBasis::kUnknown;
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), unknown)), "ok");
  auto basis_changes = totals(6, 6);
  basis_changes[1].total_basis = TotalBasis::kRaw;
  EXPECT_EQ(code_of(market_checkpoint_replay(run_of(), basis_changes)), "CHECKPOINT_CONFLICT");
}

TEST(PageCheckpoints, WorkroomAndObservationWrappers) {
  auto closed_history = [] {
    auto a = two_pages();
    auto b = page_of("inventory_payout_completed", 1, std::nullopt, std::nullopt, 2, kAt);
    b.total = 2;
    b.total_basis = TotalBasis::kBusiness;
    a.push_back(b);
    return a;
  };
  auto status = [](const MarketStatus& s) { return s ? std::string("ok") : s.error().code; };
  // A closed category without a known total passes the workroom but not the totals.
  EXPECT_EQ(status(market_trade_workroom_check(run_of(), closed_history())), "ok");
  EXPECT_EQ(market_observation_check(run_of(), closed_history()).error().code, "COLLECTION_INCOMPLETE");
  auto with_totals = closed_history();
  for (auto& p : with_totals)
    if (p.category == "selling_finished") {
      p.total = 62;
      p.total_basis = TotalBasis::kRaw;
    }
  EXPECT_EQ(market_observation_check(run_of(), with_totals).value(), (ObservationTotals{62, 64}));

  auto missing = two_pages();  // inventory_payout_completed has no pages
  EXPECT_EQ(status(market_trade_workroom_check(run_of(), missing)), "COLLECTION_INCOMPLETE");
  EXPECT_EQ(market_observation_check(run_of(), missing).error().code, "COLLECTION_INCOMPLETE");
  EXPECT_EQ(status(market_trade_workroom_check(run_of(), {})), "COLLECTION_INCOMPLETE");

  // The largest run a replay admits (seven categories of 100 pages, all closed) is within
  // the workroom; a conflicting page in it is the replay's conflict.
  std::vector<PageResponse> many;
  for (auto category : {"selling_bidding", "selling_pending", "inventory_shipment_required", "inventory_shipped",
                        "inventory_in_transit", "inventory_sold_pending", "inventory_in_stock"})
    for (std::uint32_t n = 1; n <= 100; ++n)
      many.push_back(page_of(category, n, n == 1 ? std::nullopt : std::optional("c" + std::to_string(n)),
                             n == 100 ? std::nullopt : std::optional("c" + std::to_string(n + 1)), 1, kAt));
  auto active_run = run_of("active");
  EXPECT_EQ(status(market_trade_workroom_check(active_run, many)), "ok");
  many.back().page_contract_version = 1;
  EXPECT_EQ(status(market_trade_workroom_check(active_run, many)), "CHECKPOINT_CONFLICT");
}

}  // namespace
}  // namespace nivra::market
