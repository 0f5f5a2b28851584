#include "nivra-legacy/compaction_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

using testing::array_form_of;
using testing::code_of;
using testing::FamilyCase;
using testing::replaced;
using testing::round_trip_of;

struct Fixture {
  std::string scope_key;
  LedgerObservation row;
  CompactedTrade trade;
};

// A trade that passes its check: the settled observation of the vectors, kept whole.
Fixture valid_trade() {
  const auto v = testing::ledger_vectors("overlay.json");
  Fixture f;
  f.scope_key = v["scopeKey"].get<std::string>();
  f.row = ledger_read_text<LedgerObservation>(v["observation"][0]["body"].get<std::string>()).value();
  const auto event = v["observation"][0]["event"].get<std::string>();
  const auto payload = v["observation"][0]["rowKey"].get<std::string>();
  f.trade.kind = "selling";
  f.trade.external_id = "A-1";
  f.trade.producers = {{event, payload}};
  f.trade.latest_at = f.row.observed_at;
  f.trade.latest = {{event, f.row}};
  f.trade.history.spans = {{"selling", "settled", f.row.observed_at, f.row.observed_at}};
  f.trade.history.settled.lists = {{{150000}, {15000}, {135000}}};
  return f;
}

TEST(CompactionRecords, TradeCheckRules) {
  const Fixture f = valid_trade();
  ASSERT_TRUE(compacted_trade_check(f.scope_key, f.trade));
  struct Case {
    const char* name;
    std::function<void(CompactedTrade&)> change;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"latest without a row", [](auto& t) { t.latest[0].row.reset(); }, true},
      {"other kind", [](auto& t) { t.kind = "buying"; }, false},
      {"latestAt 0", [](auto& t) { t.latest_at = 0; }, false},
      {"no producers", [](auto& t) { t.producers.clear(); }, false},
      {"no latest", [](auto& t) { t.latest.clear(); }, false},
      {"repeated producer", [](auto& t) { t.producers.push_back(t.producers[0]); }, false},
      {"upper-case event", [](auto& t) { for (auto& c : t.producers[0].event) c = std::toupper(c); }, false},
      {"event of another payload", [](auto& t) { t.producers[0].payload[0] = t.producers[0].payload[0] == 'a' ? 'b' : 'a'; }, false},
      {"latest names no producer", [](auto& t) { t.latest[0].event = std::string(64, 'a'); }, false},
      {"kept row observed earlier", [](auto& t) { t.latest[0].row->observed_at -= 1; }, false},
      {"kept row of another trade", [](auto& t) { t.latest[0].row->external_id = "A-2"; }, false},
      {"kept row fails its check", [](auto& t) { t.latest[0].row->status = "sold"; }, false},
      {"history ends elsewhere", [](auto& t) { t.history.spans[0].last += 1; }, false},
      {"no spans", [](auto& t) { t.history.spans.clear(); }, false},
      {"spans out of order", [](auto& t) { t.history.spans.insert(t.history.spans.begin(), {"selling", "sold", 1, 2}); }, false},
      {"first 0", [](auto& t) { t.history.spans[0].first = 0; }, false},
      {"three settled prices", [](auto& t) { t.history.settled.lists[0] = {1, 2, 3}; }, false},
      {"two prices descending", [](auto& t) { t.history.settled.lists[0] = {2, 1}; }, false},
      {"id past the text limit", [](auto& t) { t.external_id = std::string(4097, 'x'); }, false},
  };
  for (const auto& c : cases) {
    CompactedTrade trade = f.trade;
    c.change(trade);
    auto r = compacted_trade_check(f.scope_key, trade);
    EXPECT_EQ(code_of(r), c.passes ? "ok" : "RECONCILIATION_FAILED") << c.name;
  }
}

TEST(CompactionRecords, RoundTripsAndRefusals) {
  const std::string scope =
      R"({"version":1,"compactions":1,"pairs":0,"pairsDigest":"d","batches":2,"pagesRevision":3,"wholeReceipts":0,"wholeMaxObservedAt":null})";
  const std::string history = R"({"spans":[{"kind":"selling","status":"bid","first":1,"last":2}],"settled":[[],[],[]]})";
  const std::string trade = R"({"kind":"selling","externalId":"A","producers":[{"event":"e","payload":"p"}],"latestAt":2,"latest":[{"event":"e"}],"history":)" + history + "}";
  const std::vector<FamilyCase> cases = {
      {"CompactedScope", round_trip_of<CompactedScope>(),
       {{scope, scope},
        {replaced(scope, R"(,"wholeMaxObservedAt":null)", ""), scope},
        {array_form_of(scope), scope},
        {replaced(scope, "null", "7"), replaced(scope, "null", "7")}},
       {array_form_of(scope, 1), replaced(scope, R"("pairs":0)", R"("pairs":-1)"),
        replaced(scope, R"("version":1)", R"("version":4294967296)"), scope.substr(0, scope.size() - 1) + R"(,"x":1})"}},
      {"CompactedLatest", round_trip_of<CompactedLatest>(),
       {{R"({"event":"e"})", R"({"event":"e"})"}, {R"({"event":"e","row":null})", R"({"event":"e"})"}, {R"(["e"])", R"({"event":"e"})"}},
       {R"(["e",null,1])", R"({"event":"e","x":1})", R"({"event":"e","event":"e"})", "[]"}},
      {"CompactedProducer", round_trip_of<CompactedProducer>(),
       {{R"(["e","p"])", R"({"event":"e","payload":"p"})"}},
       {R"(["e"])", R"({"event":"e","payload":"p","event":"e"})", R"({"event":"e","payload":"p","row":null})"}},
      {"CompactedTrade", round_trip_of<CompactedTrade>(),
       {{trade, trade}, {array_form_of(trade), trade}},
       {array_form_of(trade, 1), trade.substr(0, trade.size() - 1) + R"(,"x":1})"}},
      {"HistoryAcc", round_trip_of<HistoryAcc>(),
       {{history, history},
        {R"([[["selling","bid",1,2]],[[1],[2],[3]]])",
         R"({"spans":[{"kind":"selling","status":"bid","first":1,"last":2}],"settled":[[1],[2],[3]]})"},
        {R"({"spans":[],"settled":[[],[],[]]})", R"({"spans":[],"settled":[[],[],[]]})"}},
       {R"({"spans":[],"settled":[[],[]]})", R"({"spans":[],"settled":[[],[],[],[]]})",
        R"({"spans":{},"settled":[[],[],[]]})", R"({"spans":[],"settled":{"a":[]}})",
        R"({"spans":[],"settled":[[1.0],[],[]]})", R"({"spans":[["k","s",1]],"settled":[[],[],[]]})",
        R"({"spans":[["k","s",1,2.5]],"settled":[[],[],[]]})"}},
  };
  testing::run_family_cases(cases);
}

class CompactionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& t : ledger_overlay_tables()) ASSERT_TRUE(db_.exec_batch(std::string(t.sql)));
    f_ = valid_trade();
    trade_key_ = ledger_string_pair_encode("selling", "A-1");
    trade_body_ = *ledger_encode_plain(f_.trade);
    scope_.compactions = 1;
    scope_.pairs = 1;
    scope_.batches = 3;
    scope_.pages_revision = 4;
    scope_.whole_receipts = 2;
    scope_.whole_max_observed_at = 99;
    const std::pair<std::string, std::string> pair{trade_key_, ledger_digest_hex(trade_body_)};
    scope_.pairs_digest = *overlay_compaction_digest(std::span(&pair, 1));
  }
  std::vector<CompactionRow> rows(const CompactedScope& scope, const std::string& trade_body) const {
    return {{trade_key_, trade_body}, {"scope", *ledger_encode_plain(scope)}};
  }

  base::Db db_ = base::Db::open_memory().value();
  Fixture f_;
  std::string trade_key_, trade_body_;
  CompactedScope scope_;
};

TEST_F(CompactionStore, StateLoadChecksEveryRow) {
  auto state = overlay_compaction_state_load(f_.scope_key, rows(scope_, trade_body_));
  ASSERT_TRUE(state && *state) << code_of(state);
  EXPECT_EQ((*state)->scope, scope_);
  ASSERT_EQ((*state)->trades.size(), 1U);
  EXPECT_EQ((*state)->trades[0], f_.trade);
  EXPECT_FALSE(*overlay_compaction_state_load(f_.scope_key, {}));

  auto with_scope = [&](auto change) {
    CompactedScope s = scope_;
    change(s);
    return rows(s, trade_body_);
  };
  CompactedTrade other = f_.trade;
  other.external_id = "A-2";
  struct Case {
    const char* name;
    std::vector<CompactionRow> rows;
  };
  const std::vector<Case> refused = {
      {"space after a colon", rows(scope_, replaced(trade_body_, R"("kind":)", R"("kind": )"))},
      {"scope members reordered",
       {{trade_key_, trade_body_},
        {"scope", replaced(*ledger_encode_plain(scope_), R"({"version":1,"compactions":1,)", R"({"compactions":1,"version":1,)")}}},
      {"pairs one too many", with_scope([](auto& s) { s.pairs = 2; })},
      {"version 2", with_scope([](auto& s) { s.version = 2; })},
      {"pages revision -1", with_scope([](auto& s) { s.pages_revision = -1; })},
      {"pairs digest off", with_scope([](auto& s) { s.pairs_digest = std::string(64, 'a'); })},
      {"no scope row", {{trade_key_, trade_body_}}},
      {"two scope rows", {{trade_key_, trade_body_}, {"scope", *ledger_encode_plain(scope_)}, {"scope", *ledger_encode_plain(scope_)}}},
      {"key of another trade", rows(scope_, *ledger_encode_plain(other))},
      {"body over the cap", rows(scope_, trade_body_ + std::string(kLedgerBodyLimit + 1 - trade_body_.size(), ' '))},
  };
  for (const auto& c : refused)
    EXPECT_EQ(code_of(overlay_compaction_state_load(f_.scope_key, c.rows)), "RECONCILIATION_FAILED") << c.name;
}

TEST_F(CompactionStore, PutAndSummary) {
  EXPECT_EQ(overlay_compaction_scope_summary(db_, f_.scope_key).value(), CompactionSummary{});
  ASSERT_TRUE(compacted_trade_put(db_, f_.scope_key, trade_key_, f_.trade));
  ASSERT_TRUE(compacted_scope_put(db_, f_.scope_key, scope_));
  ASSERT_TRUE(compacted_scope_put(db_, f_.scope_key, scope_));  // replaced under the same key
  EXPECT_EQ(overlay_compaction_scope_summary(db_, f_.scope_key).value(), (CompactionSummary{2, 99}));

  auto stored = db_.query_rows(
      "SELECT record_key,body FROM ledger_overlay_records WHERE scope_key=?1 AND kind=?2 ORDER BY record_key",
      {f_.scope_key, kCompactionKind}, [](const base::Stmt& s) -> base::Result<CompactionRow> {
        return CompactionRow{s.text(0).value(), s.text(1).value()};
      });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2U);  // the trade row sorts before "scope"
  ASSERT_TRUE(overlay_compaction_state_load(f_.scope_key, *stored).value());

  // A digest column that does not match: the summary refuses, the full load does not look.
  ASSERT_TRUE(db_.exec("UPDATE ledger_overlay_records SET body_digest=? WHERE record_key='scope'", {std::string(64, '0')}));
  EXPECT_EQ(code_of(overlay_compaction_scope_summary(db_, f_.scope_key)), "RECONCILIATION_FAILED");
  EXPECT_TRUE(overlay_compaction_state_load(f_.scope_key, *stored));
  // A scope body that decodes but is not byte-identical to its writer's text.
  const std::string loose = replaced(*ledger_encode_plain(scope_), R"("pairs":1,)", R"("pairs":1, )");
  ASSERT_TRUE(db_.exec("UPDATE ledger_overlay_records SET body=?,body_digest=? WHERE record_key='scope'",
                       {loose, ledger_digest_hex(loose)}));
  EXPECT_EQ(code_of(overlay_compaction_scope_summary(db_, f_.scope_key)), "RECONCILIATION_FAILED");
  EXPECT_EQ(code_of(compacted_scope_read(loose)), "RECONCILIATION_FAILED");
  EXPECT_TRUE(ledger_read_text<CompactedScope>(loose));
}

}  // namespace
}  // namespace nivra::legacy
