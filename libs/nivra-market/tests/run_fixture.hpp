#pragma once
// A collection run of the whole-run and resume tests: a history run whose pages are
// stored with typed pages, receipts and resume rows, with its first pass and replay.
#include <optional>
#include <string>
#include <vector>

#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_verify.hpp"
#include "store_support.hpp"

namespace nivra::market::testing {

constexpr std::int64_t kStart = 1000;
constexpr std::int64_t kSeen = 1010;   // first pass
constexpr std::int64_t kSaved = 1020;  // receipts
constexpr std::int64_t kReplay = 1030;

// A traversal page of `page` (no rows) seen at `at`.
inline TraversalPage traversal(PageResponse page, std::int64_t at) {
  page.observed_at = at;
  auto body = page_body_encode(PageBody{1, page, {}}).value();
  auto typed = typed_page_body_check(page, body, market_digest_hex(body), std::nullopt).value();
  auto material = market_traversal_material_digest(page, typed, hex64('c')).value();
  return TraversalPage{page, typed, material, at};
}

// A history run: selling_finished on two pages, inventory_payout_completed on one, all
// without rows; stored with their typed pages, receipts and resume rows, first pass and
// replay kept.
struct Fixture {
  MarketScope scope = scope_of('a');
  MarketStore store = bound_store(scope);
  MarketRunRecord run = market_run_insert(store, scope, "history", kStart).value();
  std::string key = market_scope_key(scope).value();
  std::vector<TraversalPage> first;
  std::vector<TypedReceipt> receipts;
  std::vector<TraversalPage> replay;
  std::optional<std::int64_t> clock;

  Fixture() {
    const std::vector<PageResponse> pages = {
        page_of("selling_finished", 1, std::nullopt, "c2", 0, kSeen),
        page_of("selling_finished", 2, "c2", std::nullopt, 0, kSeen),
        page_of("inventory_payout_completed", 1, std::nullopt, std::nullopt, 0, kSeen)};
    for (const auto& p : pages) {
      first.push_back(traversal(p, kSeen));
      replay.push_back(traversal(p, kReplay));
      EXPECT_TRUE(market_run_page_save(store, scope, run, p, kSeen, clock));
      const auto& t = first.back();
      receipts.push_back(receipt_body_build(key, run, t.page, t.typed, kSaved).value());
      EXPECT_TRUE(store.db.exec("INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
                                {key, run.run_id, p.category, p.page, t.typed.body, t.typed.digest,
                                 static_cast<std::int64_t>(t.typed.body.size())}));
      EXPECT_TRUE(store.db.exec("INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
                                {key, run.run_id, p.category, p.page,
                                 receipt_body_serialize(receipts.back().receipt).value(), receipts.back().digest}));
      EXPECT_TRUE(store.db.exec("INSERT INTO market_page_resume VALUES(?,?,?,?,?,?,?,?)",
                                {key, run.run_id, p.category, p.page, hex64('a'), hex64('b'),
                                 hex64('c'), static_cast<std::int64_t>(t.typed.body.size())}));
    }
  }
  MarketResult<VerifiedTraversal> verify(const MarketBinding& identity) {
    return market_whole_run_verify(scope, run, identity, first, receipts, replay);
  }
  MarketResult<VerifiedTraversal> verify() { return verify(binding_of(scope)); }
  std::string phase() { return market_run_page_contract(store, scope, run).value(); }
};

}  // namespace nivra::market::testing
