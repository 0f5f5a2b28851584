#include "nivra-legacy/whole_listing_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/scope.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

using testing::array_form_of;
using testing::code_of;
using testing::FamilyCase;
using testing::replaced;
using testing::round_trip_of;

nlohmann::json vectors() { return testing::ledger_vectors("overlay.json"); }
std::string request_body(int i) { return vectors()["wholeRequest"][i]["body"].get<std::string>(); }
LedgerWholeRequest vector_request(int i) { return ledger_read_text<LedgerWholeRequest>(request_body(i)).value(); }

TEST(WholeListingRecords, VectorsDigestsAndRowKeys) {
  const auto v = vectors();
  for (int i = 0; i < 2; ++i) {
    const auto request = vector_request(i);
    EXPECT_EQ(*ledger_whole_request_body(request), request_body(i));
    EXPECT_EQ(*overlay_whole_request_digest(request), v["wholeRequest"][i]["digest"].get<std::string>());
    auto normalized = overlay_whole_request_normalize(request);
    ASSERT_TRUE(normalized) << normalized.error().code;
    EXPECT_EQ(*normalized, request);
  }
  const auto request = vector_request(0);
  EXPECT_EQ(*overlay_rows_digest(request.rows), v["rowsDigest"].get<std::string>());
  EXPECT_EQ(*overlay_whole_receipt_digest(request.rows), v["evidenceDigest"].get<std::string>());
  for (const auto& o : v["observation"]) {
    auto row = ledger_read_text<LedgerObservation>(o["body"].get<std::string>()).value();
    EXPECT_EQ(*overlay_row_key(row), o["rowKey"].get<std::string>());
  }
}

TEST(WholeListingRecords, RoundTripsAndRefusals) {
  const std::string plain = request_body(0);  // no unresolved ids, no time, activeOnly false
  const std::string full = request_body(1);
  const std::string open = plain.substr(0, plain.size() - 1);
  const std::string receipt =
      R"({"scope":{"workspace":"w","ownerHash":"a","accountHash":"b"},"receiptId":"r","requestDigest":"d","runId":"u","nativeBindingDigest":"n","rowsDigest":"s","appliedCount":2,"overlayRevision":1,"effectiveRevision":1,"dataDigest":"x","evidenceDigest":"e","replayed":false,"complete":false,"ready":false})";
  const std::string scope = R"({"workspace":"w","ownerHash":"a","accountHash":"b"})";
  const std::vector<FamilyCase> cases = {
      {"LedgerWholeRequest", round_trip_of<LedgerWholeRequest>(),
       {{plain, plain},
        {full, full},
        {open + R"(,"unresolvedAskIds":[],"activeOnly":false})", plain},
        {replaced(plain, R"("expectedBaseDigest":null,)", ""), plain},
        {array_form_of(plain), plain},
        {array_form_of(plain, 0, "[]"), plain},
        {array_form_of(full), full},
        {array_form_of(full, 1), replaced(full, R"(,"activeOnly":true)", "")},
        {array_form_of(full, 2), replaced(full, R"(,"unresolvedObservedAt":1706900000,"activeOnly":true)", "")}},
       {array_form_of(plain, 1), array_form_of(full, 0, "1"), open + R"(,"unresolvedAskIds":null})",
        open + R"(,"activeOnly":null})", open + R"(,"extra":0})", open + R"(,"rows":[]})"}},
      {"LedgerWholeReceipt", round_trip_of<LedgerWholeReceipt>(),
       {{receipt, receipt}, {array_form_of(receipt), receipt}},
       {array_form_of(receipt, 1), receipt.substr(0, receipt.size() - 1) + R"(,"outcomes":[]})",
        replaced(receipt, R"("appliedCount":2)", R"("appliedCount":-2)"), receipt + "x"}},
      {"UnresolvedOnly", round_trip_of<UnresolvedOnly>(),
       {{R"({"scope":)" + scope + "}", R"({"scope":)" + scope + "}"},
        {R"({"x":[{"y":[1,{}]}],"scope":)" + scope + R"(,"x":null,"unresolvedAskIds":["selling:1"],"unresolvedObservedAt":null})",
         R"({"scope":)" + scope + R"(,"unresolvedAskIds":["selling:1"]})"},
        {"[" + scope + "]", R"({"scope":)" + scope + "}"}},
       {R"({"unresolvedAskIds":[]})", R"({"scope":)" + scope + R"(,"unresolvedAskIds":null})",
        R"({"scope":)" + scope + R"(,"scope":)" + scope + "}"}},
  };
  testing::run_family_cases(cases);
  // A whole stored request reads as UnresolvedOnly, its other members passed over.
  auto only = ledger_read_text<UnresolvedOnly>(full);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->unresolved_ask_ids, (std::vector<std::string>{"inventory:7", "selling:12"}));
  EXPECT_EQ(only->unresolved_observed_at, 1706900000);
}

TEST(WholeListingRecords, NormalizationRules) {
  const LedgerWholeRequest base = vector_request(0);
  // Re-derives the digests a change may touch, so a case meets only its own rule.
  auto with_digests = [](LedgerWholeRequest r) {
    r.native_binding_digest = *overlay_native_binding_digest(r.native_scope);
    auto merged = overlay_whole_rows_merge(r.rows);
    if (merged) r.rows_digest = *overlay_rows_digest(*merged);
    return r;
  };
  struct Case {
    const char* name;
    std::function<LedgerWholeRequest(LedgerWholeRequest)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"45,001 rows", [](auto r) { r.rows.resize(45'001); return r; }, "LIMIT_EXCEEDED"},
      {"901 pages", [](auto r) { r.pages.resize(901); r.scope.workspace = ""; return r; }, "LIMIT_EXCEEDED"},
      {"bad scope", [](auto r) { r.scope.owner_hash = "x"; return r; }, "INVALID_SCOPE"},
      {"upper-case receipt id", [](auto r) { r.receipt_id[3] = 'F'; return r; }, "INVALID_DATA"},
      {"revision -1", [](auto r) { r.expected_overlay_revision = -1; return r; }, "INVALID_DATA"},
      {"blank run id", [](auto r) { r.run_id = " \t"; return r; }, "INVALID_DATA"},
      {"run id of 128 bytes", [](auto r) { r.run_id = std::string(128, 'r'); return r; }, "ok"},
      {"run id of 129 bytes", [](auto r) { r.run_id = std::string(129, 'r'); return r; }, "INVALID_DATA"},
      {"generation 0", [&](auto r) { r.native_scope.generation = 0; return with_digests(r); }, "INVALID_DATA"},
      {"native account differs", [&](auto r) { r.native_scope.account_hash = std::string(64, 'c'); return with_digests(r); }, "INVALID_DATA"},
      {"binding digest off", [](auto r) { r.native_binding_digest = std::string(64, 'c'); return r; }, "INVALID_DATA"},
      {"rows digest off", [](auto r) { r.rows_digest = std::string(64, 'c'); return r; }, "COMMAND_CONFLICT"},
      {"bad row", [&](auto r) { r.rows[0].kind = "x"; return with_digests(r); }, "INVALID_DATA"},
      {"same trade, other status", [](auto r) { r.rows.push_back(r.rows[0]); r.rows.back().status = "bid"; return r; }, "COMMAND_CONFLICT"},
      {"same trade, extra reference pair", [](auto r) {
         r.rows.push_back(r.rows[1]);
         r.rows.back().references.push_back({"oid", "7", "s", "list"});
         return r;
       }, "COMMAND_CONFLICT"},
      {"same trade, other source only", [](auto r) {
         r.rows.push_back(r.rows[1]);
         r.rows.back().references[0].source = "other";
         r.rows.back().references.push_back(r.rows.back().references[1]);
         return r;
       }, "ok"},
      {"ask id with leading 0", [](auto r) { r.unresolved_ask_ids = {"selling:01"}; r.unresolved_observed_at = 1; return r; }, "INVALID_DATA"},
      {"ask id of 21 digits", [](auto r) { r.unresolved_ask_ids = {"selling:" + std::string(21, '1')}; r.unresolved_observed_at = 1; return r; }, "INVALID_DATA"},
      {"ask id of 20 digits", [](auto r) { r.unresolved_ask_ids = {"inventory:" + std::string(20, '9')}; r.unresolved_observed_at = 1; return r; }, "ok"},
      {"ask id in capitals", [](auto r) { r.unresolved_ask_ids = {"Selling:1"}; r.unresolved_observed_at = 1; return r; }, "INVALID_DATA"},
      {"ask id without number", [](auto r) { r.unresolved_ask_ids = {"selling:"}; r.unresolved_observed_at = 1; return r; }, "INVALID_DATA"},
      {"ask ids without time", [](auto r) { r.unresolved_ask_ids = {"selling:1"}; return r; }, "INVALID_DATA"},
      {"time without ask ids", [](auto r) { r.unresolved_observed_at = 5; return r; }, "INVALID_DATA"},
      {"time 0", [](auto r) { r.unresolved_ask_ids = {"selling:1"}; r.unresolved_observed_at = 0; return r; }, "INVALID_DATA"},
      {"two pages, one batch id", [](auto r) { r.pages.push_back(r.pages[0]); r.pages.back().request_digest = std::string(64, 'e'); return r; }, "INVALID_DATA"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(overlay_whole_request_normalize(c.change(base))), c.code) << c.name;

  // Merge: the later observation of one trade is kept, the first on a tie.
  LedgerWholeRequest twice = base;
  twice.rows = {base.rows[1], base.rows[1]};
  twice.rows[0].observed_at = 5;
  twice.rows[0].list_observed_at = 5;
  twice.rows[1].observed_at = 7;
  twice.rows[1].list_observed_at = 7;
  twice.rows_digest = *overlay_rows_digest(std::vector{twice.rows[1]});
  auto merged = overlay_whole_request_normalize(twice);
  ASSERT_TRUE(merged) << merged.error().code;
  ASSERT_EQ(merged->rows.size(), 1U);
  EXPECT_EQ(merged->rows[0].observed_at, 7);
  twice.rows[1].observed_at = 5;
  twice.rows[1].list_observed_at = 5;
  twice.rows[1].evidence_digest = std::string(64, 'b');
  twice.rows_digest = *overlay_rows_digest(std::vector{twice.rows[0]});
  EXPECT_EQ(overlay_whole_request_normalize(twice)->rows[0].evidence_digest, base.rows[1].evidence_digest);

  // Ordered forms: ask ids sorted without repeats, pages by batch id.
  LedgerWholeRequest unordered = base;
  unordered.unresolved_ask_ids = {"selling:2", "inventory:9", "selling:2"};
  unordered.unresolved_observed_at = 3;
  unordered.pages.insert(unordered.pages.begin(), LedgerWholePage{std::string(64, 'f'), std::string(64, 'e')});
  std::swap(unordered.pages[0], unordered.pages[1]);
  auto sorted = overlay_whole_request_normalize(unordered).value();
  EXPECT_EQ(sorted.unresolved_ask_ids, (std::vector<std::string>{"inventory:9", "selling:2"}));
  EXPECT_LT(sorted.pages[0].batch_id, sorted.pages[1].batch_id);
  std::swap(unordered.pages[0], unordered.pages[1]);
  EXPECT_EQ(*overlay_whole_request_digest(overlay_whole_request_normalize(unordered).value()),
            *overlay_whole_request_digest(sorted));
}

class WholeReceiptStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& t : ledger_overlay_tables()) ASSERT_TRUE(db_.exec_batch(std::string(t.sql)));
    request_ = vector_request(0);
    body_ = *ledger_whole_request_body(request_);
    digest_ = *overlay_whole_request_digest(request_);
    receipt_ = LedgerWholeReceipt{request_.scope, request_.receipt_id, digest_, request_.run_id,
                                  request_.native_binding_digest, request_.rows_digest, request_.rows.size(),
                                  request_.expected_overlay_revision + 1, request_.expected_overlay_revision + 1,
                                  std::string(64, 'd'), *overlay_whole_receipt_digest(request_.rows)};
  }
  void store(const std::string& body, const std::string& result) {
    ASSERT_TRUE(db_.exec("DELETE FROM ledger_overlay_whole_receipts", {}));
    ASSERT_TRUE(db_.exec("INSERT INTO ledger_overlay_whole_receipts VALUES(?,?,?,?,?,?)",
                         {*ledger_scope_key(request_.scope), request_.receipt_id, digest_, body, result,
                          ledger_digest_hex(result)}));
  }
  std::string read_code(const std::string& digest) {
    auto r = whole_receipt_stored_read(db_, request_.scope, request_.receipt_id, digest);
    if (!r) return r.error().code;
    return *r ? "ok" : "none";
  }

  base::Db db_ = base::Db::open_memory().value();
  LedgerWholeRequest request_;
  std::string body_, digest_;
  LedgerWholeReceipt receipt_;
};

TEST_F(WholeReceiptStore, StoredRowReadAndItsRefusals) {
  EXPECT_EQ(read_code(digest_), "none");
  const std::string result = *ledger_whole_receipt_body(receipt_);
  store(body_, result);
  auto read = whole_receipt_stored_read(db_, request_.scope, request_.receipt_id, digest_);
  ASSERT_TRUE(read && *read) << read_code(digest_);
  EXPECT_EQ(**read, receipt_);
  EXPECT_EQ(read_code(std::string(64, '0')), "COMMAND_CONFLICT");

  store(body_, result + std::string(kWholeResultLimit - result.size(), ' '));
  EXPECT_EQ(read_code(digest_), "ok");
  store(body_, result + std::string(kWholeResultLimit - result.size() + 1, ' '));
  EXPECT_EQ(read_code(digest_), "OUTBOX_CORRUPT");

  struct Case {
    const char* name;
    std::string body;
    std::string result;
    std::string code;
  };
  auto receipt_with = [&](auto change) {
    LedgerWholeReceipt r = receipt_;
    change(r);
    return *ledger_whole_receipt_body(r);
  };
  const std::string explicit_false = body_.substr(0, body_.size() - 1) + R"(,"activeOnly":false})";
  const std::vector<Case> cases = {
      {"complete set", body_, receipt_with([](auto& r) { r.complete = true; }), "OUTBOX_CORRUPT"},
      {"applied count off", body_, receipt_with([](auto& r) { r.applied_count = 1; }), "OUTBOX_CORRUPT"},
      {"revision not next", body_, receipt_with([](auto& r) { r.overlay_revision = 5; r.effective_revision = 5; }), "OUTBOX_CORRUPT"},
      {"effective above overlay without base", body_, receipt_with([](auto& r) { r.effective_revision += 1; }), "OUTBOX_CORRUPT"},
      {"evidence digest off", body_, receipt_with([](auto& r) { r.evidence_digest = std::string(64, 'e'); }), "OUTBOX_CORRUPT"},
      {"result unreadable", body_, "{}", "INVALID_DATA"},
  };
  for (const auto& c : cases) {
    store(c.body, c.result);
    EXPECT_EQ(read_code(digest_), c.code) << c.name;
  }
  // A body whose digest matches but that is not the canonical text of its request.
  const std::string explicit_digest = ledger_digest_hex(explicit_false);
  ASSERT_TRUE(db_.exec("UPDATE ledger_overlay_whole_receipts SET request_body=?,request_digest=?,result=?,result_digest=?",
                       {explicit_false, explicit_digest, result, ledger_digest_hex(result)}));
  EXPECT_EQ(read_code(explicit_digest), "OUTBOX_CORRUPT");
  // A body changed after it was stored.
  store(replaced(body_, "run-1", "run-2"), result);
  EXPECT_EQ(read_code(digest_), "OUTBOX_CORRUPT");
}

TEST_F(WholeReceiptStore, ReplayComparison) {
  LedgerWholeRequest retry = request_;
  retry.expected_overlay_revision += 1;  // the retry carries the stored receipt's revision
  retry.expected_base_digest = std::string(64, 'b');
  auto stored = whole_request_replay_compare(body_, retry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, request_);
  retry.rows[0].payout = 1;
  EXPECT_EQ(code_of(whole_request_replay_compare(body_, retry)), "COMMAND_CONFLICT");
  EXPECT_EQ(code_of(whole_request_replay_compare(std::nullopt, request_)), "OUTBOX_CORRUPT");
  EXPECT_EQ(code_of(whole_request_replay_compare(std::string("{"), request_)), "INVALID_DATA");
}

}  // namespace
}  // namespace nivra::legacy
