#include "nivra-market/typed_pages.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "store_support.hpp"
#include "test_support.hpp"

namespace nivra::market {
namespace {

using testing::kListTime;

const std::string kInvalid = "TRADE_EVIDENCE_INVALID";

// A run holding the resolved selling_bidding page, with its typed page, receipt and
// resume row written as the collection engine writes them.
struct Fixture {
  MarketScope scope = testing::scope_of('a');
  MarketStore store = testing::bound_store(scope);
  MarketRunRecord run = market_run_insert(store, scope, "active", kListTime - 600).value();
  std::string key = market_scope_key(scope).value();
  PageResponse page;
  std::string body;
  ReceiptWithDigest receipt;

  Fixture() {
    auto ev = testing::resolved_bidding_evidence();
    page = testing::page_response_of(ev);
    std::optional<std::int64_t> clock;
    market_run_page_save(store, scope, run, page, kListTime + 120, clock).value();
    body = page_body_encode(PageBody{1, page, ev.trade_evidence}).value();
    auto typed = typed_page_body_check(page, body, market_digest_hex(body), std::nullopt).value();
    receipt = receipt_body_build(key, run, page, typed, kListTime + 120).value();
  }
  void add_typed() {
    ASSERT_TRUE(store.db.exec("INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
                              {key, run.run_id, page.category, page.page, body, market_digest_hex(body),
                               static_cast<std::int64_t>(body.size())}));
  }
  void add_receipt() {
    ASSERT_TRUE(store.db.exec("INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
                              {key, run.run_id, page.category, page.page,
                               receipt_body_serialize(receipt.receipt).value(), receipt.digest}));
  }
  void add_resume(std::string list_digest = std::string(64, 'a'), std::int64_t evidence_bytes = 10) {
    ASSERT_TRUE(store.db.exec("INSERT INTO market_page_resume VALUES(?,?,?,?,?,?,?,?)",
                              {key, run.run_id, page.category, page.page, list_digest, std::string(64, 'b'),
                               std::string(64, 'c'), evidence_bytes}));
  }
  void add_all() {
    add_typed();
    add_receipt();
    add_resume();
  }
  void sql(std::string_view batch) { ASSERT_TRUE(store.db.exec_batch(batch)); }
};

std::string code_of(const MarketStatus& s) { return s ? "ok" : s.error().code; }

TEST(TypedPages, PairCheckOfOnePage) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string expect;  // "none", "pair" or the error code
  };
  std::vector<Case> cases = {
      {"neither", [](Fixture&) {}, "none"},
      {"typed page and receipt", [](Fixture& f) { f.add_all(); }, "pair"},
      {"receipt alone",
       [](Fixture& f) {
         f.sql("PRAGMA foreign_keys=OFF;");
         f.add_receipt();
       },
       kInvalid},
      {"typed page alone", [](Fixture& f) { f.add_typed(); }, kInvalid},
      {"receipt of 4,097 bytes",
       [](Fixture& f) {
         f.add_all();
         f.sql("UPDATE market_typed_receipts SET body=body||printf('%4000s','')");
       },
       kInvalid},
      {"negative encoded_bytes",
       [](Fixture& f) {
         f.add_all();
         f.sql("PRAGMA ignore_check_constraints=ON;UPDATE market_typed_pages SET encoded_bytes=-1;");
       },
       kInvalid},
      {"encoded_bytes not the body's length",
       [](Fixture& f) {
         f.add_all();
         f.sql("PRAGMA ignore_check_constraints=ON;UPDATE market_typed_pages SET encoded_bytes=encoded_bytes+1;");
       },
       kInvalid},
      {"digest of another body",
       [](Fixture& f) {
         f.add_all();
         f.sql("UPDATE market_typed_pages SET digest=printf('%064d',0)");
       },
       kInvalid},
      {"receipt of another run",
       [](Fixture& f) {
         auto other = f.run;
         other.run_id = "00000000-0000-4000-8000-000000000009";
         f.receipt = receipt_body_build(f.key, other, f.page,
                                        typed_page_body_check(f.page, f.body, market_digest_hex(f.body), {}).value(),
                                        kListTime + 120)
                         .value();
         f.add_all();
       },
       kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto r = market_typed_page_pair_check(f.store, f.key, f.run, f.page);
    EXPECT_EQ(!r ? r.error().code : (*r ? "pair" : "none"), c.expect);
    if (r && *r) {
      EXPECT_EQ((*r)->receipt, f.receipt.receipt);
      EXPECT_EQ((*r)->family, "selling");
    }
  }
}

TEST(TypedPages, WorkroomLimits) {
  Fixture f;
  f.add_all();
  const auto bytes = static_cast<std::int64_t>(f.body.size());
  const std::string other_run = "00000000-0000-4000-8000-000000000009";
  struct Case {
    std::string name;
    std::string run_id;
    std::int64_t new_bytes;
    TypedWorkroomLimits limits;
    std::string code;
  };
  std::vector<Case> cases = {
      {"engine limits", f.run.run_id, 1'000, kTypedWorkroomLimits, "ok"},
      {"one page below the page limit", f.run.run_id, 1, {1'000'000, 1'000'000, 2}, "ok"},
      {"page limit reached", f.run.run_id, 1, {1'000'000, 1'000'000, 1}, "TRADE_WORKROOM_LIMIT"},
      {"store bytes exactly at the limit", f.run.run_id, 1, {1'000'000, bytes + 1, 10}, "ok"},
      {"store bytes one past", f.run.run_id, 2, {1'000'000, bytes + 1, 10}, "TRADE_WORKROOM_LIMIT"},
      {"run bytes full", f.run.run_id, 1, {bytes, 1'000'000, 10}, "TRADE_WORKROOM_LIMIT"},
      {"another run has room", other_run, 1, {bytes, 1'000'000, 10}, "ok"},
      {"overflowing addition", f.run.run_id, std::numeric_limits<std::int64_t>::max(), kTypedWorkroomLimits,
       "TRADE_WORKROOM_LIMIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(market_typed_pages_workroom_check(f.store, f.key, c.run_id, c.new_bytes, c.limits)), c.code);
  }

  // An unsound store refuses every addition, whatever the limits.
  std::vector<std::pair<std::string, std::string>> unsound = {
      {"an unpaired receipt elsewhere",
       "PRAGMA foreign_keys=OFF;INSERT INTO market_typed_receipts SELECT scope_key,'other',category,page,body,digest "
       "FROM market_typed_receipts;"},
      {"an unpaired typed page", "DELETE FROM market_typed_receipts;"},
      {"a byte count that is not the body's",
       "PRAGMA ignore_check_constraints=ON;UPDATE market_typed_pages SET encoded_bytes=encoded_bytes-1;"},
  };
  for (const auto& [name, batch] : unsound) {
    SCOPED_TRACE(name);
    Fixture g;
    g.add_all();
    g.sql(batch);
    EXPECT_EQ(code_of(market_typed_pages_workroom_check(g.store, g.key, g.run.run_id, 1)), kInvalid);
  }
}

TEST(TypedPages, PairSaveWithTheRunMemo) {
  Fixture f;
  const auto bytes = static_cast<std::int64_t>(f.body.size());
  const TypedPageRows rows{f.page.category, f.page.page, f.body, market_digest_hex(f.body),
                           receipt_body_serialize(f.receipt.receipt).value(), f.receipt.digest};
  ASSERT_TRUE(market_typed_page_pair_save(f.store, f.scope, f.run, rows));
  EXPECT_EQ(testing::count_rows(f.store, "SELECT count(*) FROM market_typed_receipts"), 1);
  EXPECT_TRUE(market_typed_page_pair_check(f.store, f.key, f.run, f.page).value());
  // The memo carries the totals a full read gives and stays current.
  ASSERT_TRUE(f.store.run_memo && f.store.run_memo->typed);
  EXPECT_EQ(f.store.run_memo->typed->pages, 1);
  EXPECT_EQ(f.store.run_memo->typed->store_bytes, bytes);
  EXPECT_EQ(f.store.run_memo->typed->run_bytes, bytes);
  EXPECT_EQ(market_store_mark(f.store).value(), f.store.run_memo->mark);

  // The limits are tested against the memo's totals.
  EXPECT_EQ(code_of(market_typed_page_pair_save(f.store, f.scope, f.run, rows, {bytes * 3, bytes * 3, 1})),
            "TRADE_WORKROOM_LIMIT");
  EXPECT_FALSE(f.store.run_memo);
  // A repeated pair is refused by the table.
  EXPECT_EQ(code_of(market_typed_page_pair_save(f.store, f.scope, f.run, rows)), "STORAGE_ERROR");

  // A write through the handle outside the save leaves the memo untrusted: the full
  // check finds the typed page whose receipt is gone.
  Fixture g;
  ASSERT_TRUE(market_typed_page_pair_save(g.store, g.scope, g.run, rows));
  g.sql("DELETE FROM market_typed_receipts;");
  EXPECT_EQ(code_of(market_typed_page_pair_save(g.store, g.scope, g.run, rows)), kInvalid);
}

TEST(TypedPages, ResumeMaterial) {
  {
    SCOPED_TRACE("resumable");
    Fixture f;
    f.add_all();
    auto m = market_run_resume_material_load(f.store, f.key, f.run, {}).value();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->run, f.run);
    ASSERT_EQ(m->entries.size(), 1u);
    EXPECT_EQ(m->entries[0].page, f.page);
    EXPECT_EQ(m->entries[0].typed.body, f.body);
    ASSERT_TRUE(m->entries[0].typed.resume);
    EXPECT_EQ(m->entries[0].typed.resume->evidence_bytes, 10u);
    EXPECT_EQ(m->latest_saved_at, kListTime + 120);
    EXPECT_EQ(m->cursors.count("selling_bidding"), 1u);
  }
  {
    SCOPED_TRACE("every category skipped");
    Fixture f;
    auto m = market_run_resume_material_load(f.store, f.key, f.run, {"selling_bidding"}).value();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->entries.empty());
    EXPECT_EQ(m->latest_saved_at, 0);
    EXPECT_EQ(m->cursors.size(), 1u);
  }
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string expect;  // "none" or the error code
  };
  std::vector<Case> cases = {
      {"no resume row",
       [](Fixture& f) {
         f.add_typed();
         f.add_receipt();
       },
       "none"},
      {"upper-case list digest",
       [](Fixture& f) {
         f.add_typed();
         f.add_receipt();
         f.add_resume(std::string(64, 'A'));
       },
       "none"},
      {"evidence bytes over 64 MiB",
       [](Fixture& f) {
         f.add_typed();
         f.add_receipt();
         f.add_resume(std::string(64, 'a'), 67'108'865);
       },
       "none"},
      {"no typed page", [](Fixture&) {}, "TRADE_EVIDENCE_MISSING"},
      {"typed page without receipt", [](Fixture& f) { f.add_typed(); }, kInvalid},
      {"the load refuses the stored run", [](Fixture& f) {
         f.add_all();
         f.sql("UPDATE market_runs SET task='history'");
       },
       "CHECKPOINT_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto r = market_run_resume_material_load(f.store, f.key, f.run, {});
    EXPECT_EQ(!r ? r.error().code : (*r ? "material" : "none"), c.expect);
  }
}

}  // namespace
}  // namespace nivra::market
