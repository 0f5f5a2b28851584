#include "nivra-market/published_reads.hpp"

#include <gtest/gtest.h>

#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/stored_trade.hpp"
#include "store_support.hpp"
#include "test_support.hpp"

namespace nivra::market {
namespace {

using testing::kListTime;

template <class T>
std::string code_of(const MarketResult<T>& r) {
  return r ? "ok" : r.error().code;
}

constexpr std::int64_t kStarted = kListTime - 600;
constexpr std::int64_t kSaved = kListTime + 120;

// A published active run: the resolved selling_bidding page with its typed page and
// receipt, and the other six current lists empty.
struct Fixture {
  MarketScope scope = testing::scope_of('a');
  MarketStore store = testing::bound_store(scope);
  MarketRunRecord run = market_run_insert(store, scope, "active", kStarted).value();
  std::string key = market_scope_key(scope).value();
  std::size_t bidding_rows = 0;

  Fixture() {
    auto ev = testing::resolved_bidding_evidence();
    auto page = testing::page_response_of(ev);
    page.next_cursor.reset();  // the list ends on its first page
    std::optional<std::int64_t> clock;
    EXPECT_TRUE(market_run_page_save(store, scope, run, page, kSaved, clock));
    bidding_rows = page.rows.size();
    auto body = page_body_encode(PageBody{1, page, ev.trade_evidence}).value();
    auto typed = typed_page_body_check(page, body, market_digest_hex(body), std::nullopt).value();
    auto receipt = receipt_body_build(key, run, page, typed, kSaved).value();
    EXPECT_TRUE(store.db.exec("INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
                              {key, run.run_id, page.category, page.page, body, market_digest_hex(body),
                               static_cast<std::int64_t>(body.size())}));
    EXPECT_TRUE(store.db.exec("INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
                              {key, run.run_id, page.category, page.page,
                               receipt_body_serialize(receipt.receipt).value(), receipt.digest}));
    for (auto c : market_category_statuses("active")) {
      if (c == MarketCategory::kSellingBidding) continue;
      EXPECT_TRUE(market_run_page_save(
          store, scope, run,
          testing::page_of(std::string(market_category_name(c)), 1, std::nullopt, std::nullopt, 0, kListTime),
          kSaved, clock));
    }
    EXPECT_TRUE(store.db.exec("UPDATE market_runs SET phase='published'"));
  }
};

TEST(PublishedReads, CurrentAsksOfAPublishedActiveRunWithinADay) {
  Fixture f;
  auto rows = market_published_read(f.store, f.scope, f.run, kSaved);
  ASSERT_TRUE(rows) << rows.error().code;
  EXPECT_GE(rows->size(), 1u);
  for (const auto& row : *rows) EXPECT_EQ(row.row.status, "bid");
  EXPECT_FALSE(f.store.db.in_transaction());
  EXPECT_EQ(code_of(market_published_read(f.store, f.scope, f.run, kStarted + 86'400)), "ok");
  EXPECT_EQ(code_of(market_published_read(f.store, f.scope, f.run, kStarted + 86'401)), "WORKSHOP_EXPIRED");
  EXPECT_EQ(code_of(market_published_read(f.store, f.scope, f.run, kSaved - 1)), "COLLECTION_CLOCK_INVALID");
  EXPECT_EQ(code_of(market_published_read(f.store, f.scope, f.run, kStarted - 1)), "COLLECTION_CLOCK_INVALID");
  // The in-stock page was saved without its typed page.
  EXPECT_EQ(code_of(market_storage_asks_read(f.store, f.scope, f.run, kSaved)), "TRADE_EVIDENCE_MISSING");

  ASSERT_TRUE(f.store.db.exec("UPDATE market_runs SET phase='applied'"));
  EXPECT_EQ(code_of(market_published_read(f.store, f.scope, f.run, kSaved)), "COLLECTION_INCOMPLETE");
  ASSERT_TRUE(f.store.db.exec("UPDATE market_runs SET phase='published'"));
  ASSERT_TRUE(f.store.db.exec_batch("DELETE FROM market_typed_receipts; DELETE FROM market_typed_pages;"));
  EXPECT_EQ(code_of(market_published_read(f.store, f.scope, f.run, kSaved)), "TRADE_EVIDENCE_MISSING");
  auto other = testing::scope_of('b');
  EXPECT_EQ(code_of(market_published_read(f.store, other, f.run, kSaved)), "SCOPE_MISMATCH");
}

TEST(PublishedReads, AskIdsInCanonicalDecimalOnly) {
  for (std::string_view ok : {"1", "1002", "18446744073709551615"}) EXPECT_TRUE(market_ask_id_text(ok)) << ok;
  for (std::string_view bad : {"", "0", "01002", "+1002", "-1", "18446744073709551616", "1002 ", "1e3"})
    EXPECT_FALSE(market_ask_id_text(bad)) << bad;
}

TEST(PublishedReads, HistoryReadsWithoutAPublishedHistoryRun) {
  Fixture f;
  EXPECT_EQ(market_latest_run_state(f.store, f.scope, kSaved).value(), std::nullopt);
  EXPECT_TRUE(market_scope_history_state(f.store, f.scope, kSaved).value().empty());
  // A published history run without finished rows anchors at its start.
  auto history = market_run_insert(f.store, f.scope, "history", kStarted + 10).value();
  std::optional<std::int64_t> clock;
  for (auto c : market_category_statuses("history"))
    ASSERT_TRUE(market_run_page_save(
        f.store, f.scope, history,
        testing::page_of(std::string(market_category_name(c)), 1, std::nullopt, std::nullopt, 0, kListTime), kSaved,
        clock));
  ASSERT_TRUE(f.store.db.exec("UPDATE market_runs SET phase='published' WHERE task='history'"));
  EXPECT_EQ(market_latest_run_state(f.store, f.scope, kSaved).value(), kStarted + 10);
  EXPECT_TRUE(market_scope_history_state(f.store, f.scope, kSaved).value().empty());
}

}  // namespace
}  // namespace nivra::market
