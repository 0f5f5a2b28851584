#include "nivra-market/run_verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_steps.hpp"
#include "run_fixture.hpp"

namespace nivra::market {
namespace {

using testing::Fixture;
using testing::kReplay;
using testing::kSaved;
using testing::kSeen;
using testing::kStart;
using testing::traversal;

template <class T>
std::string code_of(const MarketResult<T>& r) {
  return r ? "ok" : r.error().code;
}
std::string code_of(const MarketStatus& s) { return s ? "ok" : s.error().code; }

TEST(WholeRunVerify, RefusesTraversalsThatDoNotProveTheRunWhole) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"whole run", [](Fixture&) {}, "ok"},
      {"receipts in another order", [](Fixture& f) { std::swap(f.receipts[0], f.receipts[2]); }, "ok"},
      {"replay misses a page", [](Fixture& f) { f.replay.erase(f.replay.begin()); }, "CHECKPOINT_CONFLICT"},
      {"replay page changed",
       [](Fixture& f) {
         auto changed = f.replay[2].page;
         changed.raw_count = 1;
         auto material = f.replay[2].material_digest;
         f.replay[2] = traversal(changed, kReplay);
         f.replay[2].material_digest = material;
       },
       "CHECKPOINT_CONFLICT"},
      {"replay material differs", [](Fixture& f) { f.replay[1].material_digest = testing::hex64('e'); },
       "CHECKPOINT_CONFLICT"},
      {"receipt of another run",
       [](Fixture& f) {
         auto other = f.run;
         other.run_id = "00000000-0000-4000-8000-000000000000";
         f.receipts[1] =
             receipt_body_build(f.key, other, f.first[1].page, f.first[1].typed, kSaved).value();
       },
       "TRADE_EVIDENCE_INVALID"},
      {"receipt with another row count and its own digest",
       [](Fixture& f) {
         f.receipts[0].receipt.rows = 1;
         f.receipts[0].digest = market_digest_hex(receipt_body_serialize(f.receipts[0].receipt).value());
       },
       "TRADE_EVIDENCE_INVALID"},
      {"one receipt missing", [](Fixture& f) { f.receipts.pop_back(); }, "TRADE_EVIDENCE_INVALID"},
      {"receipt saved before its page was seen",
       [](Fixture& f) {
         f.receipts[0] = receipt_body_build(f.key, f.run, f.first[0].page, f.first[0].typed, kSeen - 1).value();
       },
       "TRADE_EVIDENCE_INVALID"},
      {"replay observed before the first pass",
       [](Fixture& f) { f.replay[0] = traversal(f.replay[0].page, kSeen - 1); }, "COLLECTION_CLOCK_INVALID"},
      {"page listed before the run started", [](Fixture& f) { f.first[0].list_at = kStart - 1; },
       "TRAVERSAL_EVIDENCE_INVALID"},
      {"first-pass page twice", [](Fixture& f) { f.first.push_back(f.first[0]); }, "TRAVERSAL_EVIDENCE_INVALID"},
      {"page with a business total",
       [](Fixture& f) { f.first[2].page.total_basis = TotalBasis::kBusiness; }, "TRAVERSAL_EVIDENCE_INVALID"},
      {"901 pages", [](Fixture& f) { f.first.resize(901, f.first[0]); }, "TRADE_WORKROOM_LIMIT"},
      {"run of another scope", [](Fixture& f) { f.run.scope.generation = 2; }, "SCOPE_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    auto verified = f.verify();
    EXPECT_EQ(code_of(verified), c.code);
    if (verified) {
      EXPECT_EQ(verified->evidence.entries.size(), 3u);
      EXPECT_EQ(verified->evidence.verified_at, kReplay);
      EXPECT_EQ(verified->evidence.entries[0].category, "inventory_payout_completed");
    }
  }
  Fixture f;
  auto other = testing::binding_of(f.scope);
  other.credential_hash = testing::hex64('9');
  EXPECT_EQ(code_of(f.verify(other)), "SCOPE_MISMATCH");
}

// The collection engine's path: the verified Evidence is stored with the validated step
// and re-proved by applying and publishing; one changed byte of it stops both.
TEST(WholeRunVerify, StoredEvidenceCarriesTheRunToPublishedAndOneFlippedByteBlocksIt) {
  auto flip = [](Fixture& f) {
    auto body = f.store.db.query_one("SELECT body FROM market_validation_evidence", {},
                                     [](const base::Stmt& s) { return s.text(0); });
    std::string text = body.value().value();
    auto at = text.find("\"verified_at\":") + 14;
    text[at] = text[at] == '1' ? '2' : '1';
    ASSERT_TRUE(f.store.db.exec("UPDATE market_validation_evidence SET body=?", {text}));
  };
  for (int flip_before : {0, 1, 2}) {  // never, before applying, before publishing
    SCOPED_TRACE(flip_before);
    Fixture f;
    auto verified = f.verify().value();
    auto pages = market_run_pages_load(f.store, f.scope, f.run).value();
    auto proof = market_traversal_proof(testing::binding_of(f.scope), f.run, pages).value();
    // The step's time may not come before the replay's.
    EXPECT_EQ(code_of(market_run_mark_validated(f.store, f.scope, f.run, proof,
                                                run_step_driver_at(kReplay - 1, f.clock), &verified.evidence)),
              "COLLECTION_CLOCK_INVALID");
    auto receipt = market_run_mark_validated(f.store, f.scope, f.run, proof, run_step_driver_at(kReplay, f.clock),
                                             &verified.evidence);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->count, 0u);
    EXPECT_TRUE(market_validation_evidence_check(f.store, f.scope, f.run, pages).value());
    if (flip_before == 1) flip(f);
    auto applied = market_run_mark_applied(f.store, f.scope, f.run, *receipt, run_step_driver_at(kReplay, f.clock));
    if (flip_before == 1) {
      EXPECT_EQ(code_of(applied), "TRAVERSAL_EVIDENCE_INVALID");
      EXPECT_EQ(f.phase(), "validated");
      continue;
    }
    ASSERT_TRUE(applied);
    if (flip_before == 2) flip(f);
    auto published = market_run_publish(f.store, f.scope, f.run, 60, run_step_driver_at(kReplay, f.clock));
    EXPECT_EQ(code_of(published), flip_before == 2 ? "TRAVERSAL_EVIDENCE_INVALID" : "ok");
    EXPECT_EQ(f.phase(), flip_before == 2 ? "applied" : "published");
  }
}

TEST(WholeRunVerify, StoredEvidenceMissingTypedPagesOrTimesOutOfOrder) {
  Fixture f;
  auto verified = f.verify().value();
  auto pages = market_run_pages_load(f.store, f.scope, f.run).value();
  EXPECT_FALSE(market_validation_evidence_check(f.store, f.scope, f.run, pages).value());  // no row yet
  auto proof = market_traversal_proof(testing::binding_of(f.scope), f.run, pages).value();
  ASSERT_TRUE(market_run_mark_validated(f.store, f.scope, f.run, proof, run_step_driver_at(kReplay, f.clock),
                                        &verified.evidence));
  // A stored verified_at earlier than the evidence's.
  ASSERT_TRUE(f.store.db.exec("UPDATE market_runs SET verified_at=?", {kReplay - 1}));
  EXPECT_EQ(code_of(market_validation_evidence_check(f.store, f.scope, f.run, pages)), "COLLECTION_CLOCK_INVALID");
  ASSERT_TRUE(f.store.db.exec("UPDATE market_runs SET verified_at=?", {kReplay}));
  // A page whose typed page and receipt are gone.
  ASSERT_TRUE(f.store.db.exec_batch(
      "DELETE FROM market_typed_receipts WHERE page=2; DELETE FROM market_typed_pages WHERE page=2;"));
  EXPECT_EQ(code_of(market_validation_evidence_check(f.store, f.scope, f.run, pages)), "TRADE_EVIDENCE_MISSING");
  // A second evidence row for the run cannot be stored.
  Fixture g;
  auto v2 = g.verify().value();
  auto pages2 = market_run_pages_load(g.store, g.scope, g.run).value();
  ASSERT_TRUE(g.store.db.exec("INSERT INTO market_validation_evidence VALUES(?,?,'verified_traversal','x',?,1)",
                              {g.key, g.run.run_id, market_digest_hex("x")}));
  auto proof2 = market_traversal_proof(testing::binding_of(g.scope), g.run, pages2).value();
  EXPECT_EQ(code_of(market_run_mark_validated(g.store, g.scope, g.run, proof2, run_step_driver_at(kReplay, g.clock),
                                              &v2.evidence)),
            "STORAGE_ERROR");
  EXPECT_EQ(g.phase(), "collecting");
}

}  // namespace
}  // namespace nivra::market

namespace nivra::market {
namespace {

// The collection engine's page-save ends: the receipt is stored only through the close,
// and a refused close takes the caller's writes of that save with it.
TEST(PageSaveClose, TypedReceiptSaveAndReplayClose) {
  struct Case {
    std::string name;
    std::int64_t now;
    std::optional<std::int64_t> clock;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"saved when the page was seen", kSeen, std::nullopt, "ok"},
      {"saved later", kSaved, kSeen, "ok"},
      {"before the page was seen", kSeen - 1, std::nullopt, "COLLECTION_CLOCK_INVALID"},
      {"clock ahead", kSaved, kSaved + 1, "COLLECTION_CLOCK_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.store.db.exec("DELETE FROM market_typed_receipts WHERE page=2"));
    f.clock = c.clock;
    auto tx = market_store_begin(f.store.db).value();
    ASSERT_TRUE(f.store.db.exec("INSERT INTO market_run_activity VALUES(?,?,?)", {f.key, f.run.run_id, kSeen}));
    auto saved = market_typed_receipt_save(tx, f.store, run_step_driver_at(c.now, f.clock), f.scope,
                                           market_store_bound_state(f.store, f.scope), f.run, f.first[1].page,
                                           f.first[1].typed);
    EXPECT_EQ(code_of(saved), c.code);
    EXPECT_FALSE(f.store.db.in_transaction());
    const std::int64_t kept = c.code == "ok" ? 1 : 0;
    EXPECT_EQ(f.store.db.query_i64("SELECT count(*) FROM market_typed_receipts WHERE page=2")->value(), kept);
    EXPECT_EQ(f.store.db.query_i64("SELECT count(*) FROM market_run_activity")->value(), kept);
    EXPECT_EQ(f.clock, c.code == "ok" ? std::optional<std::int64_t>(c.now) : c.clock);
    if (saved) {
      EXPECT_EQ(saved->receipt.saved_at, c.now);
    }
  }
  Fixture f;
  for (auto [now, code] : {std::pair{kSaved - 1, "COLLECTION_CLOCK_INVALID"}, {kSaved, "ok"}}) {
    auto tx = market_store_begin(f.store.db).value();
    auto closed = market_page_replay_close(tx, run_step_driver_at(now, f.clock), f.scope,
                                           market_store_bound_state(f.store, f.scope), f.receipts[0]);
    EXPECT_EQ(code_of(closed), code);
    if (closed) {
      EXPECT_EQ(closed->digest, f.receipts[0].digest);
    }
  }
}

}  // namespace
}  // namespace nivra::market
