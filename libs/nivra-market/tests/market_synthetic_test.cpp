#include "nivra-market/market_synthetic.hpp"

#include <gtest/gtest.h>

#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"

namespace nivra::market {
namespace {

template <class T>
std::string code_of(const MarketResult<T>& r) {
  return r ? "ok" : r.error().code;
}

MarketScope synthetic_scope() { return market_synthetic_scope(); }
MarketBinding identity_of(const MarketScope& s) { return market_scope_identity(s); }

const MarketplaceAsk kAsk{"owned-ask-1", "synthetic-product", "260", 100000, true};

// The synthetic marketplace with one change made to every page it serves.
class Twisted final : public MarketTransport {
 public:
  Twisted(MarketBinding identity, std::function<void(PageResponse&)> twist)
      : inner(std::move(identity), kAsk), twist_(std::move(twist)) {}
  MarketResult<MarketBinding> identity() override { return inner.identity(); }
  MarketResult<PageResponse> read_page(const PageRequest& request) override {
    auto page = inner.read_page(request);
    if (page) twist_(*page);
    return page;
  }
  MarketResult<MarketplaceAsk> read_ask(std::string_view id) override { return inner.read_ask(id); }
  MarketResult<std::string> prepare(const AskPriceChange& change) override { return inner.prepare(change); }
  MarketResult<bool> patch(std::string_view id) override { return inner.patch(id); }
  SyntheticTransport inner;

 private:
  std::function<void(PageResponse&)> twist_;
};

struct Fixture {
  MarketScope scope = synthetic_scope();
  MarketStore store = market_store_open(":memory:").value();
  Fixture() { store.bound = scope; }
  MarketResult<MarketRunRecord> traverse(MarketTransport& transport, std::string_view group = "active",
                                         std::int64_t window = 60, std::int64_t now = 100) {
    return market_synthetic_traverse(store, scope, group, transport, market_synthetic_ledger_step, window, now);
  }
  std::int64_t runs() { return store.db.query_i64("SELECT count(*) FROM market_runs")->value(); }
};

TEST(MarketSynthetic, TwoTraversalsPublishBothRunsAndMakeTheScopeReady) {
  Fixture f;
  SyntheticTransport transport(identity_of(f.scope), kAsk);
  auto active = f.traverse(transport).value();
  EXPECT_EQ(market_run_page_contract(f.store, f.scope, active).value(), "published");
  auto partial = market_ready_read(f.store, f.scope, 100).value();
  EXPECT_FALSE(partial.ready);
  EXPECT_TRUE(partial.ready_or_partial);
  EXPECT_EQ(partial.observations, 7);
  EXPECT_EQ(transport.page_reads(), 7u);  // the replay is not counted

  ASSERT_TRUE(f.traverse(transport, "history"));
  auto ready = market_ready_read(f.store, f.scope, 100).value();
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(ready.observations, 9);
  EXPECT_EQ(transport.page_reads(), 9u);
  EXPECT_EQ(transport.patch_calls(), 0u);
  EXPECT_EQ(f.store.db.query_i64("SELECT count(*) FROM market_runs WHERE phase='published'")->value(), 2);
}

TEST(MarketSynthetic, TraversalRefusals) {
  struct Case {
    std::string name;
    std::function<void(PageResponse&)> twist;
    std::string group;
    std::int64_t window;
    std::string code;
    std::int64_t runs_after;
  };
  auto none = [](PageResponse&) {};
  const std::vector<Case> cases = {
      {"window 0", none, "active", 0, "INVALID_DATA", 0},
      {"unknown group", none, "monthly", 60, "INVALID_DATA", 0},
      {"another category", [](PageResponse& p) { p.category = "selling_pending"; }, "active", 60,
       "CHECKPOINT_CONFLICT", 1},
      {"another page", [](PageResponse& p) { p.page = 2; }, "active", 60, "CHECKPOINT_CONFLICT", 1},
      {"a cursor where none was asked", [](PageResponse& p) { p.cursor = "c"; }, "active", 60,
       "CHECKPOINT_CONFLICT", 1},
      {"observed after now", [](PageResponse& p) { p.observed_at = 101; }, "active", 60,
       "COLLECTION_CLOCK_INVALID", 1},
      {"observed at now", [](PageResponse& p) { p.observed_at = 100; }, "history", 60, "ok", 1},
      {"still continuing on page 100",
       [](PageResponse& p) {
         p.next_cursor = "c" + std::to_string(p.page + 1);
         p.total.reset();
         p.total_basis = TotalBasis::kUnknown;
         p.rows[0].external_id += "-" + std::to_string(p.page);
       },
       "history", 60, "COLLECTION_INCOMPLETE", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Twisted transport(identity_of(f.scope), c.twist);
    EXPECT_EQ(code_of(f.traverse(transport, c.group, c.window)), c.code);
    EXPECT_EQ(f.runs(), c.runs_after);
  }
  // A session that changed its credential stops the traversal; so does a rate hold.
  Fixture f;
  auto other = identity_of(f.scope);
  other.credential_hash = market_digest_hex("other");
  SyntheticTransport changed(other, kAsk);
  EXPECT_EQ(code_of(f.traverse(changed)), "SCOPE_MISMATCH");
  auto limited = rate_snapshot_empty(f.scope.account_hash).value();
  limited.known_until = 200;
  limited.strikes = 1;
  ASSERT_TRUE(market_rate_record(f.store, limited));
  SyntheticTransport transport(identity_of(f.scope), kAsk);
  EXPECT_EQ(code_of(f.traverse(transport)), "RATE_LIMITED");
}

TEST(MarketSynthetic, TransportAnswersAsTheSyntheticMarketplace) {
  SyntheticTransport t(identity_of(synthetic_scope()), kAsk);
  EXPECT_EQ(t.read_ask("owned-ask-1").value(), kAsk);
  EXPECT_EQ(t.read_ask("x").value().ask_id, "another-ask");
  EXPECT_EQ(t.prepare(AskPriceChange{"c", "owned-ask-1", "synthetic-product", "260", 99000, 1}).value(),
            "fake-request");
  EXPECT_EQ(code_of(t.patch("x")), "WRITE_BLOCKED");
  EXPECT_EQ(t.patch_calls(), 0u);
  EXPECT_TRUE(t.patch("owned-ask-1").value());
  EXPECT_EQ(t.ask().price, 99000u);
  t.uncertain = true;
  ASSERT_TRUE(t.prepare(AskPriceChange{"d", "owned-ask-1", "synthetic-product", "260", 98000, 2}));
  EXPECT_EQ(code_of(t.patch("owned-ask-1")), "OUTCOME_UNCERTAIN");
  EXPECT_EQ(t.ask().price, 98000u);  // applied, only the confirmation is missing
  EXPECT_EQ(t.patch_calls(), 2u);
  EXPECT_EQ(t.cancel_calls(), 0u);
}

TEST(MarketSynthetic, FixturesAndReport) {
  auto scope = market_synthetic_scope();
  EXPECT_TRUE(market_scope_check(scope));
  EXPECT_EQ(scope.account_hash, market_digest_hex("fake-uid"));
  auto transport = market_synthetic_transport(scope);
  EXPECT_EQ(transport.read_ask("owned-ask-1").value(), kAsk);
  EXPECT_EQ(market_change_request_fixture("fake-change-1", 99000, 1),
            (AskPriceChange{"fake-change-1", "owned-ask-1", "synthetic-product", "260", 99000, 1}));
  MarketSyntheticReport report{true, false, true, 9, true, true, 2, 0, 9};
  EXPECT_EQ(market_synthetic_report_serialize(report),
            "{\"synthetic\":true,\"liveTransportConfigured\":false,\"ready\":true,\"observations\":9,"
            "\"sameIdConfirmed\":true,\"uncertainRetryBlocked\":true,\"patchCalls\":2,\"cancelCalls\":0,"
            "\"collectionPages\":9}");
}

// The journal sees the transport through the port: the identity as the binding, an
// owned ask as an active one, a send as the price write of what was prepared.
TEST(MarketSynthetic, TransportAsTheJournalsPort) {
  SyntheticTransport transport(identity_of(synthetic_scope()), kAsk);
  TransportAskPort port(transport);
  EXPECT_TRUE(market_binding_check(synthetic_scope(), port.binding().value()));
  EXPECT_EQ(port.read_ask("owned-ask-1").value(), (LiveAsk{"owned-ask-1", "synthetic-product", "260", 100000, true}));
  EXPECT_EQ(port.prepare_change(market_change_request_fixture("c", 97000, 1)).value(), "fake-request");
  EXPECT_TRUE(port.send_change("owned-ask-1", "fake-request", "key").value());
  EXPECT_EQ(transport.ask().price, 97000u);
  EXPECT_EQ(code_of(port.send_change("other", "fake-request", "key")), "WRITE_BLOCKED");
  EXPECT_EQ(transport.patch_calls(), 1u);

  SyntheticTransport foreign(identity_of(synthetic_scope()), {"a", "p", "1", 5000, false});
  EXPECT_FALSE(TransportAskPort(foreign).read_ask("a").value().active);
  SyntheticTransport huge(identity_of(synthetic_scope()), {"a", "p", "1", std::uint64_t{1} << 63, true});
  EXPECT_EQ(code_of(TransportAskPort(huge).read_ask("a")), "INVALID_DATA");
}

// The whole scenario answers the fixture report, and a second call the same: nothing
// is kept between calls.
TEST(MarketSynthetic, ScenarioAnswersTheFixtureReportEachTime) {
  const std::string expected =
      "{\"synthetic\":true,\"liveTransportConfigured\":false,\"ready\":true,\"observations\":9,"
      "\"sameIdConfirmed\":true,\"uncertainRetryBlocked\":true,\"patchCalls\":2,\"cancelCalls\":0,"
      "\"collectionPages\":9}";
  for (int call = 0; call < 2; ++call) {
    auto report = market_synthetic_run();
    ASSERT_TRUE(report) << report.error().code;
    EXPECT_EQ(market_synthetic_report_serialize(*report), expected);
  }
}

}  // namespace
}  // namespace nivra::market
