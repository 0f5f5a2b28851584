#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_json.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nm = nivra::market;

namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c'), kD(64, 'd'), kE(64, 'e');

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Case {
  std::string text;
  bool reads;
};

// One record family: the canonical text reads and writes back byte for byte, and each
// case reads or is refused as it says.
template <class T>
void check_family(const std::string& canonical, std::function<nivra::base::JsonResult<T>(std::string_view)> parse,
                  std::function<std::string(const T&)> write, const std::vector<Case>& cases) {
  auto value = parse(canonical);
  ASSERT_TRUE(value) << canonical;
  EXPECT_EQ(write(*value), canonical);
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.reads) << c.text;
}

const std::string kScopeText = R"({"workspace":"lab-main","ownerHash":")" + kA + R"(","memberHash":")" + kB +
                               R"(","accountHash":")" + kC + R"(","driverHash":")" + kD + R"(","credentialHash":")" +
                               kE + R"(","generation":7})";

const std::string kObservationText =
    R"({"kind":"selling","externalId":"A-SW1","productId":"5","productName":"N \"q\" \\ 나이키\t","modelCode":"M","size":"1","status":"settled","cancelReason":null,"salePrice":1000,"fee":-30,"payout":970,"saleDate":"2024-03-01","settledDate":"2024-03-02","observedAt":1709607600})";

nm::MarketScope scope() { return nm::market_scope_parse(kScopeText).value(); }

}  // namespace

TEST(MarketRecords, ScopeFamily) {
  check_family<nm::MarketScope>(
      kScopeText, nm::market_scope_parse, nm::market_scope_serialize,
      {{replaced(kScopeText, R"("generation":7)", R"("generation":7.0)"), false},
       {replaced(kScopeText, R"("generation":7)", R"("generation":-1)"), false},
       {replaced(kScopeText, R"("generation":7)", R"("generation":"7")"), false},
       {replaced(kScopeText, R"("generation":7)", R"("generation":0)"), true},
       {replaced(kScopeText, R"(,"generation":7)", ""), false},
       {replaced(kScopeText, R"("workspace":"lab-main",)", ""), false},
       {replaced(kScopeText, R"("workspace":"lab-main")", R"("workspace":null)"), false},
       {replaced(kScopeText, R"({"workspace":"lab-main",)", R"({"workspace":"lab-main","workspace":"lab-main",)"), false},
       {replaced(kScopeText, R"({"workspace")", R"({"extra":1,"workspace")"), false},
       {kScopeText + " \n", true},
       {kScopeText + ",", false},
       {"[" + kScopeText + "]", false}});
  // Members in another order read as the same scope and write back in declared order.
  const std::string reordered = R"({"generation":7,"credentialHash":")" + kE + R"(","driverHash":")" + kD +
                                R"(","accountHash":")" + kC + R"(","memberHash":")" + kB + R"(","ownerHash":")" + kA +
                                R"(","workspace":"lab-main"})";
  EXPECT_EQ(nm::market_scope_serialize(nm::market_scope_parse(reordered).value()), kScopeText);
}

TEST(MarketRecords, ObservationFamily) {
  check_family<nm::BusinessObservation>(
      kObservationText, nm::business_observation_parse, nm::business_observation_serialize_stored,
      {{replaced(kObservationText, R"("cancelReason":null,)", ""), true},
       {replaced(kObservationText, R"("salePrice":1000)", R"("salePrice":1.5)"), false},
       {replaced(kObservationText, R"("salePrice":1000)", R"("salePrice":"1000")"), false},
       {replaced(kObservationText, R"("observedAt":1709607600)", R"("observedAt":9223372036854775808)"), false},
       {replaced(kObservationText, R"("status":"settled",)", ""), false},
       {replaced(kObservationText, R"("status":"settled")", R"("status":"")"), true},
       {replaced(kObservationText, R"("kind":"selling")", R"("kind":null)"), false},
       {replaced(kObservationText, R"({"kind")", R"({"size":"2","kind")"), false}});
  auto value = nm::business_observation_serialize(nm::business_observation_parse(kObservationText).value());
  const std::string text = nm::json_compact_text(value);
  EXPECT_TRUE(text.starts_with(R"({"cancelReason":)"));
  EXPECT_TRUE(text.ends_with(R"("status":"settled"})"));
}

TEST(MarketRecords, PageAndCheckpointFamilies) {
  const std::string page = R"({"pageContractVersion":2,"category":"selling_finished","page":1,"cursor":null,"nextCursor":"c_2","total":null,"totalBasis":"unknown","rawCount":3,"normalizationComplete":true,"observedAt":1709607600,"rows":[)" +
                           kObservationText + R"(],"unresolved":[{"index":2,"askId":"55","listDigest":")" + kA + R"("}]})";
  check_family<nm::PageResponse>(
      page, nm::page_response_parse, nm::page_response_serialize,
      {{replaced(page, R"("cursor":null,)", ""), false},
       {replaced(page, R"("total":null,)", ""), false},
       {replaced(page, R"("totalBasis":"unknown")", R"("totalBasis":"Business")"), false},
       {replaced(page, R"("page":1,)", R"("page":4294967296,)"), false},
       {replaced(page, R"("page":1,)", R"("page":0,)"), true},
       {replaced(page, R"("page":1,)", R"("page":1.0,)"), false},
       {replaced(page, R"("page":1,)", R"("page":1,"page":1,)"), false},
       {replaced(page, R"("category":"selling_finished")", R"("category":null)"), false},
       {replaced(page, R"(,"unresolved":[{"index":2,"askId":"55","listDigest":")" + kA + R"("}])", ""), true},
       {replaced(page, R"("index":2,)", ""), false}});
  // An empty unresolved list reads, and is left out when written back.
  const std::string empty_unresolved = replaced(page, R"({"index":2,"askId":"55","listDigest":")" + kA + R"("})", "");
  auto read = nm::page_response_parse(empty_unresolved).value();
  EXPECT_TRUE(read.unresolved.empty());
  EXPECT_FALSE(nm::page_response_serialize(read).contains("unresolved"));

  const std::string checkpoint = R"({"pageContractVersion":2,"page":3,"nextCursor":null,"closed":true,"total":12,"totalBasis":"business","savedRows":12,"savedRawCount":14})";
  check_family<nm::PageCheckpoint>(
      checkpoint, nm::page_checkpoint_parse, nm::page_checkpoint_serialize,
      {{replaced(checkpoint, R"("nextCursor":null,)", ""), true},
       {replaced(checkpoint, R"("total":12,)", ""), true},
       {replaced(checkpoint, R"("closed":true,)", ""), false},
       {replaced(checkpoint, R"("savedRows":12)", R"("savedRows":-1)"), false},
       {replaced(checkpoint, R"("totalBasis":"business")", R"("totalBasis":"RAW")"), false}});
  auto no_total = nm::page_checkpoint_parse(replaced(checkpoint, R"("total":12,)", "")).value();
  EXPECT_EQ(nm::page_checkpoint_serialize(no_total), replaced(checkpoint, R"("total":12,)", R"("total":null,)"));
}

TEST(MarketRecords, OwnedAskAndReceiptFamilies) {
  const std::string owned = R"({"askId":"77","productId":"5","option":"270","price":129000,"revision":1,"needsCheck":false,"active":true})";
  check_family<nm::OwnedAsk>(owned, nm::owned_ask_parse, nm::owned_ask_serialize,
                             {{replaced(owned, R"(,"active":true)", ""), false},
                              {replaced(owned, R"("needsCheck":false)", R"("needsCheck":"false")"), false},
                              {replaced(owned, R"("price":129000)", R"("price":1e3)"), false},
                              {replaced(owned, R"("price":129000)", R"("price":null)"), false}});
  const std::string receipt = R"({"commandId":"cmd-1","operation":"change_existing","askId":"77","phase":"confirmed","revision":2,"price":125000,"replayed":false})";
  check_family<nm::MutationReceipt>(receipt, nm::mutation_receipt_parse, nm::mutation_receipt_serialize,
                                    {{replaced(receipt, R"("price":125000,)", ""), true},
                                     {replaced(receipt, R"("price":125000,)", R"("price":null,)"), true},
                                     {replaced(receipt, R"("revision":2,)", ""), false},
                                     {replaced(receipt, R"("replayed":false)", R"("replayed":0)"), false}});
  auto no_price = nm::mutation_receipt_parse(replaced(receipt, R"("price":125000,)", "")).value();
  EXPECT_EQ(nm::mutation_receipt_serialize(no_price), replaced(receipt, R"("price":125000,)", R"("price":null,)"));

  nm::AskPriceChange change{"cmd-1", "77", "5", "270", 125000, 1};
  auto other = change;
  other.expected_revision = 2;
  EXPECT_NE(nm::market_change_request_hash(scope(), change).value(), nm::market_change_request_hash(scope(), other).value());
  EXPECT_EQ(nm::market_change_request_body(scope(), change), "[" + kScopeText + "," + nm::change_request_serialize(change) + "]");
  auto moved = scope();
  moved.driver_hash = kA;
  EXPECT_EQ(nm::market_change_request_hash(scope(), change).value(), nm::market_change_request_hash(moved, change).value());
}

TEST(MarketErrors, MessagesAndScopeChecks) {
  EXPECT_EQ(nm::market_error_new("SCOPE_MISMATCH").message, "현재 회원·계정·브라우저 범위가 달라 작업을 차단했습니다.");
  for (const char* code : {"STORAGE_ERROR", "RATE_LIMIT_INDEFINITE", "invalid_data", "INVALID_DATA "}) {
    auto e = nm::market_error_new(code);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, "시장 작업의 저장 결과를 확인하지 못했습니다. 원래 요청은 보존합니다.");
  }
  struct ScopeCase {
    std::function<void(nm::MarketScope&)> change;
    bool valid;
  };
  const ScopeCase cases[] = {
      {[](auto&) {}, true},
      {[](auto& s) { s.workspace = std::string(80, 'w'); }, true},
      {[](auto& s) { s.workspace = std::string(81, 'w'); }, false},
      {[](auto& s) { s.workspace = ""; }, false},
      {[](auto& s) { s.workspace = "lab main"; }, false},
      {[](auto& s) { s.workspace = "lab.main"; }, false},
      {[](auto& s) { s.generation = 0; }, false},
      {[](auto& s) { s.generation = 1; }, true},
      {[](auto& s) { s.generation = nm::kScopeGenerationMax; }, true},
      {[](auto& s) { s.generation = nm::kScopeGenerationMax + 1; }, false},
      {[](auto& s) { s.owner_hash[3] = 'A'; }, false},
      {[](auto& s) { s.credential_hash.pop_back(); }, false},
      {[](auto& s) { s.member_hash += "a"; }, false},
  };
  for (const auto& c : cases) {
    auto s = scope();
    c.change(s);
    EXPECT_EQ(nm::market_scope_check(s).has_value(), c.valid) << s.workspace << " " << s.generation;
    if (!c.valid) {
      EXPECT_EQ(nm::market_scope_check(s).error().code, "INVALID_DATA");
    }
  }
  // The key ignores driver, credential and generation; the digest does not.
  auto moved = scope();
  moved.driver_hash = kA;
  moved.credential_hash = kB;
  moved.generation = 8;
  EXPECT_EQ(nm::market_scope_key(scope()).value(), nm::market_scope_key(moved).value());
  EXPECT_EQ(nm::market_scope_key(scope()).value(),
            nivra::base::sha256_hex(R"(["lab-main",")" + kA + R"(",")" + kB + R"(",")" + kC + R"("])"));
  EXPECT_NE(nm::market_scope_digest(scope()), nm::market_scope_digest(moved));
  EXPECT_EQ(nm::market_scope_digest(scope()), nivra::base::sha256_hex(kScopeText));
  EXPECT_EQ(nm::market_scope_bound_check(moved, scope()).error().code, "SCOPE_MISMATCH");
  EXPECT_EQ(nm::market_scope_bound_check(std::nullopt, scope()).error().code, "SCOPE_MISMATCH");
  nm::MarketBinding binding{kA, kB, kC, kD, kE, false};
  EXPECT_EQ(nm::market_binding_check(scope(), binding).error().code, "SCOPE_MISMATCH");
  binding.bound = true;
  std::optional<nm::MarketScope> slot;
  EXPECT_TRUE(nm::market_scope_bind(slot, scope(), binding));
  EXPECT_EQ(slot, scope());
  EXPECT_FALSE(nm::market_scope_bind(slot, moved, binding));
  EXPECT_EQ(slot, scope());

  EXPECT_TRUE(nm::market_session_scope_check(slot, scope(), [&] { return binding; }));
  auto other_account = binding;
  other_account.account_hash = kD;
  EXPECT_EQ(nm::market_session_scope_check(slot, scope(), [&] { return other_account; }).error().code, "SCOPE_MISMATCH");
  EXPECT_EQ(nm::market_store_error_storage({"SQLITE_BUSY", "database is locked"}),
            nm::market_error_new("STORAGE_ERROR"));
  EXPECT_EQ(nm::market_error_invalid_data({nivra::base::JsonErrorKind::kDuplicateKey, 3, "a"}).code, "INVALID_DATA");

  EXPECT_TRUE(nm::market_id_text_check(std::string(256, 'x')));
  EXPECT_FALSE(nm::market_id_text_check(std::string(257, 'x')));
  EXPECT_FALSE(nm::market_id_text_check("a://b"));
  EXPECT_TRUE(nm::market_id_text_check("a//b"));
  EXPECT_TRUE(nm::market_id_text_check("a:/b"));
  EXPECT_FALSE(nm::market_id_text_check(std::string("a\0b", 3)));
  for (const char* ok : {"a", "seller_canceled2", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"}) EXPECT_FALSE(nm::market_token_invalid(ok)) << ok;
  for (const char* bad : {"", "Seller", "1a", "a-b", "abcdefghijklmnopqrstuvwxyzabcdefghijklmno"}) EXPECT_TRUE(nm::market_token_invalid(bad)) << bad;
}

TEST(MarketDigests, RunAndPageDigests) {
  nm::MarketRunRecord run{scope(), "8c1f0e52-3a7d-4b1e-9f00-000000000001", "active", 1709600000, 2};
  EXPECT_EQ(nm::market_run_serialize(run),
            R"({"scope":)" + kScopeText + R"(,"runId":"8c1f0e52-3a7d-4b1e-9f00-000000000001","task":"active","startedAt":1709600000,"pageContractVersion":2})");
  auto later = run;
  later.started_at += 1;
  EXPECT_NE(nm::market_run_digest(run), nm::market_run_digest(later));

  nm::PageResponse a;
  a.category = "inventory_shipped";
  a.page = 10;
  nm::PageResponse b = a;
  b.page = 2;
  nm::PageResponse c = a;
  c.category = "inventory_in_stock";
  const std::string forward = nm::market_pages_digest(run, {a, b, c});
  EXPECT_EQ(forward, nm::market_pages_digest(run, {c, a, b}));
  EXPECT_EQ(forward, nivra::base::sha256_hex("[" + nm::market_run_serialize(run) + ",[" + nm::page_response_serialize(c) +
                                             "," + nm::page_response_serialize(b) + "," + nm::page_response_serialize(a) + "]]"));
  EXPECT_EQ(nm::market_pages_digest(run, {}), nivra::base::sha256_hex("[" + nm::market_run_serialize(run) + ",[]]"));
  b.observed_at = 5;
  EXPECT_NE(forward, nm::market_pages_digest(run, {a, b, c}));
  auto timeless = b;
  timeless.observed_at = 0;
  EXPECT_EQ(nm::market_page_material_digest(b), nm::market_page_material_digest(timeless));
  EXPECT_NE(nm::page_response_digest(b), nm::page_response_digest(timeless));

  EXPECT_EQ(nm::page_key_digest(kA, "r", "selling_bidding", 3),
            nivra::base::sha256_hex(R"([")" + kA + R"(","r","selling_bidding",3])"));
  EXPECT_EQ(nm::observations_digest({}), nivra::base::sha256_hex("[]"));
  EXPECT_EQ(nm::market_active_categories().size(), 7u);
  EXPECT_EQ(nm::market_task_categories("active").size(), 9u);
  EXPECT_EQ(nm::market_task_categories("history").size(), 2u);
  EXPECT_TRUE(nm::market_task_categories("Active").empty());
  std::vector<nm::Reference> refs = {{"1", "requested_ask_id", 0, 1}, {"2", "ask_id", 0, 0}, {"3", "oid", 2, 0}};
  EXPECT_EQ(nm::trade_reference_triples(refs),
            (std::vector<nm::ReferenceTriple>{{"2", 0, "ask_id"}, {"3", 2, "oid"}}));
}
