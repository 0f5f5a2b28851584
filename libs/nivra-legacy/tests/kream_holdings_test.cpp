#include "nivra-legacy/kream_holdings.hpp"

#include <gtest/gtest.h>

#include "held_fixture.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {
namespace {

using testing::ask_ref;
using testing::code_of;
using testing::kViewT0;
using testing::observed;
using testing::test_scope;

LedgerObservation selling(const std::string& id, std::vector<LedgerReference> refs, std::string product = "456") {
  LedgerObservation row = observed("selling", id, "sale", kViewT0);
  row.references = std::move(refs);
  row.product_id = std::move(product);
  return row;
}

TEST(KreamHoldings, RowRules) {
  EXPECT_EQ(ledger_epoch_text(-1).value(), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(ledger_epoch_text(0).value(), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(code_of(ledger_epoch_text(std::numeric_limits<std::int64_t>::max())), "RECONCILIATION_FAILED");

  const struct {
    const char* why;
    LedgerObservation row;
    std::optional<std::string> ask;
  } asks[] = {
      {"two equal asks", selling("123", {ask_ref("ask", "123"), ask_ref("ask", "123")}), "123"},
      {"asks disagree", selling("123", {ask_ref("ask", "123"), ask_ref("ask", "124")}), std::nullopt},
      {"leading zero", selling("0123", {ask_ref("ask", "0123")}), std::nullopt},
      {"over u64", selling("18446744073709551616", {ask_ref("ask", "18446744073709551616")}), std::nullopt},
      {"no ask reference", selling("123", {ask_ref("order", "123")}), std::nullopt},
      {"ask-coded id", selling("A-XY123", {ask_ref("ask", "123")}), "123"},
      {"not ask-coded", selling("A-X1123", {ask_ref("ask", "123")}), std::nullopt},
      {"ask names another trade", selling("S-1", {ask_ref("ask", "123")}), std::nullopt},
  };
  for (const auto& c : asks) EXPECT_EQ(kream_holding_ask_id(c.row), c.ask) << c.why;
  auto inventory = selling("123", {ask_ref("ask", "123")});
  inventory.kind = "inventory";
  EXPECT_EQ(kream_holding_ask_id(inventory), std::nullopt);

  for (const auto& [product, kept] : std::vector<std::pair<std::string, bool>>{{"123", true},
                                                                               {"0123", false},
                                                                               {"12a", false},
                                                                               {"18446744073709551616", false},
                                                                               {"", false},
                                                                               {"18446744073709551615", true}}) {
    EXPECT_EQ(kream_holding_product_id(selling("1", {}, product)).has_value(), kept) << product;
  }

  const struct {
    const char* kind;
    const char* id;
    std::vector<LedgerReference> refs;
    bool self;
  } selves[] = {
      {"inventory", "55", {ask_ref("storage_id", "55")}, true},
      {"inventory", "55", {ask_ref("ask", "55")}, false},
      {"inventory", "55", {}, false},
      {"selling", "A-XY789", {ask_ref("order", "789")}, true},
      {"selling", "A-XY789", {ask_ref("order", "78")}, false},
      {"selling", "789", {ask_ref("order", "789")}, true},
      {"selling", "789", {ask_ref("oid", "789")}, false},
      {"other", "789", {ask_ref("ask", "789")}, false},
  };
  for (const auto& c : selves) {
    auto row = selling(c.id, c.refs);
    row.kind = c.kind;
    EXPECT_EQ(observation_self_referenced(row), c.self) << c.kind << " " << c.id;
  }

  const struct {
    const char* status;
    std::optional<std::string_view> group;
  } groups[] = {{"bid", "bidding"},       {"storage_retrieving", "inStock"}, {"inspection_failed", "pending"},
                {"unknown", "pending"},   {"settled", ""},                   {"canceled", ""},
                {"returned", std::nullopt}};
  for (const auto& c : groups) EXPECT_EQ(kream_holding_group(c.status), c.group) << c.status;
}

TEST(KreamHoldings, GoneTest) {
  const TradeKey listed{"selling", "1"};
  const TradeKey missing{"selling", "2"};
  WholeListingEvidence all{{listed}, 100, false};
  WholeListingEvidence active{{listed}, 100, true};
  WholeListingEvidence untimed{{listed}, std::nullopt, false};
  WholeListingEvidence empty{{}, 100, true};
  const struct {
    const char* why;
    const char* status;
    std::int64_t time;
    TradeKey key;
    const WholeListingEvidence& evidence;
    bool gone;
  } cases[] = {
      {"missing, seen at the listing time", "bid", 100, missing, all, true},
      {"missing, seen after the listing", "bid", 101, missing, all, false},
      {"listed", "bid", 50, listed, all, false},
      {"evidence without a time", "bid", 50, missing, untimed, false},
      {"held but not active, active-only listing", "sale", 50, missing, active, false},
      {"held but not active, full listing", "sale", 50, missing, all, true},
      {"active status, active-only listing", "inspecting", 50, missing, active, true},
      {"empty listing", "bid", 100, listed, empty, true},
  };
  for (const auto& c : cases) EXPECT_EQ(kream_holding_gone(c.status, c.time, c.key, c.evidence), c.gone) << c.why;
}

TEST(KreamHoldings, HeldRowsCountsAndOrderFromTheView) {
  testing::ViewLedger ledger;
  ledger.apply_batches();
  auto held = kream_holdings_read(ledger.s.store, test_scope());
  ASSERT_TRUE(held) << held.error().code;
  // S-3 (settled) and S-4 (canceled) are no longer held; I-9 has no overlay evidence.
  std::vector<std::string> keys;
  for (const auto& row : held->rows) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"inventory:I-1", "selling:S-1", "selling:S-2"}));
  EXPECT_EQ(held->counts, (KreamHoldingCounts{1, 1, 1}));
  EXPECT_EQ(held->revision, 5);  // base 3 + two batches
  EXPECT_EQ(held->last_observed_at, ledger_epoch_text(kViewT0 + 86'400).value());
  EXPECT_EQ(held->whole_synced_at, std::nullopt);
  EXPECT_TRUE(held->gone_rows.empty() && held->unconfirmed_rows.empty());
  const auto& sale = held->rows[2];
  EXPECT_EQ(sale.group, "pending");
  EXPECT_EQ(sale.price, "150000");
  EXPECT_EQ(sale.option, "270");
  EXPECT_EQ(sale.observed_at, ledger_epoch_text(kViewT0 + 86'400).value());
  EXPECT_EQ(sale.ask_id, std::nullopt);
  EXPECT_EQ(held->rows[0].price, std::nullopt);

  // Another scope has no view: empty, revision 0; a bad scope is refused.
  auto other = test_scope();
  other.workspace = "lab-other";
  EXPECT_EQ(kream_holdings_read(ledger.s.store, other).value(), KreamHoldings{});
  EXPECT_EQ(code_of(kream_holdings_read(ledger.s.store, {"bad scope", "", ""})), "INVALID_SCOPE");
  EXPECT_FALSE(ledger.s.db().in_transaction());
}

TEST(KreamHoldings, ActiveOnlyListingMarksMissingActiveRowsGone) {
  testing::HeldRuns runs;
  auto stored = observed("inventory", "I-5", "storage_expired", 100);
  runs.run({observed("selling", "S-9", "bid", 100), observed("selling", "S-2", "sale", 100), stored}, {});
  {
    // One receipt, not active-only: no sync time, nothing gone.
    auto held = kream_holdings_read(runs.s.store, test_scope()).value();
    EXPECT_EQ(held.whole_synced_at, std::nullopt);
    EXPECT_EQ(held.rows.size(), 3u);
    EXPECT_EQ(held.rows[0].key, "inventory:I-5");
    EXPECT_EQ(held.rows[0].group, "inStock");
  }
  runs.run({observed("selling", "S-3", "bid", 200)}, {.active_only = true});
  auto held = kream_holdings_read(runs.s.store, test_scope());
  ASSERT_TRUE(held) << held.error().code;
  EXPECT_EQ(held->whole_synced_at, "1970-01-01T00:03:20+00:00");
  // The sale is not an active status: an active-only listing cannot prove it gone.
  std::vector<std::string> rows, gone;
  for (const auto& row : held->rows) rows.push_back(row.key);
  for (const auto& row : held->gone_rows) gone.push_back(row.key);
  EXPECT_EQ(rows, (std::vector<std::string>{"selling:S-2", "selling:S-3"}));
  EXPECT_EQ(gone, (std::vector<std::string>{"inventory:I-5", "selling:S-9"}));
  EXPECT_EQ(held->counts, (KreamHoldingCounts{1, 0, 1}));

  auto evidence = kream_whole_listing_evidence(runs.s.store, test_scope()).value().value();
  EXPECT_EQ(evidence, (WholeListingEvidence{{{"selling", "S-3"}}, 200, true}));
}

TEST(KreamHoldings, UnresolvedAskRowsAreSetApart) {
  testing::HeldRuns runs;
  auto asked = observed("selling", "555", "bid", 100);
  asked.sale_price = 70'000;
  asked.references = {ask_ref("ask", "555")};
  runs.run({asked, observed("selling", "S-2", "bid", 100)}, {.unresolved = {"selling:555"}, .unresolved_at = 150});
  auto held = kream_holdings_read(runs.s.store, test_scope());
  ASSERT_TRUE(held) << held.error().code;
  ASSERT_EQ(held->unconfirmed_rows.size(), 1u);
  EXPECT_EQ(held->unconfirmed_rows[0].key, "selling:555");
  EXPECT_EQ(held->unconfirmed_rows[0].price, std::nullopt);
  EXPECT_EQ(held->unconfirmed_rows[0].ask_id, "555");
  ASSERT_EQ(held->rows.size(), 1u);
  EXPECT_EQ(held->counts, (KreamHoldingCounts{1, 0, 0}));
}

// Receipts written straight into the table, to set revisions and flags at will.
struct RawReceipts {
  testing::OverlayStore s;
  int n = 0;
  RawReceipts() {
    testing::raw_exec(s.db(), "INSERT INTO ledger_overlay_scopes VALUES('" + ledger_scope_key(test_scope()).value() +
                                  "','lab-main','" + test_scope().owner_hash + "','" + test_scope().account_hash +
                                  "',1)");
  }
  void put(std::int64_t revision, std::vector<LedgerObservation> rows, bool active_only,
           const LegacyScope& scope = test_scope()) {
    LedgerWholeRequest request;
    request.scope = scope;
    request.receipt_id = testing::hex_id("raw-" + std::to_string(++n));
    request.rows = std::move(rows);
    request.active_only = active_only;
    LedgerWholeReceipt receipt;
    receipt.scope = test_scope();
    receipt.receipt_id = request.receipt_id;
    receipt.overlay_revision = revision;
    const auto body = ledger_encode_plain(request);
    const auto result = ledger_encode_plain(receipt);
    ASSERT_TRUE(body && result);
    auto put = ledger_exec(s.db(), "INSERT INTO ledger_overlay_whole_receipts VALUES(?,?,?,?,?,?)",
                           {ledger_scope_key(test_scope()).value(), request.receipt_id, ledger_digest_hex(*body),
                            *body, *result, ledger_digest_hex(*result)});
    ASSERT_TRUE(put) << put.error().code;
  }
};

TEST(KreamHoldings, WholeListingEvidenceFromTheTwoNewestReceipts) {
  const auto row = [](const std::string& id, std::int64_t at) { return observed("selling", id, "bid", at); };
  const TradeKey a{"selling", "A"}, b{"selling", "B"}, c{"selling", "C"};
  const struct {
    const char* why;
    std::int64_t older, newer;
    bool older_active, newer_active;
    std::optional<WholeListingEvidence> expected;
  } cases[] = {
      {"consecutive revisions", 7, 8, false, false, WholeListingEvidence{{a, b, c}, 300, false}},
      {"revisions apart", 5, 8, false, false, WholeListingEvidence{{a, b, c}, std::nullopt, false}},
      {"only the older is active-only", 7, 8, true, false, WholeListingEvidence{{a, b, c}, 300, false}},
      {"newest active-only", 5, 8, false, true, WholeListingEvidence{{c}, 300, true}},
      {"older at the largest revision", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
       false, false, WholeListingEvidence{{a, b, c}, std::nullopt, false}},
  };
  for (const auto& k : cases) {
    RawReceipts raw;
    raw.put(1, {row("old", 50)}, false);  // a third, older receipt is never read
    raw.put(k.older, {row("A", 100), row("B", 200)}, k.older_active);
    raw.put(k.newer, {row("C", 300)}, k.newer_active);
    auto evidence = kream_whole_listing_evidence(raw.s.store, test_scope());
    ASSERT_TRUE(evidence) << k.why << " " << evidence.error().code;
    EXPECT_EQ(*evidence, k.expected) << k.why;
  }

  RawReceipts empty;
  EXPECT_EQ(kream_whole_listing_evidence(empty.s.store, test_scope()).value(), std::nullopt);
  // Two consecutive receipts without rows take the time of the stored batches: none here.
  empty.put(3, {}, false);
  empty.put(4, {}, false);
  EXPECT_EQ(kream_whole_listing_evidence(empty.s.store, test_scope()).value(),
            (WholeListingEvidence{{}, std::nullopt, false}));
  EXPECT_EQ(kream_whole_synced_at(empty.s.store, test_scope()).value(), "1970-01-01T00:00:00+00:00");

  const struct {
    const char* why;
    const char* sql;
  } damaged[] = {
      {"request digest", "UPDATE ledger_overlay_whole_receipts SET request_digest=lower(hex(randomblob(32)))"},
      {"result digest", "UPDATE ledger_overlay_whole_receipts SET result_digest=lower(hex(randomblob(32)))"},
      {"result unreadable", "UPDATE ledger_overlay_whole_receipts SET result='{}',result_digest="
                            "'44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a'"},
  };
  for (const auto& d : damaged) {
    RawReceipts raw;
    raw.put(7, {row("A", 100)}, false);
    testing::raw_exec(raw.s.db(), d.sql);
    EXPECT_EQ(code_of(kream_whole_listing_evidence(raw.s.store, test_scope())), "RECONCILIATION_FAILED") << d.why;
  }
  RawReceipts foreign;
  auto other = test_scope();
  other.workspace = "lab-else";
  foreign.put(7, {row("A", 100)}, false, other);
  EXPECT_EQ(code_of(kream_whole_listing_evidence(foreign.s.store, test_scope())), "RECONCILIATION_FAILED");
  testing::raw_exec(empty.s.db(), "DROP TABLE ledger_overlay_whole_receipts");
  EXPECT_EQ(kream_whole_listing_evidence(empty.s.store, test_scope()).value(), std::nullopt);
  EXPECT_EQ(kream_whole_synced_at(empty.s.store, test_scope()).value(), std::nullopt);
}

}  // namespace
}  // namespace nivra::legacy
