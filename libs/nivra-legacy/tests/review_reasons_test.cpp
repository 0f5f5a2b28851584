#include "nivra-legacy/review_reasons.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "overlay_fixture.hpp"

namespace nivra::legacy {
namespace {

using R = ReviewReason;

struct World {
  std::vector<PhysicalUnit> units;
  std::vector<ExternalRef> refs;
  std::vector<Sale> sales;
  std::vector<MarketState> states;
  std::vector<Observation> observations;
  std::optional<MarketState> stored;
};

MarketState stored_like(const LedgerObservation& row, std::string observed_at) {
  MarketState s;
  s.kind = row.kind;
  s.external_id = row.external_id;
  s.unit_id = "u-1";
  s.active = true;
  s.event_type = row.status;
  s.observed_at = std::move(observed_at);
  s.product_id = row.product_id;
  s.product_name = row.product_name;
  s.model_code = row.model_code;
  s.size = row.size;
  return s;
}

TEST(ReviewReasons, Classification) {
  const auto base_row = [] {
    auto row = testing::stock_row("S-1", 100);
    row.kind = "selling";
    row.status = "sale";
    return row;
  }();
  auto linked = [](World& w, const LedgerObservation& row) {
    w.units.push_back(testing::unit_of("u-1"));
    w.refs.push_back({row.kind, row.external_id, "u-1"});
  };
  struct Case {
    std::string name;
    std::function<void(World&, LedgerObservation&)> setup;
    std::vector<ReviewReason> want;
    bool strict = true;
  };
  const std::vector<Case> cases = {
      {"nothing links the trade", [](auto&, auto&) {}, {R::kUnitUnlinked}},
      {"unlinked and unknown", [](auto&, auto& r) { r.status = "unknown"; }, {R::kUnitUnlinked, R::kUnknownState}},
      {"linked, nothing to say", linked, {}},
      {"two units named",
       [&](auto& w, auto& r) {
         linked(w, r);
         w.sales.push_back({r.kind, r.external_id, "u-0", "selling", {}, {}, {}, {}, {}, false});
       },
       {R::kReferenceConflict}},
      {"deleted unit of another model",
       [&](auto& w, auto& r) {
         linked(w, r);
         w.units[0].deleted_at = "2024-01-01";
         w.units[0].model_code = "other";
       },
       {R::kUnitDeleted, R::kProductConflict}},
      {"inventory failure", [&](auto& w, auto& r) { linked(w, r); r.kind = "inventory"; r.status = "canceled";
         w.refs[0].kind = "inventory"; }, {R::kInventoryFailure}},
      {"settled without settlement date", [&](auto& w, auto& r) {
         linked(w, r); r.status = "settled"; r.payout = 1; r.sale_date = "2024-01-01"; },
       {R::kMissingSettlement}},
      {"older and identical, strict", [&](auto& w, auto& r) { linked(w, r); w.stored = stored_like(r, "1970-01-01T00:01:41Z"); },
       {R::kStaleObservation}},
      {"older and identical, lenient", [&](auto& w, auto& r) { linked(w, r); w.stored = stored_like(r, "1970-01-01T00:01:41Z"); },
       {}, false},
      {"same time, other facts", [&](auto& w, auto& r) {
         linked(w, r); w.stored = stored_like(r, "1970-01-01T00:01:40Z"); w.stored->sale_price = 5; },
       {R::kSameTimeConflict}},
      {"same time, other product name only", [&](auto& w, auto& r) {
         linked(w, r); w.stored = stored_like(r, "1970-01-01T00:01:40Z"); w.stored->product_name = "x"; },
       {}},
      {"unreadable stored time", [&](auto& w, auto& r) { linked(w, r); w.stored = stored_like(r, "yesterday"); },
       {R::kUnverifiedObservationTime}},
      {"settled then received", [&](auto& w, auto& r) {
         linked(w, r); w.stored = stored_like(r, "1970-01-01T00:00:00Z"); w.stored->event_type = "settled";
         r.status = "received"; },
       {R::kStateRegression}},
      {"canceled then return requested", [&](auto& w, auto& r) {
         linked(w, r); w.stored = stored_like(r, "1970-01-01T00:00:00Z"); w.stored->event_type = "canceled";
         r.status = "return_requested"; },
       {}},
      {"failed trade bound later", [&](auto& w, auto& r) {
         linked(w, r); w.stored = stored_like(r, "1970-01-01T00:00:00Z"); w.stored->event_type = "canceled";
         w.stored->unit_id.reset(); r.status = "canceled"; },
       {R::kLateFailureBinding}},
      {"two other active trades on the unit", [&](auto& w, auto& r) {
         linked(w, r);
         for (const char* id : {"X-1", "X-2"}) {
           MarketState s; s.kind = "selling"; s.external_id = id; s.unit_id = "u-1"; s.active = true;
           w.states.push_back(s);
         } },
       {R::kAmbiguousActiveUnit}},
      {"the trade's own active state is not another", [&](auto& w, auto& r) {
         linked(w, r);
         for (const std::string& id : {std::string("X-1"), r.external_id}) {
           MarketState s; s.kind = "selling"; s.external_id = id; s.unit_id = "u-1"; s.active = true;
           w.states.push_back(s);
         } },
       {}},
      {"the first of two references counts", [&](auto& w, auto& r) {
         linked(w, r); w.refs.push_back({r.kind, r.external_id, "u-2"}); },
       {}},
      {"failure observed on a trade linked by its sale only", [&](auto& w, auto& r) {
         w.units.push_back(testing::unit_of("u-1"));
         w.sales.push_back({r.kind, r.external_id, "u-1", "selling", {}, {}, {}, {}, {}, false});
         Observation failed; failed.kind = r.kind; failed.external_id = r.external_id; failed.event_type = "canceled";
         w.observations.push_back(failed); },
       {R::kLateFailureBinding}},
      {"canceled after a sold sale", [&](auto& w, auto& r) {
         linked(w, r); r.status = "canceled";
         w.sales.push_back({r.kind, r.external_id, "u-1", "sold", {}, {}, {}, {}, {}, false}); },
       {R::kStateRegression}},
      {"sale in a held stage that is canceled", [&](auto& w, auto& r) {
         linked(w, r);
         w.sales.push_back({r.kind, r.external_id, "u-1", "canceled", {}, {}, {}, {}, {}, false}); },
       {R::kSaleRelationshipConflict}},
      {"attention bound to this trade", [&](auto& w, auto& r) {
         linked(w, r); w.units[0].attention = "misdelivery";
         w.units[0].attention_ref = AttentionRef{r.kind, r.external_id}; },
       {R::kAttention}},
      {"attention question about this trade", [&](auto& w, auto& r) {
         linked(w, r); w.units[0].attention = "reason_unknown";
         w.units[0].attention_questions = {{r.kind, r.external_id, CancelAttention::kReasonUnknown}}; },
       {R::kAttention}},
  };
  for (const auto& c : cases) {
    World w;
    auto row = base_row;
    c.setup(w, row);
    ReviewContext context{w.units, w.refs, w.sales, w.states, w.observations, c.strict};
    EXPECT_EQ(review_reasons_classify(w.stored ? &*w.stored : nullptr, context, row), c.want) << c.name;
    // The same answer through the index of the lists.
    const ReviewIndex index(context);
    context.index = &index;
    EXPECT_EQ(review_reasons_classify(w.stored ? &*w.stored : nullptr, context, row), c.want) << c.name << ", indexed";
  }
  EXPECT_EQ(review_reason_text(R::kAttention), "attention");
  EXPECT_EQ(review_reason_text(R::kSaleRelationshipConflict), "sale_relationship_conflict");
}

TEST(ReviewReasons, AttentionMarks) {
  const AttentionRef ref{"selling", "A"};
  auto q = [](std::string id, std::optional<CancelAttention> question) {
    return AttentionQuestion{"selling", std::move(id), question};
  };
  struct Case {
    std::string name;
    OptText attention;
    std::optional<AttentionRef> ref;
    std::vector<AttentionQuestion> questions;
    std::string want;  // conflict code, "" for none, or an error code
  };
  std::vector<AttentionQuestion> too_many;
  for (int i = 0; i < 129; ++i) too_many.push_back(q("Q-" + std::to_string(1000 + i), std::nullopt));
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, ""},
      {"misdelivery on one trade", "misdelivery", ref, {}, ""},
      {"a reference alone", {}, ref, {}, "UNSUPPORTED_CANCEL_ATTENTION"},
      {"another attention text", "lost", ref, {}, "UNSUPPORTED_CANCEL_ATTENTION"},
      {"questions calling for misdelivery", "misdelivery", {}, {q("A", CancelAttention::kMisdelivery), q("B", {})}, ""},
      {"questions of another reason", "misdelivery", {}, {q("A", CancelAttention::kReasonUnknown), q("B", {})},
       "ATTENTION_QUESTIONS_CONFLICT"},
      {"open questions with a mark", "misdelivery", {}, {q("A", {})}, "ATTENTION_QUESTIONS_CONFLICT"},
      {"questions out of order", {}, {}, {q("B", {}), q("A", {})}, "INVALID_DATA"},
      {"two questions on one trade", {}, {}, {q("A", {}), q("A", {})}, "INVALID_DATA"},
      {"blank external id", {}, {}, {q("   ", {})}, "INVALID_DATA"},
      {"129 questions", {}, {}, too_many, "LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    auto got = review_attention_validate(c.attention, c.ref, c.questions);
    EXPECT_EQ(got ? std::string(attention_conflict_code(*got)) : got.error().code, c.want) << c.name;
  }
}

TEST(ReviewReasons, HistoryOfATrade) {
  HistoryAcc acc;
  for (std::int64_t price : {5, 3, 9}) {
    auto row = testing::stock_row("S-1", 10);
    row.status = "settled";
    row.sale_price = price;
    history_acc_add_observation(acc, row);
  }
  EXPECT_EQ(acc.settled.lists[0], (std::vector<std::int64_t>{3, 5}));
  EXPECT_TRUE(history_acc_is_valid(acc));
  EXPECT_EQ(history_reasons(acc, nullptr), std::vector{R::kSettlementConflict});

  HistoryAcc single;
  single.settled.lists[0] = {5};
  MarketState stored;
  stored.event_type = "settled";
  stored.sale_price = 4;
  EXPECT_EQ(history_reasons(single, &stored), std::vector{R::kSettlementConflict});
  stored.sale_price = 5;
  EXPECT_TRUE(history_reasons(single, &stored).empty());

  HistoryAcc spans;
  history_acc_add_span(spans, "selling", "received", 10, 20);
  history_acc_add_span(spans, "selling", "receiving", 15, 30);
  EXPECT_EQ(history_reasons(spans, nullptr), std::vector{R::kStateRegression});
  HistoryAcc merged;
  history_acc_merge(merged, spans);
  history_acc_add_span(merged, "selling", "received", 5, 12);
  EXPECT_EQ(merged.spans[0], (HistorySpan{"selling", "received", 5, 20}));
  merged.spans[0].first = 0;
  EXPECT_FALSE(history_acc_is_valid(merged));
}

TEST(ReviewReasons, StoredReviewsAndReferenceTexts) {
  const auto digest = [](std::string_view text) { return base::sha256_hex(text); };
  EXPECT_FALSE(review_reason_hash_open(digest("unit_unlinked"), std::vector{R::kStaleObservation}, true));
  EXPECT_TRUE(review_reason_hash_open(digest("no such reason"), std::vector<ReviewReason>{}, false));
  EXPECT_FALSE(review_reason_hash_open(digest("stale_observation"), std::vector{R::kUnitUnlinked}, false));
  EXPECT_TRUE(review_reason_hash_open(digest("stale_observation"), std::vector{R::kAttention}, false));
  EXPECT_TRUE(review_reason_hash_open(digest("attention"), std::vector<ReviewReason>{}, false));  // unknown without links
  EXPECT_FALSE(review_reason_hash_open(digest("attention"), std::vector<ReviewReason>{}, true));

  EXPECT_EQ(attention_ref_parse("acc-1:selling:A-1:x", "acc-1", true).value(), (AttentionRef{"selling", "A-1:x"}));
  const struct {
    std::string text;
    bool strict;
    std::string code;
  } refused[] = {{"acc-2:selling:A-1", true, "SCOPE_MISMATCH"},
                 {"acc-1:bidding:A-1", true, "INVALID_DATA"},
                 {"acc-1:selling", true, "INVALID_DATA"},
                 {"acc-1:selling:   ", true, "INVALID_DATA"},
                 {"acc-1:selling:" + std::string(4090, 'x'), true, "LIMIT_EXCEEDED"}};
  for (const auto& c : refused)
    EXPECT_EQ(attention_ref_parse(c.text, "acc-1", c.strict).error().code, c.code) << c.text.substr(0, 20);
  EXPECT_TRUE(attention_ref_parse("acc-1:selling:   ", "acc-1", false));
  PhysicalUnit one = testing::unit_of("u-1");
  ASSERT_TRUE(source_unit_attention_read(one, "acc-1:selling:A-1", "acc-1"));
  EXPECT_EQ(one.attention_ref, (AttentionRef{"selling", "A-1"}));
  PhysicalUnit asked = testing::unit_of("u-2");
  ASSERT_TRUE(source_unit_attention_read(asked, R"( {"acc-1:selling:B":null,"acc-1:selling:A":"misdelivery"})",
                                         "acc-1"));
  EXPECT_EQ(asked.attention_questions,
            (std::vector<AttentionQuestion>{{"selling", "A", CancelAttention::kMisdelivery}, {"selling", "B", {}}}));
  PhysicalUnit other = testing::unit_of("u-3");
  EXPECT_EQ(source_unit_attention_read(other, "acc-2:selling:A", "acc-1").error().code, "SCOPE_MISMATCH");
  EXPECT_EQ(restore_failure_ledger_error(12).code, "MANUAL_AUTHORITY_REQUIRED");
  EXPECT_EQ(restore_failure_ledger_error(5).code, "BACKUP_INVALID");
  EXPECT_EQ(manual_failure_ledger_error(1).code, "CANCELLED");
  EXPECT_EQ(trade_stage_rank("selling", "inspection_passed"), 9);
  EXPECT_EQ(trade_stage_rank("selling", "in_stock"), std::nullopt);
}

}  // namespace
}  // namespace nivra::legacy
