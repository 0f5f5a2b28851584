#include "nivra-legacy/ledger_predicates.hpp"

#include <gtest/gtest.h>

namespace nivra::legacy {
namespace {

TEST(LedgerPredicates, HeldItemFilter) {
  const HeldItem item{"in_stock", 100, {"selling", "A"}};
  EXPECT_FALSE(ledger_held_item_passes(item, HeldSelection{}));  // no cutoff: nothing passes
  EXPECT_TRUE(ledger_held_item_passes(item, HeldSelection{100, std::nullopt, true}));
  EXPECT_FALSE(ledger_held_item_passes(item, HeldSelection{99, std::nullopt, false}));
  EXPECT_FALSE(ledger_held_item_passes(item, HeldSelection{100, std::set<TradeKey>{{"selling", "A"}}, false}));
  EXPECT_FALSE(ledger_held_item_passes(HeldItem{"sold", 1, {}}, HeldSelection{100, std::nullopt, true}));
  EXPECT_TRUE(ledger_held_item_passes(HeldItem{"sold", 1, {}}, HeldSelection{100, std::nullopt, false}));
}

TEST(LedgerPredicates, OrderAskIdsAndTradeMatch) {
  const LedgerTypedReference refs[] = {{"order", "1"}, {"ask", "2"}, {"bid", "3"}, {"Order", "4"}};
  std::set<std::string> ids;
  ledger_order_and_ask_ids(refs, ids);
  EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));

  const TradeKey trade{"selling", "A"};
  const TradeMatchEntry flagged[] = {{"selling", "A", true}};
  const TradeMatchEntry unflagged[] = {{"selling", "A", false}};
  EXPECT_TRUE(ledger_trade_match(trade, flagged, std::nullopt, false));
  EXPECT_FALSE(ledger_trade_match(trade, unflagged, std::nullopt, true));
  EXPECT_TRUE(ledger_trade_match(trade, unflagged, trade, false));
  EXPECT_TRUE(ledger_trade_match(trade, {}, std::nullopt, true));
  EXPECT_FALSE(ledger_trade_match(trade, {}, std::nullopt, false));
  EXPECT_FALSE(ledger_trade_match(trade, {}, TradeKey{"selling", "B"}, true));
}

TEST(LedgerPredicates, FindByKindAndExternalIdWalksForward) {
  std::vector<MarketState> states(4);
  states[0].kind = states[2].kind = states[3].kind = "selling";
  states[0].external_id = states[2].external_id = "A";
  states[3].external_id = "B";
  auto first = ledger_find_by_kind_external_id(states, 0, "selling", "A");
  EXPECT_EQ(first.index, 0u);
  auto second = ledger_find_by_kind_external_id(states, first.next, "selling", "A");
  EXPECT_EQ(second.index, 2u);
  EXPECT_FALSE(ledger_find_by_kind_external_id(states, second.next, "selling", "A").index);
}

}  // namespace
}  // namespace nivra::legacy
