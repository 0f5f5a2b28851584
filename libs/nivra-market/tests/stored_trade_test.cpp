#include <gtest/gtest.h>

#include "nivra-base/json_tree.hpp"
#include "nivra-market/kream_draft.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::testing::fixture;
using nm::testing::kListTime;

namespace {

const std::string kTei = "TRADE_EVIDENCE_INVALID";

struct Stored {
  nm::PageResponse page;
  nm::PageBody body;
  std::string text;
  std::string digest;
};

Stored stored() {
  auto ev = nm::testing::resolved_bidding_evidence();
  Stored s;
  s.page = nm::testing::page_response_of(ev);
  s.body = nm::PageBody{1, s.page, ev.trade_evidence};
  s.text = nm::page_body_encode(s.body).value();
  s.digest = nm::market_digest_hex(s.text);
  return s;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

nm::MarketRunRecord run() {
  nm::MarketScope scope{"lab-main", std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                        std::string(64, 'd'), std::string(64, 'e'), 1};
  return nm::MarketRunRecord{scope, "8c1f0e52-3a7d-4b1e-9f00-000000000001", "active", kListTime - 600, 2};
}

}  // namespace

TEST(StoredTrade, ResolvedPageMakesAValidTypedPage) {
  auto s = stored();
  ASSERT_EQ(s.body.rows.size(), 2u);
  EXPECT_TRUE(nm::page_body_check(s.body, s.page));
  auto typed = nm::typed_page_body_check(s.page, s.text, s.digest, std::nullopt);
  ASSERT_TRUE(typed) << typed.error().code;
  EXPECT_TRUE(nm::trade_evidence_verify(*typed).value().empty());  // no detail read times here
  EXPECT_EQ(nm::typed_page_first_list_observed(*typed).value(), kListTime);
  // Every row reads back to itself and writes the same bytes.
  for (const auto& row : s.body.rows) {
    const std::string text = nm::row_evidence_serialize(row);
    auto again = nm::row_evidence_parse(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, [&] { auto r = row; r.evidence_length = 0; return r; }());
    EXPECT_EQ(nm::row_evidence_serialize(*again), text);
  }
}

TEST(StoredTrade, RowFamilyReading) {
  auto s = stored();
  const std::string row = nm::row_evidence_serialize(s.body.rows[0]);
  ASSERT_TRUE(row.contains(R"("detail_cycle":null)"));
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {replaced(row, R"({"row_index":0,)", R"({"row_index":0,"row_index":0,)"), false},
      {replaced(row, R"({"row_index":0,)", R"({"extra":1,"row_index":0,)"), false},
      {replaced(row, R"({"row_index":0,)", R"({"row_index":0.0,)"), false},
      {replaced(row, R"({"row_index":0,)", R"({"row_index":-1,)"), false},
      {replaced(row, R"("category":0,)", R"("category":9,)"), true},
      {replaced(row, R"("category":0,)", R"("category":256,)"), false},
      {replaced(row, R"("detail_cycle":null,)", ""), true},
      {replaced(row, R"("detail_cycle":null,)", R"("detail_cycle":null,"detail_cycle":null,)"), false},
      {replaced(row, R"("role":0,)", R"("Role":0,)"), false},
      {replaced(row, R"(,"origin":0})", "}"), false},
      {replaced(row, R"("role":0,)", R"("role":6,)"), true},
      {replaced(row, R"("evidence_digest")", R"("evidence_digest_")"), false},
      {row.substr(0, row.size() - 1) + R"(,"detail_read_at":null})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nm::row_evidence_parse(c.text).has_value(), c.reads) << c.text;
}

TEST(StoredTrade, NonCanonicalOrBrokenBodiesAreInvalid) {
  auto s = stored();
  auto check = [&](const std::string& body) {
    auto typed = nm::typed_page_body_check(s.page, body, nm::market_digest_hex(body), std::nullopt);
    return typed ? std::string("OK") : typed.error().code;
  };
  EXPECT_EQ(check(s.text), "OK");
  // Reads, but the writer leaves these out or writes them: not the stored bytes.
  EXPECT_EQ(check(replaced(s.text, R"("evidence_digest":)", R"("ship_deadline":null,"evidence_digest":)")), kTei);
  EXPECT_EQ(check(replaced(s.text, R"("detail_cycle":null,)", "")), kTei);
  EXPECT_EQ(check(s.text + " "), kTei);
  EXPECT_EQ(check(replaced(s.text, R"("category":0,)", R"("category":9,)")), kTei);
  EXPECT_EQ(check(replaced(s.text, R"("role":0,)", R"("role":6,)")), kTei);
  EXPECT_EQ(check(replaced(s.text, R"("origin":0})", R"("origin":2})")), kTei);
  EXPECT_EQ(check(replaced(s.text, R"("version":1,)", R"("version":2,)")), kTei);
  // A digest that is not the body's.
  EXPECT_EQ(nm::typed_page_body_check(s.page, s.text, std::string(64, '0'), std::nullopt).error().code, kTei);

  // Row rules on values the reader accepts.
  auto with_row = [&](auto change) {
    auto body = s.body;
    change(body.rows[0]);
    nm::trade_evidence_digests(body.rows[0]);
    return nm::page_body_check(body, s.page);
  };
  EXPECT_TRUE(with_row([](nm::TradeEvidenceRow&) {}));
  EXPECT_FALSE(with_row([](nm::TradeEvidenceRow& r) { r.references.resize(25, r.references[0]); }));
  EXPECT_FALSE(with_row([](nm::TradeEvidenceRow& r) { r.ship_deadline = "2024-03-10T15:00:00+09:00"; }));
  EXPECT_FALSE(with_row([](nm::TradeEvidenceRow& r) { r.listed_ask = "1001"; }));
  EXPECT_FALSE(with_row([](nm::TradeEvidenceRow& r) { r.detail_read_at = 1; }));  // no detail observation
  EXPECT_FALSE(with_row([](nm::TradeEvidenceRow& r) { r.list_signature = std::string(64, 'A'); }));
  auto refs24 = [](nm::TradeEvidenceRow& r) {
    while (r.references.size() < 24) r.references.push_back(r.references[0]);
  };
  EXPECT_TRUE(with_row(refs24));
  // Role and source pairs, value forms and the "A-SW" prefix (the row's order id is 1001).
  auto with_ref = [&](nm::Reference ref) { return with_row([&](nm::TradeEvidenceRow& r) { r.references.push_back(ref); }).has_value(); };
  EXPECT_TRUE(with_ref({"A-SW1001", "oid", 2, 0}));
  EXPECT_FALSE(with_ref({"A-SW1002", "oid", 2, 0}));
  EXPECT_FALSE(with_ref({"A-SW1001", "ask_oid", 2, 0}));
  EXPECT_FALSE(with_ref({"a b", "oid", 2, 0}));
  EXPECT_FALSE(with_ref({"1001", "detail_response.id", 0, 0}));  // a detail-only source from the list
  EXPECT_FALSE(with_ref({"1001", "requested_ask_id", 0, 1}));    // detail origin without a detail read
  EXPECT_FALSE(with_ref({"1002", "order_no", 1, 0}));            // one role, two values
  EXPECT_FALSE(with_row([](nm::TradeEvidenceRow& r) {
    for (auto& ref : r.references)
      if (ref.role == 1) ref.value = "x1001";
  }));
  // The digests themselves are part of the check.
  auto body = s.body;
  body.rows[0].evidence_digest = std::string(64, '0');
  EXPECT_EQ(nm::page_body_check(body, s.page).error().code, kTei);
}

TEST(StoredTrade, ReceiptsBindTheTypedPageToTheRun) {
  auto s = stored();
  auto typed = nm::typed_page_body_check(s.page, s.text, s.digest, std::nullopt).value();
  const std::string key = nm::market_scope_key(run().scope).value();
  auto built = nm::receipt_body_build(key, run(), s.page, typed, s.page.observed_at).value();
  const std::string receipt = nm::receipt_body_serialize(built.receipt).value();
  auto verify = [&](std::string_view receipt_text, std::string_view receipt_digest) {
    auto pair = nm::typed_page_pair_verify(s.text, s.digest, static_cast<std::int64_t>(s.text.size()), receipt_text,
                                           receipt_digest, key, run(), s.page);
    return pair ? std::string("OK") : pair.error().code;
  };
  EXPECT_EQ(verify(receipt, built.digest), "OK");
  EXPECT_EQ(nm::typed_page_pair_verify(s.text, s.digest, static_cast<std::int64_t>(s.text.size()) + 1, receipt,
                                       built.digest, key, run(), s.page)
                .error()
                .code,
            kTei);
  // Reordered or padded receipts read but are not the stored bytes.
  const std::string padded = receipt + std::string(nm::kReceiptMaxBytes - receipt.size(), ' ');
  EXPECT_EQ(verify(padded, nm::market_digest_hex(padded)), kTei);
  auto reordered = replaced(receipt, R"({"version":1,)", "{");
  reordered = replaced(reordered, R"(})", R"(,"version":1})");
  EXPECT_TRUE(nm::receipt_body_parse(reordered));
  EXPECT_EQ(verify(reordered, nm::market_digest_hex(reordered)), kTei);
  EXPECT_FALSE(nm::receipt_body_parse(replaced(receipt, R"("version":1,)", R"("version":1.0,)")));
  EXPECT_FALSE(nm::receipt_body_parse(replaced(receipt, R"({"version":1,)", R"({"version":1,"extra":1,)")));
  // saved_at may equal the page's observedAt, not precede it.
  auto early = built.receipt;
  early.saved_at -= 1;
  const std::string early_text = nm::receipt_body_serialize(early).value();
  EXPECT_EQ(verify(early_text, nm::market_digest_hex(early_text)), kTei);

  EXPECT_TRUE(nm::receipt_body_run_match(built.receipt, built.digest, run()).value());
  auto other_run = run();
  other_run.run_id.back() = '2';
  EXPECT_FALSE(nm::receipt_body_run_match(built.receipt, built.digest, other_run).value());
  EXPECT_EQ(nm::receipt_body_run_match(built.receipt, std::string(64, '0'), run()).error().code, kTei);
  auto rebuilt = nm::receipt_body_rebuild(built.receipt, key, other_run, s.page).value();
  EXPECT_NE(rebuilt.receipt.stable_id, built.receipt.stable_id);
  EXPECT_NE(rebuilt.receipt.ticket_digest, built.receipt.ticket_digest);
  auto same = rebuilt.receipt;
  same.stable_id = built.receipt.stable_id;
  same.ticket_digest = built.receipt.ticket_digest;
  EXPECT_EQ(same, built.receipt);
}

TEST(StoredTrade, CapsHoldAtTheirValueAndRefuseOneByteOver) {
  EXPECT_TRUE(nm::typed_page_within_cap(67'108'864));
  EXPECT_FALSE(nm::typed_page_within_cap(67'108'865));
  EXPECT_TRUE(nm::receipt_within_cap(4'096));
  EXPECT_FALSE(nm::receipt_within_cap(4'097));
  EXPECT_TRUE(nm::evidence_within_cap(1'048'576));
  EXPECT_FALSE(nm::evidence_within_cap(1'048'577));
  auto s = stored();
  const std::string huge = s.text + std::string(nm::kTypedPageMaxBytes + 1 - s.text.size(), ' ');
  EXPECT_EQ(nm::typed_page_body_check(s.page, huge, nm::market_digest_hex(huge), std::nullopt).error().code, kTei);
  const std::string evidence_over(nm::kEvidenceMaxBytes + 1, ' ');
  EXPECT_EQ(nm::evidence_parse(evidence_over).error().kind, nivra::base::JsonErrorKind::kInputTooLarge);
  const std::string evidence_at(nm::kEvidenceMaxBytes, ' ');
  EXPECT_NE(nm::evidence_parse(evidence_at).error().kind, nivra::base::JsonErrorKind::kInputTooLarge);
}

TEST(StoredTrade, ReplayMaterialIgnoresTimesDigestsAndDeadlines) {
  auto s = stored();
  auto typed = nm::typed_page_body_check(s.page, s.text, s.digest, std::nullopt).value();
  const std::string first = nm::market_replay_material_digest(typed).value();
  auto tree = nivra::base::json_tree_parse(s.text).value();
  tree["page"]["observedAt"] = 99;
  for (auto& row : tree["page"]["rows"]) row["observedAt"] = 99;
  for (auto& row : tree["rows"]) {
    row["row"]["observedAt"] = 99;
    row["list_observed_at_seconds"] = 98;
    if (!row["detail_observed_at_seconds"].is_null()) row["detail_observed_at_seconds"] = 99;
    row["evidence_digest"] = std::string(64, 'f');
    row.erase("ship_deadline");
  }
  nm::TypedPage later{s.page, nivra::base::json_tree_compact(tree), "", std::nullopt};
  later.digest = nm::market_digest_hex(later.body);
  EXPECT_EQ(nm::market_replay_material_digest(later).value(), first);
  tree["rows"][1]["detail_observed_at_seconds"] = nullptr;  // a null stays null
  later.body = nivra::base::json_tree_compact(tree);
  later.digest = nm::market_digest_hex(later.body);
  EXPECT_NE(nm::market_replay_material_digest(later).value(), first);
  tree.erase("rows");
  later.body = nivra::base::json_tree_compact(tree);
  later.digest = nm::market_digest_hex(later.body);
  EXPECT_EQ(nm::market_replay_material_digest(later).error().code, kTei);
  later.body = "{";
  later.digest = nm::market_digest_hex(later.body);
  EXPECT_EQ(nm::market_replay_material_digest(later).error().code, "INVALID_DATA");
}

TEST(ValidatedTraversal, EvidenceRecordReadsStrictlyAndSortsEntries) {
  nm::ReceiptBody receipt{1, std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4'), 100, 1, 5};
  auto entry = [&](std::string category, std::uint32_t page) {
    return nm::EvidenceEntry{category, page, std::string(64, '5'), std::string(64, '4'), std::string(64, '6'), receipt,
                             std::string(64, '7'), std::string(64, '7'), 4, 6, 7, 100};
  };
  nm::Evidence evidence{1, std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 7,
                        {entry("inventory_shipped", 10), entry("inventory_shipped", 2), entry("inventory_in_stock", 1)}};
  nm::evidence_entries_sort(evidence.entries);
  EXPECT_EQ(evidence.entries[0].category, "inventory_in_stock");
  EXPECT_EQ(evidence.entries[1].page, 2u);
  const std::string text = nm::evidence_serialize(evidence).value();
  EXPECT_EQ(nm::evidence_parse(text).value(), evidence);
  EXPECT_FALSE(nm::evidence_parse(replaced(text, R"({"version":1,)", R"({"version":1,"x":1,)")));
  EXPECT_FALSE(nm::evidence_parse(replaced(text, R"(,"replay_bytes":100})", "}")));
  EXPECT_TRUE(nm::evidence_parse(replaced(text, R"({"version":1,)", R"({"version":2,)")));  // read; the version test refuses it
  EXPECT_FALSE(nm::evidence_parse(replaced(text, R"("receipt":{"version":1,)", R"("receipt":{"version":1,"extra":0,)")));
}

TEST(StoredTrade, BuildingThePageAndItsTypedPage) {
  const auto ev = nm::testing::resolved_bidding_evidence();
  nm::NormalizedListPage n;
  n.total = ev.total;
  n.observations = ev.rows;
  n.trade_rows = ev.trade_evidence;
  n.next_cursor = ev.next_cursor;
  n.running_raw_count = ev.rows.size();
  n.observed_at = ev.observed_at;
  n.category = 0;
  auto page = nm::market_page_response(n, 1, std::nullopt).value();
  EXPECT_EQ(page.raw_count, 2u);
  EXPECT_TRUE(page.normalization_complete);
  auto typed = nm::market_trade_rows_check(n, page);
  ASSERT_TRUE(typed) << typed.error().code;
  EXPECT_TRUE(nm::typed_page_body_check(page, typed->body, typed->digest, std::nullopt));

  auto code = [&](auto change, std::uint32_t number = 1, std::optional<std::string> cursor = std::nullopt) {
    auto copy = n;
    change(copy);
    auto built = nm::market_page_response(copy, number, cursor);
    return built ? std::string("OK") : built.error().code;
  };
  auto same = [](nm::NormalizedListPage&) {};
  EXPECT_EQ(code(same, 1, "c_1"), "INVALID_DATA");  // page 1 has no cursor
  EXPECT_EQ(code(same, 2), "INVALID_DATA");         // later pages have one
  EXPECT_EQ(code(same, 2, "c_1"), "OK");
  EXPECT_EQ(code(same, 101, "c_1"), "INVALID_DATA");
  EXPECT_EQ(code([](auto& c) { c.next_cursor = "1"; }), "INVALID_DATA");
  EXPECT_EQ(code([](auto& c) { c.running_raw_count += 1; }), "INVALID_DATA");
  EXPECT_EQ(code([](auto& c) { c.unresolved.push_back(nm::UnresolvedAsk{"9", std::string(64, 'a'), {}, 2}); }),
            "INVALID_DATA");  // not on selling_bidding
  EXPECT_EQ(code([](auto& c) { c.observations[0].kind = "inventory"; }), "INVALID_DATA");
  EXPECT_EQ(code([](auto& c) { c.total = 10'001; }), "INVALID_DATA");

  auto stored = page;
  stored.next_cursor = "c_3";
  EXPECT_EQ(nm::market_trade_rows_check(n, stored).error().code, kTei);
}

TEST(ValidatedTraversal, EvidenceIsTestedAgainstItsRun) {
  auto s = stored();
  const auto ev = nm::testing::resolved_bidding_evidence();
  auto typed = nm::typed_page_body_check(s.page, s.text, s.digest, std::nullopt).value();
  const nm::MarketRunRecord r = run();
  const std::string key = nm::market_scope_key(r.scope).value();
  const std::int64_t saved_at = s.page.observed_at + 60;
  auto receipt = nm::receipt_body_build(key, r, s.page, typed, saved_at).value();
  const std::string material = nm::market_traversal_material_digest(s.page, typed, ev.material_digest.value()).value();
  nm::EvidenceEntry entry{s.page.category, s.page.page, nm::page_response_digest(s.page), s.digest, receipt.digest,
                          receipt.receipt, material, material, kListTime, saved_at, saved_at + 30, s.text.size()};
  nm::Evidence evidence{1, nm::market_scope_digest(r.scope), nm::market_run_digest(r), nm::market_pages_digest(r, {s.page}),
                        saved_at + 30, {entry}};
  const nm::WorkroomCheck workroom = [](const nm::MarketRunRecord&, const std::vector<nm::PageResponse>&) {
    return nm::MarketStatus{};
  };
  auto test = [&](auto change) {
    auto e = evidence;
    auto scope = r.scope;
    std::vector<nm::PageResponse> pages = {s.page};
    change(e, scope, pages);
    auto ok = nm::market_validation_evidence_test(scope, r, pages, e, workroom);
    return ok ? std::string("OK") : ok.error().code;
  };
  using E = nm::Evidence;
  using S = nm::MarketScope;
  using P = std::vector<nm::PageResponse>;
  EXPECT_EQ(test([](E&, S&, P&) {}), "OK");
  EXPECT_EQ(test([](E& e, S&, P&) { e.verified_at += 1; }), "COLLECTION_CLOCK_INVALID");
  EXPECT_EQ(test([&](E& e, S&, P&) { e.entries[0].replay_list_at = saved_at - 1; }), "COLLECTION_CLOCK_INVALID");
  EXPECT_EQ(test([](E& e, S&, P&) { e.entries[0].replay_bytes = 0; }), "TRAVERSAL_EVIDENCE_INVALID");
  EXPECT_EQ(test([](E& e, S&, P&) { e.entries[0].replay_material_digest = std::string(64, '0'); }),
            "TRAVERSAL_EVIDENCE_INVALID");
  EXPECT_EQ(test([](E& e, S&, P&) { e.version = 2; }), "TRAVERSAL_EVIDENCE_INVALID");
  EXPECT_EQ(test([](E& e, S&, P& p) {
              e.entries.push_back(e.entries[0]);
              p.push_back(p[0]);
            }),
            "TRAVERSAL_EVIDENCE_INVALID");
  EXPECT_EQ(test([](E&, S& scope, P&) { scope.generation += 1; }), "SCOPE_MISMATCH");
  EXPECT_EQ(test([](E& e, S&, P& p) {
              e.entries.clear();
              p.clear();
              e.pages_digest = nm::market_pages_digest(run(), {});
            }),
            "COLLECTION_INCOMPLETE");
  EXPECT_EQ(test([](E& e, S&, P&) { e.entries[0].receipt.saved_at -= 1; }), "TRAVERSAL_EVIDENCE_INVALID");
  const nm::WorkroomCheck refusing = [](const nm::MarketRunRecord&, const std::vector<nm::PageResponse>&) {
    return nm::MarketStatus(nm::market_fail("CHECKPOINT_CONFLICT"));
  };
  EXPECT_EQ(nm::market_validation_evidence_test(r.scope, r, {s.page}, evidence, refusing).error().code,
            "CHECKPOINT_CONFLICT");
  // The replay of the same page read later has the same material.
  auto tree = nivra::base::json_tree_parse(s.text).value();
  tree["page"]["observedAt"] = s.page.observed_at + 500;
  nm::TypedPage later{s.page, nivra::base::json_tree_compact(tree), "", std::nullopt};
  later.digest = nm::market_digest_hex(later.body);
  auto later_page = s.page;
  later_page.observed_at += 500;
  EXPECT_EQ(nm::market_traversal_material_digest(later_page, later, ev.material_digest.value()).value(), material);
}
