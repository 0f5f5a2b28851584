#include "nivra-market/owned_asks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "nivra-base/ids.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::binding_of;
using testing::bound_store;
using testing::scope_of;

constexpr std::int64_t kNow = 1'700'000'000;
const AskPricePolicy kPolicy{1'000, 9'000'000'000'000};

// The marketplace as a script: one ask, a session, counters, and what each operation
// answers. A send applies the prepared price unless told not to.
class FakePort final : public MarketAskPort {
 public:
  explicit FakePort(const MarketScope& scope) : session(binding_of(scope)) {}

  MarketBinding session;
  LiveAsk ask{"1001", "501", "270", 120'000, true};
  std::optional<std::string> fail_binding, fail_read, fail_prepare, fail_send;
  std::string request_id = "req-1";
  bool confirm = true;         // send_change answers true
  bool apply_on_send = true;   // a send changes the ask's price
  int foreign_after = -1;      // binding() reports another account from this call on
  std::function<void()> on_send;

  int bindings = 0, reads = 0, prepares = 0, sends = 0;
  std::optional<std::int64_t> pending;
  std::vector<std::string> request_keys;

  int calls() const { return reads + prepares + sends; }

  MarketResult<MarketBinding> binding() override {
    const int n = bindings++;
    if (fail_binding) return market_fail(*fail_binding);
    MarketBinding b = session;
    if (foreign_after >= 0 && n >= foreign_after) b.account_hash = testing::hex64('f');
    return b;
  }
  MarketResult<LiveAsk> read_ask(std::string_view ask_id) override {
    ++reads;
    if (fail_read) return market_fail(*fail_read);
    LiveAsk shown = ask;
    if (ask_id != ask.ask_id) shown.ask_id = "another-ask";
    return shown;
  }
  MarketResult<std::string> prepare_change(const AskPriceChange& change) override {
    ++prepares;
    if (fail_prepare) return market_fail(*fail_prepare);
    pending = change.new_price;
    return request_id;
  }
  MarketResult<bool> send_change(std::string_view, std::string_view, std::string_view key) override {
    ++sends;
    request_keys.emplace_back(key);
    if (apply_on_send && pending) ask.price = *pending;
    if (on_send) on_send();
    if (fail_send) return market_fail(*fail_send);
    return confirm;
  }
};

MarketReadyProbe ready_answer(bool ready) {
  return [ready](MarketStore&, const MarketScope&, std::int64_t) -> MarketResult<bool> { return ready; };
}

AskPriceChange change_of(std::string command_id, std::int64_t new_price, std::int64_t expected_revision) {
  return AskPriceChange{std::move(command_id), "1001", "501", "270", new_price, expected_revision};
}

// Every row of the two journal tables, in key order: what "nothing written" compares.
std::string journal_rows(MarketStore& store) {
  auto rows = store.db.query_rows(
      "SELECT ask_id||'|'||body FROM market_owned UNION ALL SELECT command_id||'|'||ask_id||'|'||request_hash||'|'||"
      "phase||'|'||coalesce(result,'NULL') FROM market_commands",
      {}, [](const base::Stmt& s) { return s.text(0); });
  std::string out;
  for (const auto& r : rows.value()) out += r + "\n";
  return out;
}

OwnedAsk owned(MarketStore& store, const MarketScope& scope) {
  return market_owned_ask_read(store, scope, "1001").value().value();
}

std::string command_phase(MarketStore& store, std::string_view command_id) {
  auto phase = store.db.query_one("SELECT phase FROM market_commands WHERE command_id=?", {command_id},
                                  [](const base::Stmt& s) { return s.text(0); });
  return phase.value().value_or("none");
}

void set_owned(MarketStore& store, const OwnedAsk& ask) {
  const std::string body = owned_ask_serialize(ask);
  ASSERT_EQ(store.db.exec("UPDATE market_owned SET body=? WHERE ask_id=?", {body, ask.ask_id}).value(), 1);
}

// A store bound to the scope with one owned ask (1001, 120,000 won, revision 1) and a
// marketplace that shows it.
struct Desk {
  MarketScope scope = scope_of('a');
  MarketStore store = bound_store(scope);
  FakePort port{scope};

  Desk() { EXPECT_TRUE(market_owned_ask_insert(store, scope, {"1001", "501", "270", 120'000, true})); }
  MarketResult<MutationReceipt> change(const AskPriceChange& c, const MarketReadyProbe& ready = ready_answer(true)) {
    return market_ask_price_change(store, scope, c, port, kNow, kPolicy, ready);
  }
};

struct Journal : ::testing::Test, Desk {};

// ---- owned asks ----

TEST_F(Journal, InsertStoresRevisionOneAndReadsBack) {
  auto ask = owned(store, scope);
  EXPECT_EQ(ask, (OwnedAsk{"1001", "501", "270", 120'000, 1, false, true}));
  EXPECT_EQ(store.db.query_one("SELECT body FROM market_owned WHERE scope_key=? AND ask_id='1001'",
                               {market_scope_key(scope).value()}, [](const base::Stmt& s) { return s.text(0); })
                .value(),
            R"({"askId":"1001","productId":"501","option":"270","price":120000,"revision":1,)"
            R"("needsCheck":false,"active":true})");
  EXPECT_EQ(market_owned_ask_read(store, scope, "1002").value(), std::nullopt);
  // Another account's scope key sees nothing of this one.
  store.bound = scope_of('b');
  EXPECT_EQ(market_owned_ask_read(store, scope_of('b'), "1001").value(), std::nullopt);
}

TEST_F(Journal, InsertRefusalsWriteNothing) {
  struct Case {
    std::string name;
    OwnedAskInput input;
    std::optional<MarketScope> bound;
    MarketScope scope;
    std::string code;
  };
  auto bad_scope = scope;
  bad_scope.workspace = "lab main";
  const std::vector<Case> cases = {
      {"invalid scope", {"2001", "501", "270", 100, true}, bad_scope, bad_scope, "INVALID_DATA"},
      {"unbound store", {"2001", "501", "270", 100, true}, std::nullopt, scope, "SCOPE_MISMATCH"},
      {"store of another account", {"2001", "501", "270", 100, true}, scope_of('b'), scope, "SCOPE_MISMATCH"},
      {"url as ask id", {"https://x", "501", "270", 100, true}, scope, scope, "INVALID_DATA"},
      {"empty product", {"2001", "", "270", 100, true}, scope, scope, "INVALID_DATA"},
      {"option with NUL", {"2001", "501", std::string("27\0", 3), 100, true}, scope, scope, "INVALID_DATA"},
      {"negative price", {"2001", "501", "270", -1, true}, scope, scope, "INVALID_DATA"},
      {"price past the money limit", {"2001", "501", "270", 9'000'000'000'001, true}, scope, scope, "INVALID_DATA"},
      {"price 0", {"2001", "501", "270", 0, true}, scope, scope, "WRITE_BLOCKED"},
      {"not confirmed as own", {"2001", "501", "270", 100, false}, scope, scope, "WRITE_BLOCKED"},
      {"already stored", {"1001", "502", "280", 100, true}, scope, scope, "STORAGE_ERROR"},
  };
  const std::string before = journal_rows(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.bound = c.bound;
    auto r = market_owned_ask_insert(store, c.scope, c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(journal_rows(store), before);
  }
}

TEST_F(Journal, ReadRefusesOtherBindingsAndBadBodies) {
  store.bound = scope_of('a', "lab-main", 2);
  EXPECT_EQ(market_owned_ask_read(store, scope, "1001").error().code, "SCOPE_MISMATCH");
  store.bound = scope;
  ASSERT_TRUE(store.db.exec(R"(UPDATE market_owned SET body='{"askId":"1001"}')"));
  EXPECT_EQ(market_owned_ask_read(store, scope, "1001").error().code, "INVALID_DATA");
}

// ---- price changes ----

TEST_F(Journal, ChangeConfirmsThenRepeatsFromTheJournal) {
  MarketScope seen_scope;
  std::int64_t seen_now = 0;
  MarketReadyProbe probe = [&](MarketStore&, const MarketScope& s, std::int64_t now) -> MarketResult<bool> {
    seen_scope = s;
    seen_now = now;
    return true;
  };
  auto receipt = change(change_of("cmd-1", 125'000, 1), probe).value();
  EXPECT_EQ(seen_scope, scope);
  EXPECT_EQ(seen_now, kNow);
  EXPECT_EQ(receipt, (MutationReceipt{"cmd-1", "change_existing", "1001", "confirmed", 2, 125'000, false}));
  EXPECT_EQ(owned(store, scope), (OwnedAsk{"1001", "501", "270", 125'000, 2, false, true}));
  EXPECT_EQ(port.reads, 2);
  EXPECT_EQ(port.prepares, 1);
  ASSERT_EQ(port.sends, 1);
  EXPECT_TRUE(base::uuid_text_canonical(port.request_keys[0], {.require_v4 = true}));

  auto stored = store.db.query_one(
      "SELECT ask_id,request_hash,request_body,phase,result FROM market_commands WHERE scope_key=? AND "
      "command_id='cmd-1'",
      {market_scope_key(scope).value()}, [](const base::Stmt& s) -> base::Result<std::vector<std::string>> {
        std::vector<std::string> v;
        for (int i = 0; i < 5; ++i) v.push_back(s.text(i).value());
        return v;
      });
  const auto c = change_of("cmd-1", 125'000, 1);
  EXPECT_EQ(stored.value().value(),
            (std::vector<std::string>{"1001", market_change_request_hash(scope, c).value(),
                                      market_change_request_body(scope, c), "confirmed",
                                      mutation_receipt_serialize(receipt)}));

  // The same command again: the first receipt, marked replayed, and no port call, even
  // though the owned ask's revision has moved on.
  const std::string after = journal_rows(store);
  auto again = change(change_of("cmd-1", 125'000, 1)).value();
  receipt.replayed = true;
  EXPECT_EQ(again, receipt);
  EXPECT_EQ(port.calls(), 4);
  // Other content under the same command id.
  auto other = change(change_of("cmd-1", 130'000, 2));
  EXPECT_EQ(other.error().code, "COMMAND_CONFLICT");
  EXPECT_EQ(port.calls(), 4);
  EXPECT_EQ(journal_rows(store), after);
}

TEST_F(Journal, RefusalsBeforePreparingWriteNothingAndSendNothing) {
  struct Case {
    std::string name;
    AskPriceChange change;
    std::function<void(Desk&)> setup;
    std::string code;
    MarketReadyProbe ready = ready_answer(true);
    AskPricePolicy policy = kPolicy;
  };
  auto with = [](std::function<void(AskPriceChange&)> edit) {
    auto c = change_of("cmd-9", 125'000, 1);
    edit(c);
    return c;
  };
  const auto plain = change_of("cmd-9", 125'000, 1);
  auto none = [](Desk&) {};
  const std::vector<Case> cases = {
      {"scope not ready", plain, none, "COLLECTION_INCOMPLETE", ready_answer(false)},
      {"ready read fails", plain, none, "STORAGE_ERROR",
       [](MarketStore&, const MarketScope&, std::int64_t) -> MarketResult<bool> {
         return market_fail("STORAGE_ERROR");
       }},
      {"price off the unit", with([](auto& c) { c.new_price = 99'500; }), none, "INVALID_DATA"},
      {"price 0", with([](auto& c) { c.new_price = 0; }), none, "INVALID_DATA"},
      {"price over the ceiling", plain, none, "INVALID_DATA", ready_answer(true), {1'000, 100'000}},
      {"unit 0", plain, none, "INVALID_DATA", ready_answer(true), {0, 9'000'000'000'000}},
      {"ceiling past the money limit", plain, none, "INVALID_DATA", ready_answer(true), {1'000, 9'000'000'000'001}},
      {"cooldown running", plain,
       [](Desk& j) {
         auto snap = rate_snapshot_empty(j.scope.account_hash).value();
         snap.known_until = kNow + 60;
         snap.strikes = 1;
         ASSERT_TRUE(market_rate_record(j.store, snap));
       },
       "RATE_LIMITED"},
      {"temporary hold", plain, [](Desk& j) { j.store.temporary_holds[j.scope.account_hash] = kNow + 60; },
       "TEMPORARY_HOLD"},
      {"store bound to another generation", plain, [](Desk& j) { j.store.bound->generation = 2; },
       "SCOPE_MISMATCH"},
      {"command id with a space", with([](auto& c) { c.command_id = "cmd 9"; }), none, "INVALID_DATA"},
      {"command id with a dot", with([](auto& c) { c.command_id = "cmd.9"; }), none, "INVALID_DATA"},
      {"empty command id", with([](auto& c) { c.command_id = ""; }), none, "INVALID_DATA"},
      {"url as option", with([](auto& c) { c.option = "http://x"; }), none, "INVALID_DATA"},
      {"option not UTF-8", with([](auto& c) { c.option = "\xff"; }), none, "INVALID_DATA"},
      {"ask not owned", with([](auto& c) { c.ask_id = "1002"; }), none, "WRITE_BLOCKED"},
      {"stale expected revision", with([](auto& c) { c.expected_revision = 2; }), none, "REVISION_CONFLICT"},
      {"other product", with([](auto& c) { c.product_id = "502"; }), none, "WRITE_BLOCKED"},
      {"other option", with([](auto& c) { c.option = "280"; }), none, "WRITE_BLOCKED"},
      {"ask not active", plain,
       [](Desk& j) {
         auto a = owned(j.store, j.scope);
         a.active = false;
         set_owned(j.store, a);
       },
       "WRITE_BLOCKED"},
      {"ask needs a check", plain,
       [](Desk& j) {
         auto a = owned(j.store, j.scope);
         a.needs_check = true;
         set_owned(j.store, a);
       },
       "WRITE_BLOCKED"},
      {"stored ask body damaged", plain,
       [](Desk& j) { ASSERT_TRUE(j.store.db.exec("UPDATE market_owned SET body='[]'")); }, "INVALID_DATA"},
      {"another command of the ask still prepared", plain,
       [](Desk& j) {
         ASSERT_TRUE(j.store.db.exec("INSERT INTO market_commands VALUES(?,'cmd-0','1001','h','[]','prepared',NULL)",
                                     {market_scope_key(j.scope).value()}));
       },
       "OUTCOME_UNCERTAIN"},
      {"journal unreadable", plain, [](Desk& j) { ASSERT_TRUE(j.store.db.exec("DROP TABLE market_commands")); },
       "STORAGE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk j;
    c.setup(j);
    const bool drops_journal = c.name == "journal unreadable";
    const std::string before = drops_journal ? "" : journal_rows(j.store);
    auto r = market_ask_price_change(j.store, j.scope, c.change, j.port, kNow, c.policy, c.ready);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(j.port.calls(), 0);
    if (!drops_journal) {
      EXPECT_EQ(journal_rows(j.store), before);
    }
  }
}

TEST_F(Journal, FailuresAfterPreparingMarkTheCommandUnknown) {
  struct Case {
    std::string name;
    std::int64_t new_price;
    std::function<void(FakePort&)> setup;
    std::string code;
    int sends;
  };
  const std::vector<Case> cases = {
      {"price below the money floor", 5'000, [](FakePort&) {}, "INVALID_DATA", 0},
      {"session of another account", 125'000, [](FakePort& p) { p.foreign_after = 0; }, "SCOPE_MISMATCH", 0},
      {"session lost", 125'000, [](FakePort& p) { p.session.bound = false; }, "SCOPE_MISMATCH", 0},
      {"session changes after the read", 125'000, [](FakePort& p) { p.foreign_after = 1; }, "SCOPE_MISMATCH", 0},
      {"binding fails", 125'000, [](FakePort& p) { p.fail_binding = "RATE_LIMITED"; }, "RATE_LIMITED", 0},
      {"read fails", 125'000, [](FakePort& p) { p.fail_read = "RATE_LIMITED"; }, "RATE_LIMITED", 0},
      {"live price differs", 125'000, [](FakePort& p) { p.ask.price = 119'000; }, "WRITE_BLOCKED", 0},
      {"live ask inactive", 125'000, [](FakePort& p) { p.ask.active = false; }, "WRITE_BLOCKED", 0},
      {"live ask of another product", 125'000, [](FakePort& p) { p.ask.product_id = "502"; }, "WRITE_BLOCKED", 0},
      {"prepare fails", 125'000, [](FakePort& p) { p.fail_prepare = "WRITE_BLOCKED"; }, "WRITE_BLOCKED", 0},
      {"request id is a url", 125'000, [](FakePort& p) { p.request_id = "https://x"; }, "INVALID_DATA", 0},
      {"send fails", 125'000, [](FakePort& p) { p.fail_send = "WRITE_BLOCKED"; }, "WRITE_BLOCKED", 1},
      {"send loses its outcome", 125'000, [](FakePort& p) { p.fail_send = "OUTCOME_UNCERTAIN"; }, "OUTCOME_UNCERTAIN",
       1},
      {"no confirmation", 125'000, [](FakePort& p) { p.confirm = false; }, "OUTCOME_UNCERTAIN", 1},
      {"confirmed but the old price shows", 125'000, [](FakePort& p) { p.apply_on_send = false; }, "OUTCOME_UNCERTAIN",
       1},
      {"session changes after the send", 125'000, [](FakePort& p) { p.foreign_after = 4; }, "SCOPE_MISMATCH", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk j;
    c.setup(j.port);
    auto r = j.change(change_of("cmd-1", c.new_price, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(j.port.sends, c.sends);
    EXPECT_EQ(command_phase(j.store, "cmd-1"), "unknown");
    EXPECT_EQ(owned(j.store, j.scope), (OwnedAsk{"1001", "501", "270", 120'000, 1, true, true}));
  }
}

// An outcome that could not be proven blocks the ask until a reconcile proves it.
TEST_F(Journal, UncertainChangeIsReconciledBeforeTheNextOne) {
  ASSERT_TRUE(change(change_of("cmd-1", 125'000, 1)));
  port.confirm = false;  // the marketplace applies the price but does not say so
  const auto second = change_of("cmd-2", 98'000, 2);
  EXPECT_EQ(change(second).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_EQ(command_phase(store, "cmd-2"), "unknown");
  EXPECT_EQ(port.ask.price, 98'000);
  const int sends = port.sends;
  const std::string blocked = journal_rows(store);

  // Nothing is sent again, whatever comes next, until it is reconciled.
  EXPECT_EQ(change(second).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_EQ(change(change_of("cmd-3", 99'000, 2)).error().code, "WRITE_BLOCKED");
  EXPECT_EQ(change(change_of("cmd-3", 99'000, 1)).error().code, "REVISION_CONFLICT");
  EXPECT_EQ(market_ask_price_reconcile(store, scope, change_of("cmd-2", 99'000, 2), port).error().code,
            "COMMAND_CONFLICT");
  EXPECT_EQ(market_ask_price_reconcile(store, scope, change_of("cmd-7", 98'000, 2), port).error().code,
            "WRITE_BLOCKED");
  port.ask.price = 125'000;  // the marketplace does not show the pending price yet
  EXPECT_EQ(market_ask_price_reconcile(store, scope, second, port).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_EQ(port.sends, sends);
  EXPECT_EQ(journal_rows(store), blocked);

  port.ask.price = 98'000;
  auto settled = market_ask_price_reconcile(store, scope, second, port).value();
  EXPECT_EQ(settled, (MutationReceipt{"cmd-2", "change_existing", "1001", "confirmed", 3, 98'000, false}));
  EXPECT_EQ(owned(store, scope), (OwnedAsk{"1001", "501", "270", 98'000, 3, false, true}));
  settled.replayed = true;
  EXPECT_EQ(market_ask_price_reconcile(store, scope, second, port).value(), settled);
  EXPECT_EQ(change(second).value(), settled);
  EXPECT_EQ(port.sends, sends);

  port.confirm = true;
  EXPECT_EQ(change(change_of("cmd-3", 99'000, 3)).value().revision, 4);
}

TEST_F(Journal, PreparedCommandLeftByACrashIsReconciled) {
  // A "prepared" row with nothing after it: the process stopped after recording it.
  const auto first = change_of("cmd-1", 125'000, 1);
  ASSERT_TRUE(store.db.exec("INSERT INTO market_commands VALUES(?,'cmd-1','1001',?,?,'prepared',NULL)",
                            {market_scope_key(scope).value(), market_change_request_hash(scope, first).value(),
                             market_change_request_body(scope, first)}));
  EXPECT_EQ(change(first).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_EQ(change(change_of("cmd-2", 130'000, 1)).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_EQ(port.calls(), 0);
  EXPECT_EQ(command_phase(store, "cmd-1"), "prepared");
  EXPECT_EQ(command_phase(store, "cmd-2"), "none");
  port.ask.price = 125'000;
  EXPECT_EQ(market_ask_price_reconcile(store, scope, first, port).value().revision, 2);
  EXPECT_EQ(port.sends, 0);
}

TEST_F(Journal, ReconcileChecksTheSessionFirst) {
  port.confirm = false;
  const auto c = change_of("cmd-1", 125'000, 1);
  ASSERT_FALSE(change(c));
  const std::string before = journal_rows(store);
  port.foreign_after = 0;
  EXPECT_EQ(market_ask_price_reconcile(store, scope, c, port).error().code, "SCOPE_MISMATCH");
  port.foreign_after = -1;
  store.bound = scope_of('b');
  EXPECT_EQ(market_ask_price_reconcile(store, scope, c, port).error().code, "SCOPE_MISMATCH");
  EXPECT_EQ(journal_rows(store), before);
}

TEST_F(Journal, FailedSettleRollsBackAndMarksUnknown) {
  ASSERT_TRUE(store.db.exec("CREATE TRIGGER refuse AFTER UPDATE ON market_commands WHEN NEW.phase='confirmed' "
                            "BEGIN SELECT RAISE(ABORT,'refused'); END"));
  auto r = change(change_of("cmd-1", 125'000, 1));
  EXPECT_EQ(r.error().code, "STORAGE_ERROR");
  EXPECT_EQ(command_phase(store, "cmd-1"), "unknown");
  EXPECT_EQ(owned(store, scope), (OwnedAsk{"1001", "501", "270", 120'000, 1, true, true}));
}

TEST_F(Journal, ConfirmedCommandIsNeverSettledOrMarkedAgain) {
  auto receipt = change(change_of("cmd-1", 125'000, 1)).value();
  const std::string confirmed = journal_rows(store);
  EXPECT_EQ(market_command_settle(store, scope, "cmd-1", "1001", 125'000).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_EQ(market_command_settle(store, scope, "cmd-8", "1001", 125'000).error().code, "OUTCOME_UNCERTAIN");
  EXPECT_TRUE(market_command_mark_unknown(store, scope, "cmd-1", "1001"));
  EXPECT_EQ(journal_rows(store), confirmed);

  // A stored receipt that does not parse, and a confirmed row without one.
  ASSERT_TRUE(store.db.exec("UPDATE market_commands SET result='{}'"));
  EXPECT_EQ(change(change_of("cmd-1", 125'000, 1)).error().code, "INVALID_DATA");
  ASSERT_TRUE(store.db.exec("UPDATE market_commands SET result=NULL"));
  EXPECT_EQ(change(change_of("cmd-1", 125'000, 1)).error().code, "OUTCOME_UNCERTAIN");
}

TEST_F(Journal, SettleRefusalsChangeNothing) {
  const auto c = change_of("cmd-1", 125'000, 1);
  port.confirm = false;
  ASSERT_FALSE(change(c));
  auto top = owned(store, scope);
  top.revision = std::numeric_limits<std::int64_t>::max();
  set_owned(store, top);
  std::string before = journal_rows(store);
  EXPECT_EQ(market_command_settle(store, scope, "cmd-1", "1001", 125'000).error().code, "INVALID_DATA");
  EXPECT_EQ(journal_rows(store), before);
  ASSERT_TRUE(store.db.exec("DELETE FROM market_owned"));
  before = journal_rows(store);
  EXPECT_EQ(market_command_settle(store, scope, "cmd-1", "1001", 125'000).error().code, "STORAGE_ERROR");
  EXPECT_EQ(journal_rows(store), before);
}

// Two handles on one file: while one caller waits on the marketplace, another
// reconciles the same command. The first must neither raise the revision a second time
// nor turn the confirmed command back into an unknown one.
TEST(JournalRace, ReconcileWhileTheSenderWaits) {
  testing::StoreDir dir;
  const auto scope = scope_of('a');
  auto sender = market_store_open(dir.file()).value();
  auto other = market_store_open(dir.file()).value();
  sender.bound = scope;
  other.bound = scope;
  ASSERT_TRUE(market_owned_ask_insert(sender, scope, {"1001", "501", "270", 120'000, true}));
  const auto c = change_of("cmd-1", 125'000, 1);
  FakePort port(scope);
  FakePort other_port(scope);
  other_port.ask.price = 125'000;
  std::optional<MarketResult<MutationReceipt>> reconciled;
  port.on_send = [&] { reconciled = market_ask_price_reconcile(other, scope, c, other_port); };

  auto r = market_ask_price_change(sender, scope, c, port, kNow, kPolicy, ready_answer(true));
  EXPECT_EQ(r.error().code, "OUTCOME_UNCERTAIN");
  ASSERT_TRUE(reconciled && *reconciled);
  EXPECT_EQ((*reconciled)->revision, 2);
  EXPECT_EQ(command_phase(sender, "cmd-1"), "confirmed");
  EXPECT_EQ(owned(sender, scope), (OwnedAsk{"1001", "501", "270", 125'000, 2, false, true}));
  auto replay = market_ask_price_change(sender, scope, c, port, kNow, kPolicy, ready_answer(true)).value();
  EXPECT_TRUE(replay.replayed);
  EXPECT_EQ(replay.revision, 2);
}

}  // namespace
}  // namespace nivra::market
