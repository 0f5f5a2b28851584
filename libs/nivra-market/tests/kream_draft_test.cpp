#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "nivra-base/hex.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_draft.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::MarketCategory;
using nm::NormalizeFailure;
using nm::testing::fixture;
using nm::testing::json;
using nm::testing::kListTime;

namespace {

constexpr auto kOk = NormalizeFailure::kNormalizeOk;

nm::KreamListPage page_of(MarketCategory category, std::string_view reply) {
  auto page = nm::kream_read_list_page(category, reply);
  EXPECT_TRUE(page);
  return page ? *page : nm::KreamListPage{};
}

nm::KreamPageDraft draft_of(MarketCategory category, std::string_view reply, bool engine = true) {
  auto draft = engine ? nm::normalized_observations_for_engine(category, page_of(category, reply), kListTime)
                      : nm::kream_business_observations(category, page_of(category, reply), kListTime);
  EXPECT_TRUE(draft);
  return draft ? std::move(*draft) : nm::KreamPageDraft{};
}

nm::KreamPageDraft fixture_draft(MarketCategory category, bool engine = true) {
  return draft_of(category, fixture(std::string(nm::market_category_name(category)) + ".json"), engine);
}

// The digests a category fixture is pinned by (see page_digests.json).
nm::Json fixture_digests(MarketCategory category) {
  const std::string reply = fixture(std::string(nm::market_category_name(category)) + ".json");
  auto page = page_of(category, reply);
  const nm::Json first_row = nm::kream_list_page_row(page, 0);
  nm::Json out = nm::Json::object();
  out["materialDigest"] = nivra::base::hex_lower(page.material_digest);
  out["rowsDigest"] = nivra::base::hex_lower(page.rows_digest);
  auto draft = nm::normalized_observations_for_engine(category, std::move(page), kListTime);
  out["draftDigest"] = draft->draft_digest;
  out["typedRowDigest"] = nm::kream_typed_row_digest(*draft).value();
  auto identity = nm::kream_row_identity(first_row, category, std::nullopt);
  auto material = nm::kream_business_material(first_row, category, kListTime, false, std::nullopt);
  out["firstRowListSignature"] = identity && material ? nm::kream_list_signature(*identity, *material) : "";
  return out;
}

nm::Json pinned() { return json(fixture("page_digests.json")); }

}  // namespace

TEST(KreamDraft, CategoryFixturesGiveTheirPinnedDigests) {
  const nm::Json vectors = pinned();
  nm::Json printed = nm::Json::object();
  for (MarketCategory c : nm::kAllMarketCategories) {
    const std::string name(nm::market_category_name(c));
    const nm::Json actual = fixture_digests(c);
    printed[name] = actual;
    if (!vectors["pages"].contains(name)) {
      ADD_FAILURE() << "no pinned digests for " << name;
      continue;
    }
    EXPECT_TRUE(nm::json_value_equal(actual, vectors["pages"][name])) << name << ": " << actual.dump();
  }
  if (std::getenv("NIVRA_PRINT_VECTORS")) std::cout << printed.dump(2) << "\n";
}

TEST(KreamDraft, FixturesSortRowsAsThePartsSay) {
  auto bidding = fixture_draft(MarketCategory::kSellingBidding);
  EXPECT_EQ(bidding.raw_count, 3u);
  EXPECT_EQ(bidding.skipped_rows, 1u);
  ASSERT_EQ(bidding.rows.size(), 1u);
  EXPECT_EQ(bidding.rows[0].external_id, "A-SW1001");
  EXPECT_EQ(bidding.rows[0].sale_price, 129000);
  EXPECT_EQ(bidding.rows[0].status, "bid");
  ASSERT_EQ(bidding.pending.size(), 1u);  // no product name on the list row
  EXPECT_EQ(bidding.pending[0].ask_id, "1002");
  EXPECT_TRUE(bidding.checkpoint_proven);
  EXPECT_TRUE(bidding.traversal_link);

  auto pending = fixture_draft(MarketCategory::kSellingPending);
  ASSERT_EQ(pending.rows.size(), 1u);
  EXPECT_EQ(pending.rows[0].status, "bid");
  ASSERT_EQ(pending.rejected.size(), 1u);  // the empty page kept for its nested ask id
  EXPECT_EQ(pending.rejected[0].kind, NormalizeFailure::kLayoutUnsupported);

  auto payout = fixture_draft(MarketCategory::kInventoryPayoutCompleted);
  ASSERT_EQ(payout.rows.size(), 1u);
  EXPECT_EQ(payout.rows[0].fee, 11940);
  EXPECT_EQ(payout.rows[0].sale_date, "2024-01-20");
  EXPECT_EQ(payout.rows[0].settled_date, "2024-01-29");
  ASSERT_EQ(payout.unresolved.size(), 1u);  // engine mode: no detail read for inventory rows
  EXPECT_EQ(payout.unresolved[0].missing, (std::vector<std::string>{"PAYOUT", "SALE_DATE", "SETTLED_DATE"}));

  auto stock = fixture_draft(MarketCategory::kInventoryInStock);
  ASSERT_EQ(stock.rows.size(), 2u);
  EXPECT_EQ(stock.trade_evidence[0].listed_ask, "55");
  EXPECT_EQ(stock.rows[1].status, "storage_expired");
  EXPECT_FALSE(stock.rows[1].sale_price);
  EXPECT_FALSE(stock.rows[1].settled_date);
}

TEST(KreamDraft, MemberOrderInsideRowsChangesNoDigest) {
  const std::string a = R"({"items":[{"ask_id":1,"product":{"id":5,"name":"N","model_no":"M"},"size":"1","status":"bid"}],"next_cursor":null})";
  const std::string b = R"({"next_cursor":null,"items":[{"status":"bid","size":"1","product":{"model_no":"M","name":"N","id":5},"ask_id":1}]})";
  auto da = draft_of(MarketCategory::kSellingBidding, a);
  auto db = draft_of(MarketCategory::kSellingBidding, b);
  EXPECT_EQ(da.draft_digest, db.draft_digest);
  EXPECT_EQ(nm::kream_typed_row_digest(da).value(), nm::kream_typed_row_digest(db).value());
  // Row order is not member order: swapping two rows changes the digests.
  const std::string two = R"({"items":[{"ask_id":1,"product":{"id":5,"name":"N","model_no":"M"},"size":"1","status":"bid"},
                                        {"ask_id":2,"product":{"id":5,"name":"N","model_no":"M"},"size":"2","status":"bid"}],"next_cursor":null})";
  const std::string swapped = R"({"items":[{"ask_id":2,"product":{"id":5,"name":"N","model_no":"M"},"size":"2","status":"bid"},
                                            {"ask_id":1,"product":{"id":5,"name":"N","model_no":"M"},"size":"1","status":"bid"}],"next_cursor":null})";
  EXPECT_NE(draft_of(MarketCategory::kSellingBidding, two).draft_digest,
            draft_of(MarketCategory::kSellingBidding, swapped).draft_digest);
}

TEST(KreamDraft, PageCountsAndTime) {
  auto page = page_of(MarketCategory::kInventoryShipped, R"({"items":[],"next_cursor":null})");
  EXPECT_EQ(nm::normalized_observations_for_engine(MarketCategory::kInventoryShipped, page, 0).error(),
            NormalizeFailure::kTimeInvalid);
  auto wrong = page;
  wrong.raw_count = 1;
  EXPECT_EQ(nm::normalized_observations_for_engine(MarketCategory::kInventoryShipped, wrong, kListTime).error(),
            NormalizeFailure::kEnvelopeInvalid);
  auto full = page;
  full.rows.assign(50, R"({"x":1})");
  full.skipped_rows = 9'950;
  full.raw_count = 10'000;
  EXPECT_TRUE(nm::normalized_observations_for_engine(MarketCategory::kInventoryShipped, full, kListTime));
  full.rows.push_back(R"({"x":1})");
  full.raw_count = 10'001;
  EXPECT_EQ(nm::normalized_observations_for_engine(MarketCategory::kInventoryShipped, full, kListTime).error(),
            NormalizeFailure::kEnvelopeInvalid);
}

TEST(KreamDraft, EngineModeRefusesASecondUnresolvedAskWithTheSameId) {
  const std::string reply = R"({"items":[{"ask_id":9,"status":"shipped"},{"ask_id":9,"status":"shipped"}],"next_cursor":null})";
  auto engine = draft_of(MarketCategory::kInventoryShipped, reply);
  ASSERT_EQ(engine.unresolved.size(), 1u);
  ASSERT_EQ(engine.rejected.size(), 1u);
  EXPECT_EQ(engine.rejected[0], (nm::RejectedRow{1, NormalizeFailure::kMaterialConflict}));
  auto selling = draft_of(MarketCategory::kSellingBidding, reply);
  EXPECT_EQ(selling.pending.size(), 2u);
}

TEST(KreamDraft, DetailReplyResolvesItsPendingRow) {
  auto draft = fixture_draft(MarketCategory::kSellingBidding);
  auto refs = nm::kream_pending_detail_refs(draft);
  ASSERT_EQ(refs.size(), 1u);
  const std::string before = draft.draft_digest;
  const std::string detail = fixture("selling_bidding_detail_1002.json");

  EXPECT_EQ(nm::kream_resolve_pending_detail(draft, refs[0], "1002", detail, kListTime - 1), NormalizeFailure::kTimeInvalid);
  EXPECT_EQ(nm::kream_resolve_pending_detail(draft, refs[0], "01002", detail, kListTime), NormalizeFailure::kIdInvalid);
  EXPECT_EQ(nm::kream_resolve_pending_detail(draft, refs[0], "1003", detail, kListTime),
            NormalizeFailure::kDetailIdUnproven);
  EXPECT_EQ(nm::kream_resolve_pending_detail(draft, refs[0], "1002", fixture("selling_bidding_detail_mismatch.json"),
                                             kListTime),
            NormalizeFailure::kDetailIdUnproven);
  auto other = fixture_draft(MarketCategory::kSellingBidding);
  EXPECT_EQ(nm::kream_resolve_pending_detail(draft, nm::kream_pending_detail_refs(other)[0], "1002", detail, kListTime),
            NormalizeFailure::kPendingMismatch);
  EXPECT_EQ(draft.draft_digest, before);

  ASSERT_EQ(nm::kream_resolve_pending_detail(draft, refs[0], "1002", detail, kListTime + 60), kOk);
  EXPECT_TRUE(draft.pending.empty());
  ASSERT_EQ(draft.rows.size(), 2u);
  const auto& resolved = draft.rows[1];
  EXPECT_EQ(resolved.product_name, "Nike Air Force 1 '07");
  EXPECT_EQ(resolved.fee, 6000);
  EXPECT_EQ(resolved.payout, 93000);
  EXPECT_EQ(resolved.observed_at, kListTime + 60);
  EXPECT_EQ(draft.observed_at, kListTime + 60);
  const auto& evidence = draft.trade_evidence[1];
  EXPECT_TRUE(evidence.list_signature);
  std::vector<std::string> sources;
  for (const auto& r : evidence.references)
    if (r.origin == 1) sources.push_back(r.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"requested_ask_id", "detail_response.id"}));
  EXPECT_NE(draft.draft_digest, before);
  EXPECT_TRUE(nm::kream_draft_is_open(draft));

  const std::string after = draft.draft_digest;
  EXPECT_EQ(nm::kream_resolve_pending_detail(draft, refs[0], "1002", detail, kListTime + 60),
            NormalizeFailure::kDetailAlreadyResolved);
  EXPECT_EQ(draft.draft_digest, after);

  auto evidence_page = nm::kream_page_evidence_build(std::move(draft));
  ASSERT_TRUE(evidence_page);
  EXPECT_TRUE(evidence_page->material_digest);
  EXPECT_EQ(evidence_page->rows.size(), 2u);
  EXPECT_EQ(nm::kream_row_ask_id(evidence_page->trade_evidence[1]), "1002");
}

TEST(KreamDraft, DraftChangedOutsideTheOperationsIsClosed) {
  auto draft = fixture_draft(MarketCategory::kSellingBidding);
  auto refs = nm::kream_pending_detail_refs(draft);
  auto tampered = draft;
  tampered.rows[0].observed_at += 1;
  EXPECT_FALSE(nm::kream_draft_is_open(tampered));
  EXPECT_EQ(nm::kream_hold_pending_detail(tampered, refs[0]), NormalizeFailure::kDraftChanged);
  auto digest_changed = draft;
  digest_changed.pending[0].list_digest = std::string(64, '0');
  EXPECT_TRUE(nm::kream_draft_is_open(digest_changed));
  EXPECT_EQ(nm::kream_resolve_pending_detail(digest_changed, refs[0], "1002", fixture("selling_bidding_detail_1002.json"),
                                             kListTime),
            NormalizeFailure::kPendingMismatch);
  // Only selling_finished and inventory_payout_completed may go without a detail.
  EXPECT_EQ(nm::kream_hold_pending_detail(draft, refs[0]), NormalizeFailure::kDetailRequired);
  auto incomplete = nm::kream_page_evidence_build(std::move(draft));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().second, NormalizeFailure::kPageIncomplete);
  EXPECT_TRUE(nm::kream_draft_is_open(incomplete.error().first));
}

TEST(KreamDraft, HoldingAndPageEvidenceOfAFinishedPage) {
  const std::string reply = R"({"results":[
      {"ask_id":7,"product":{"id":5,"name":"N","model_no":"M"},"size":"1","status":"settled","payout_amount":1000,
       "sold_at":"2024-03-01","settled_at":"2024-03-02"},
      {"ask_id":3,"product":{"id":5,"name":"N","model_no":"M"},"size":"2","status":"settled"},
      {"ask_id":5,"product":{"id":5,"name":"N","model_no":"M"},"size":"3","status":"canceled"}],"next_cursor":null})";
  auto draft = draft_of(MarketCategory::kSellingFinished, reply, false);
  ASSERT_EQ(draft.pending.size(), 1u);
  const std::string typed_before = nm::kream_typed_row_digest(draft).value();
  auto ref = nm::kream_pending_detail_refs(draft)[0];
  ASSERT_EQ(nm::kream_hold_pending_detail(draft, ref), kOk);
  EXPECT_EQ(nm::kream_hold_pending_detail(draft, ref), NormalizeFailure::kDetailAlreadyResolved);
  EXPECT_NE(nm::kream_typed_row_digest(draft).value(), typed_before);
  ASSERT_EQ(draft.unresolved.size(), 1u);
  EXPECT_TRUE(draft.unresolved[0].missing.empty());
  auto evidence = nm::kream_page_evidence_build(std::move(draft));
  ASSERT_TRUE(evidence);
  ASSERT_TRUE(evidence->material_digest);
  EXPECT_EQ(evidence->rows[0].external_id, "A-SW7");
  EXPECT_EQ(evidence->trade_evidence[1].row_index, 1u);
  EXPECT_EQ(evidence->trade_evidence[1].page_index, 2u);

  // The same page in selling_pending cannot leave a row unresolved.
  auto pending_draft = draft_of(MarketCategory::kSellingPending, reply, false);
  EXPECT_EQ(nm::kream_hold_pending_detail(pending_draft, nm::kream_pending_detail_refs(pending_draft)[0]),
            NormalizeFailure::kDetailRequired);
}

TEST(KreamDraft, TypedRowDigestFollowsPageOrder) {
  // Rows at 1 and 3, pending at 2, rejected at 0: entries come out 0, 1, 2, 3.
  const std::string reply = R"({"items":[{"display_type":"x"},
      {"ask_id":1,"product":{"id":5,"name":"N","model_no":"M"},"size":"1","status":"bid"},
      {"ask_id":2,"status":"bid"},
      {"ask_id":3,"product":{"id":5,"name":"N","model_no":"M"},"size":"3","status":"bid"}],"next_cursor":null})";
  auto draft = draft_of(MarketCategory::kSellingBidding, reply, false);
  ASSERT_EQ(draft.rejected.size(), 1u);
  EXPECT_EQ(draft.rejected[0], (nm::RejectedRow{0, NormalizeFailure::kLayoutUnsupported}));
  auto shuffled = draft;
  std::swap(shuffled.rows[0], shuffled.rows[1]);
  std::swap(shuffled.row_page_indexes[0], shuffled.row_page_indexes[1]);
  std::swap(shuffled.trade_evidence[0], shuffled.trade_evidence[1]);
  EXPECT_EQ(nm::kream_typed_row_digest(draft).value(), nm::kream_typed_row_digest(shuffled).value());
}

TEST(KreamDraft, TraversalLinkReplacement) {
  auto draft = fixture_draft(MarketCategory::kSellingBidding);
  const std::string digest = draft.draft_digest;
  EXPECT_EQ(nm::kream_draft_replace_traversal_link(draft, std::nullopt), kOk);
  EXPECT_EQ(draft.draft_digest, digest);
  EXPECT_EQ(nm::kream_draft_replace_traversal_link(draft, std::string(32, '\x01')), kOk);
  EXPECT_NE(draft.draft_digest, digest);
  EXPECT_TRUE(nm::kream_draft_is_open(draft));
}

TEST(KreamDetail, FindingsName) {
  auto draft = fixture_draft(MarketCategory::kSellingBidding);
  auto ref = nm::kream_pending_detail_refs(draft)[0];
  auto notes = nm::kream_detail_reply_normalize(draft, ref, R"({"data":{"id":1002,"oid":"B","status":"settled"}})");
  auto has = [&](std::string_view path, std::string_view code) {
    return std::any_of(notes.begin(), notes.end(), [&](const auto& n) { return n.path == path && n.code == code; });
  };
  EXPECT_TRUE(has("row.product_name", "KREAM_NORMALIZE_MATERIAL_MISSING"));
  EXPECT_TRUE(has("row.payout", "KREAM_NORMALIZE_MATERIAL_MISSING"));
  auto envelope = nm::kream_detail_reply_normalize(draft, ref, std::string(nm::kReplyMaxBytes + 1, ' '));
  ASSERT_EQ(envelope.size(), 1u);
  EXPECT_EQ(envelope[0].path, "(envelope)");
  EXPECT_FALSE(nm::kream_field_notes_open());
}

TEST(KreamDraft, DigestIsTheDigestOfTheTwelveElementArray) {
  auto page = page_of(MarketCategory::kInventoryShipped, R"({"items":[],"next_cursor":"n2","total":"0"})");
  const std::string link = nivra::base::sha256_bytes(page.material_digest + page.rows_digest);
  auto draft = nm::normalized_observations_for_engine(MarketCategory::kInventoryShipped, page, kListTime).value();
  std::string link_text;
  for (char c : link) link_text += (link_text.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
  const std::string expected = R"([[],0,0,0,"unknown",true,[)" + link_text + R"(],[],[],[4,"n2",0,0,0,2],[],[]])";
  EXPECT_EQ(draft.draft_digest, nivra::base::sha256_hex(expected));
}
