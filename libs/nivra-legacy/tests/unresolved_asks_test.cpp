#include "nivra-legacy/unresolved_asks.hpp"

#include <gtest/gtest.h>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/whole_listing_records.hpp"
#include "overlay_fixture.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

TEST(UnresolvedAsks, AskIdForms) {
  const std::vector<std::pair<std::string, std::optional<AskKey>>> cases = {
      {"selling:12", AskKey{"selling", "12"}},
      {"inventory:3", AskKey{"inventory", "3"}},
      {"selling:" + std::string(20, '9'), AskKey{"selling", std::string(20, '9')}},
      {"selling:" + std::string(21, '9'), std::nullopt},
      {"selling:012", std::nullopt},
      {"selling:", std::nullopt},
      {"Selling:1", std::nullopt},
      {"selling:1a", std::nullopt},
      {"sell:1", std::nullopt},
      {"selling:1:2", std::nullopt},
      {"selling12", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unresolved_ask_id_parse(text), want) << text;
}

struct Receipts {
  testing::OverlayStore s;
  std::string key = ledger_scope_key(testing::test_scope()).value();
  Receipts() {
    testing::raw_exec(s.db(), "INSERT INTO ledger_overlay_scopes VALUES('" + key + "','w','a','b',9)");
  }
  // Stores a receipt at `revision` whose request lists `ids` as unresolved at `at`.
  void add(std::int64_t revision, bool active_only, const std::string& ids, std::optional<std::int64_t> at) {
    LedgerWholeReceipt receipt;
    receipt.scope = testing::test_scope();
    receipt.receipt_id = testing::hex_id("r" + std::to_string(revision));
    receipt.overlay_revision = revision;
    const auto result = ledger_whole_receipt_body(receipt).value();
    std::string body = "{\"scope\":" + ledger_encode_plain(testing::test_scope()).value() +
                       ",\"unresolvedAskIds\":[" + ids + "]";
    if (at) body += ",\"unresolvedObservedAt\":" + std::to_string(*at);
    if (active_only) body += ",\"activeOnly\":true";
    body += "}";
    ledger_exec(s.db(), "INSERT INTO ledger_overlay_whole_receipts VALUES(?,?,?,?,?,?)",
                {key, receipt.receipt_id, ledger_digest_hex(body), body, result, ledger_digest_hex(result)})
        .value();
  }
};

LedgerObservation naming(const std::string& kind, const std::string& role, const std::string& value,
                         std::int64_t observed_at) {
  auto row = testing::stock_row("T-" + value, observed_at);
  row.kind = kind;
  row.references.push_back({role, value, "order_no", "list"});
  return row;
}

TEST(UnresolvedAsks, WindowAndResolution) {
  Receipts r;
  r.add(6, false, "\"selling:1\"", 50);  // older than the window
  r.add(7, false, "\"selling:2\",\"inventory:55\"", 100);
  r.add(8, false, "\"selling:2\"", 200);
  r.add(9, true, "\"selling:3\"", 150);
  auto map = kream_unresolved_asks(r.s.db(), testing::test_scope(), {});
  ASSERT_TRUE(map) << map.error().code;
  EXPECT_EQ(*map, (UnresolvedAskMap{{{"inventory", "55"}, 100}, {{"selling", "2"}, 200}, {{"selling", "3"}, 150}}));

  const std::map<AskKey, LedgerObservation> latest = {
      {{"selling", "x"}, naming("selling", "ask", "2", 200)},        // as old as the reading: stays
      {{"inventory", "y"}, naming("inventory", "order", "55", 101)},  // newer: resolves
      {{"selling", "z"}, naming("selling", "order", "55", 999)},      // other kind: nothing
  };
  map = kream_unresolved_asks(r.s.db(), testing::test_scope(), latest);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (UnresolvedAskMap{{{"selling", "2"}, 200}, {{"selling", "3"}, 150}}));
  EXPECT_EQ(kream_unresolved_ref_find(naming("selling", "order", "2", 1), *map), (AskKey{"selling", "2"}));
  EXPECT_EQ(kream_unresolved_ref_find(naming("selling", "oid", "2", 1), *map), std::nullopt);

  Receipts bad;
  bad.add(1, false, "\"selling:1\"", std::nullopt);
  EXPECT_EQ(testing::code_of(kream_unresolved_asks(bad.s.db(), testing::test_scope(), {})), "RECONCILIATION_FAILED");
  Receipts wrong_form;
  wrong_form.add(1, false, "\"selling:01\"", 5);
  EXPECT_EQ(testing::code_of(kream_unresolved_asks(wrong_form.s.db(), testing::test_scope(), {})),
            "RECONCILIATION_FAILED");

  auto bare = base::Db::open_memory();
  ASSERT_TRUE(bare);
  EXPECT_EQ(kream_unresolved_asks(*bare, testing::test_scope(), {}).value(), UnresolvedAskMap{});
}

}  // namespace
}  // namespace nivra::legacy
