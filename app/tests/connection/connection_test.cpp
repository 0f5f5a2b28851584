// The connection state: view normalisation, operation tickets, cancel,
// bindings, events and the strict request records, through the commands.
#include "connection/connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "connection/connection_binding.hpp"
#include "connection/connection_commands.hpp"
#include "shell/app_control.hpp"

namespace nivra::app {
namespace {

std::shared_ptr<ConnectionState> fresh() { return connection_state_new("connection", "market.sqlite3", false); }

BoundIdentity identity() {
  return {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'),
          std::string(64, 'e')};
}

// A verified account for lab-main, backed by the test knob.
std::shared_ptr<ConnectionState> verified() {
  auto state = fresh();
  state->holder_backed_for_tests = identity();
  auto s = state->status.lock_any();
  s->member_verified = s->chrome_running = s->account_verified = true;
  s->checked_at = 1700000000000;
  s->phase = "identityVerified";
  s->bound_identity = identity();
  return state;
}

nlohmann::json command(const std::shared_ptr<ConnectionState>& state, std::string_view name, std::string_view payload) {
  auto reply = connection_command(state, name, payload);
  if (!reply) return nlohmann::json::parse(connection_error_json(reply.error().code));
  return nlohmann::json::parse(*reply);
}

TEST(ConnectionView, NormalisesWhatTheFrontEndWouldRefuse) {
  const struct {
    const char* what;
    void (*change)(ConnectionStatus&);
    const char* phase;
    bool account;
  } kCases[] = {
      {"check time zero", [](ConnectionStatus& s) { s.checked_at = 0; }, "memberReady", false},
      {"check time above 2^53-1", [](ConnectionStatus& s) { s.checked_at = 9007199254740992; }, "memberReady", false},
      {"browser ready without chrome",
       [](ConnectionStatus& s) {
         s.phase = "browserReady";
         s.chrome_running = s.account_verified = false;
       },
       "memberReady", false},
      {"unknown phase", [](ConnectionStatus& s) { s.phase = "flying"; }, "memberReady", false},
      {"as stored", [](ConnectionStatus&) {}, "identityVerified", true},
  };
  for (const auto& c : kCases) {
    auto state = verified();
    c.change(*state->status.lock_any());
    auto view = connection_state_view(*state, "lab-main");
    ASSERT_TRUE(view) << c.what;
    EXPECT_EQ(view->phase, c.phase) << c.what;
    EXPECT_EQ(view->account_verified, c.account) << c.what;
    EXPECT_EQ(view->checked_at.has_value(), c.account) << c.what;
  }
}

TEST(ConnectionView, AnotherWorkspaceIsDisconnectedWithTheCurrentCounters) {
  auto state = verified();
  {
    auto s = state->status.lock_any();
    s->generation = 7;
    s->authority_generation = 5;
  }
  EXPECT_EQ(connection_command(state, "connection_status", R"({"workspace":"lab-alt"})").value(),
            R"({"workspace":"lab-alt","generation":7,"authorityGeneration":5,"phase":"disconnected",)"
            R"("memberVerified":false,"chromeRunning":false,"accountVerified":false,"initialSyncReady":false,)"
            R"("busy":false,"checkedAt":null,"errorCode":null})");
}

TEST(ConnectionView, ALostBrowserDropsTheAccountOnTheNextRead) {
  auto state = verified();
  state->holder_backed_for_tests.reset();  // no member session, no browser
  auto binding_before = state->status.lock_any()->authority_generation;
  auto view = connection_state_view(*state, "lab-main");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->phase, "disconnected");
  EXPECT_EQ(view->error_code, "CONNECTION_CHROME_REQUIRED");
  EXPECT_EQ(view->authority_generation, binding_before + 1);
}

ConnectionProof proof_of(const ConnectionStatus& s, std::chrono::steady_clock::time_point taken) {
  ConnectionProof p;
  p.workspace = s.workspace;
  p.identity = *s.bound_identity;
  p.run_credential_hash = s.bound_identity->credential_hash;
  p.digest = std::string(64, 'f');
  const BoundIdentity& id = p.identity;
  p.runs = {MarketRunRecord{MarketScope{s.workspace, id.owner_hash, id.member_hash, id.account_hash, id.driver_hash,
                                        id.credential_hash, 1},
                            "run-1", "active", 1, 1}};
  p.taken_at = taken;
  p.max_age = std::chrono::seconds(60);
  p.authority_generation = s.authority_generation;
  p.generation = 1;
  return p;
}

TEST(ConnectionProofs, CurrencyAndTheOneDaySalesListPeek) {
  auto state = verified();
  const ConnectionStatus s = *connection_state_snapshot(*state);
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* what;
    void (*change)(ConnectionProof&);
    bool current;
  } kCases[] = {
      {"fresh", [](ConnectionProof&) {}, true},
      {"exactly max age", [](ConnectionProof& p) { p.taken_at -= p.max_age; }, false},
      {"just under max age", [](ConnectionProof& p) { p.taken_at -= p.max_age - std::chrono::milliseconds(1); }, true},
      {"taken in the future", [](ConnectionProof& p) { p.taken_at += std::chrono::seconds(1); }, false},
      {"63-digit digest", [](ConnectionProof& p) { p.digest.pop_back(); }, false},
      {"uppercase digest", [](ConnectionProof& p) { p.digest[0] = 'F'; }, false},
      {"generation 0", [](ConnectionProof& p) { p.generation = 0; }, false},
      {"another credential in a run", [](ConnectionProof& p) { p.runs[0].scope.credential_hash = "x"; }, false},
  };
  for (const auto& c : kCases) {
    ConnectionProof p = proof_of(s, now);
    c.change(p);
    EXPECT_EQ(connection_proof_current(s, p, false, false, now, p.max_age), c.current) << c.what;
  }
  EXPECT_FALSE(connection_proof_current(s, proof_of(s, now), true, false, now, std::chrono::seconds(60)));

  EXPECT_FALSE(connection_state_locked_peek(*state));
  for (auto [age, ready] : {std::pair{86399, true}, std::pair{86401, false}}) {
    state->status.lock_any()->sales_list_proof = proof_of(s, std::chrono::steady_clock::now() - std::chrono::seconds(age));
    EXPECT_EQ(connection_state_locked_peek(*state), ready) << age;
  }
  state->status.lock_any()->sales_list_proof = proof_of(s, std::chrono::steady_clock::now());
  state->shutdown_started.store(true);
  EXPECT_FALSE(connection_state_locked_peek(*state));
}

TEST(ConnectionProofs, TheSnapshotSourceNeverWaits) {
  auto state = verified();
  auto collection = [](std::string_view) -> std::optional<std::string> { return std::string("{}"); };
  {
    auto held = state->status.lock_any();  // another thread holds the status
    bool published = true;
    std::thread([&] { published = connection_status_publish(*state, collection).has_value(); }).join();
    EXPECT_FALSE(published);
  }
  auto parts = connection_status_publish(*state, collection);
  ASSERT_TRUE(parts);
  EXPECT_EQ(nlohmann::json::parse(parts->status_json)["phase"], "identityVerified");
  EXPECT_EQ(parts->events_json, "[]");
  EXPECT_FALSE(connection_status_publish(*state, [](std::string_view) { return std::optional<std::string>(); }));
}

TEST(ConnectionOperations, BeginRefusesASecondOperationAndAStaleCommitChangesNothing) {
  auto state = verified();
  auto first = connection_operation_begin(*state, "lab-main", "verifying", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ticket(), 1u);
  auto second = connection_operation_begin(*state, "lab-main", "verifying", false);
  EXPECT_EQ(second.error().code, "WORK_BUSY");
  EXPECT_EQ(connection_operation_begin(*state, "lab-alt", "verifying", false).error().code, "SCOPE_MISMATCH");

  auto cancelled = connection_cancel(*state, std::string_view("lab-main"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status.phase, "cancelling");
  EXPECT_TRUE(cancelled->status.busy);
  ConnectionStatus late = connection_status_fresh("lab-main", 0);
  late.phase = "identityVerified";
  EXPECT_FALSE(connection_state_commit(*state, first->ticket(), late, false));
  EXPECT_EQ(state->status.lock_any()->phase, "cancelling");

  first->release();
  EXPECT_TRUE(connection_disconnect_step(*state, cancelled->ticket));
  auto after = connection_state_snapshot(*state);
  EXPECT_EQ(after->phase, "disconnected");
  EXPECT_FALSE(after->busy);
  EXPECT_EQ(after->authority_generation, cancelled->status.authority_generation + 1);
}

TEST(ConnectionOperations, ALoginMaySwitchTheWorkspaceAndNothingBeginsAfterShutdown) {
  auto state = verified();
  auto login = connection_operation_begin(*state, "lab-alt", "memberAuthenticating", true);
  ASSERT_TRUE(login);
  auto s = connection_state_snapshot(*state);
  EXPECT_EQ(s->workspace, "lab-alt");
  EXPECT_EQ(s->phase, "memberAuthenticating");
  EXPECT_FALSE(s->member_verified);
  login->release();
  state->shutdown_started.store(true);
  EXPECT_EQ(connection_operation_begin(*state, "lab-alt", "verifying", false).error().code, "CONNECTION_CANCELLED");
}

// Keeps the first exit code the application is asked for.
class ExitRecorder final : public AppControl {
 public:
  void exit(int code) override {
    if (!asked_.exchange(true)) code_.set_value(code);
  }
  base::Result<MainViewState> main_view() override { return base::fail("STORAGE_ERROR", "no window"); }
  base::Result<std::filesystem::path> local_data_dir() override { return std::filesystem::path("/nonexistent"); }
  std::future<int> code() { return code_.get_future(); }

 private:
  std::atomic<bool> asked_{false};
  std::promise<int> code_;
};

TEST(ConnectionOperations, AnOperationFailingDuringShutdownKeepsTheCleanExit) {
  auto state = verified();
  auto app = std::make_shared<ExitRecorder>();
  std::future<int> exit_code = app->code();
  auto running = connection_operation_begin(*state, "lab-main", "verifying", false);
  ASSERT_TRUE(running);
  {
    // The shutdown's disconnect waits for the browser while the running operation fails.
    auto browser = state->browser.lock_any();
    connection_shutdown(state, app);
    connection_fail_disconnect(state);
  }
  running->release();
  ASSERT_EQ(exit_code.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  auto after = connection_state_snapshot(*state);
  EXPECT_EQ(after->phase, "disconnected");
  EXPECT_FALSE(after->busy);
  // A second shutdown request does nothing.
  connection_shutdown(state, app);
}

TEST(ConnectionBinding, ABindingTakenBeforeAnOperationIsRefusedAfterIt) {
  auto state = verified();
  auto binding = connection_admission_check(state, std::string_view("lab-main"));
  ASSERT_TRUE(binding);
  EXPECT_TRUE(connection_binding_check(*binding));
  auto op = connection_operation_begin(*state, "lab-main", "verifying", false);
  ASSERT_TRUE(op);
  EXPECT_EQ(connection_binding_check(*binding).error().code, "AUTH_REQUIRED");
  EXPECT_TRUE(connection_binding_stale(*binding));
}

TEST(ConnectionBinding, AWorkLeaseIsBusyAndANotedIdentityLossInvalidates) {
  auto state = verified();
  EXPECT_EQ(connection_admission_check(state, std::string_view("lab-alt")).error().code, "AUTH_REQUIRED");
  auto binding = connection_admission_check(state, std::nullopt);
  ASSERT_TRUE(binding);
  state->active_lease_id.store(3);
  EXPECT_EQ(connection_binding_check(*binding).error().code, "WORK_BUSY");
  state->active_lease_id.store(0);
  EXPECT_EQ(connection_binding_check_unverified(*binding).value(), std::string(64, 'a'));

  connection_binding_note_failure(*binding, "CHROME_IDENTITY_CHANGED");
  connection_binding_note_failure(*binding, "MEMBER_TRANSPORT");  // the first of a generation wins
  state->auto_writes_in_flight.store(1);
  EXPECT_FALSE(connection_report_identity_loss(*binding));
  state->auto_writes_in_flight.store(0);
  EXPECT_TRUE(connection_report_identity_loss(*binding));
  auto s = connection_state_snapshot(*state);
  EXPECT_EQ(s->error_code, "CHROME_IDENTITY_CHANGED");
  EXPECT_EQ(s->phase, "disconnected");
  EXPECT_TRUE(s->chrome_running);
  EXPECT_TRUE(state->relogin_required.load());
  EXPECT_EQ(connection_binding_check(*binding).error().code, "AUTH_REQUIRED");
}

TEST(ConnectionBinding, RotatedCredentialsMatchWithinOneAuthorityGeneration) {
  ConnectionStatus s;
  s.bound_identity = identity();
  const std::string a(64, 'e'), b(64, '1'), c(64, '2');
  ASSERT_TRUE(connection_credential_rotate(s, a, b));
  ASSERT_TRUE(connection_credential_rotate(s, b, c));
  EXPECT_FALSE(connection_credential_rotate(s, a, c));
  const auto& id = *s.bound_identity;
  EXPECT_TRUE(connection_binding_account_matches(s, id.member_hash, id.owner_hash, id.account_hash, id.driver_hash, a));
  s.authority_generation += 1;
  EXPECT_FALSE(connection_binding_account_matches(s, id.member_hash, id.owner_hash, id.account_hash, id.driver_hash, a));
  EXPECT_TRUE(connection_binding_account_matches(s, id.member_hash, id.owner_hash, id.account_hash, id.driver_hash, c));
  for (int i = 0; i < 600; ++i) connection_credential_rotate(s, s.bound_identity->credential_hash, std::to_string(i));
  EXPECT_EQ(s.credential_rotations.size(), 512u);
}

TEST(ConnectionEvents, TheLogKeepsTheLastHundredAndTheSequenceSurvivesAClear) {
  auto state = fresh();
  for (int i = 0; i < 150; ++i) connection_event_record(*state, 0, ConnectionStage::identity_check);
  auto events = command(state, "connection_diagnostics", R"(["lab-main"])");
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front()["sequence"], 51);
  EXPECT_EQ(events.back()["sequence"], 150);
  EXPECT_TRUE(events.back()["code"].is_null());
  connection_events_clear(*state);
  connection_event_record(*state, 0, ConnectionStage::completed, std::string("CHROME_LOGIN_REQUIRED"));
  const std::uint64_t time_ms = state->events.lock_any()->events.front().time_ms;
  EXPECT_EQ(connection_command(state, "connection_diagnostics", R"({"workspace":"lab-main"})").value(),
            R"([{"sequence":151,"timeMs":)" + std::to_string(time_ms) +
                R"(,"stage":"completed","code":"CHROME_LOGIN_REQUIRED"}])");
  // Another ticket than the current one records nothing.
  connection_event_record(*state, 9, ConnectionStage::completed);
  EXPECT_EQ(state->events.lock_any()->events.size(), 1u);
}

TEST(ConnectionCommands, RequestRecordsAreReadStrictly) {
  auto state = fresh();
  const struct {
    const char* command;
    const char* payload;
    const char* code;  // nullptr: accepted
  } kCases[] = {
      {"connection_status", R"(["lab-main"])", nullptr},
      {"connection_status", R"("lab-main")", "CONNECTION_INVALID_RESPONSE"},
      {"connection_status", R"([["lab-main"]])", "CONNECTION_INVALID_RESPONSE"},
      {"connection_status", R"({"workspace":"lab-main","extra":1})", "CONNECTION_INVALID_RESPONSE"},
      {"connection_status", R"({"workspace":"lab-main","workspace":"lab-main"})", "CONNECTION_INVALID_RESPONSE"},
      {"connection_status", R"({"workspace":"LAB-MAIN"})", "SCOPE_MISMATCH"},
      {"connection_diagnostics", R"(["lab-main",1])", "CONNECTION_INVALID_INPUT"},
      {"connection_diagnostics", R"([])", "CONNECTION_INVALID_INPUT"},
      {"connection_diagnostics", R"({"workspace":7})", "CONNECTION_INVALID_INPUT"},
      {"connection_diagnostics", R"(["lab-alt"])", "SCOPE_MISMATCH"},
      {"connection_login", R"(["lab-main","u","p",null,false,1])", "CONNECTION_INVALID_RESPONSE"},
      {"connection_login", R"(["lab-main","u","p",1])", "CONNECTION_INVALID_RESPONSE"},
      {"connection_login", R"(["lab-main","   ","p"])", "MEMBER_INVALID_INPUT"},
      {"connection_login", R"(["lab-main","u","p\tq"])", "MEMBER_INVALID_INPUT"},
      {"connection_login", "[\"lab-main\",\"u\",\"p\u0085\"]", "MEMBER_INVALID_INPUT"},
      {"connection_kream_login", R"({"workspace":"lab-main","username":"u","password":""})",
       "CHROME_LOGIN_INPUT_INVALID"},
      {"connection_kream_login", R"({"workspace":"lab-main","username":"u","password":"","remember":null,"useSaved":true})",
       "CONNECTION_MEMBER_REQUIRED"},
  };
  for (const auto& c : kCases) {
    const auto reply = command(state, c.command, c.payload);
    if (c.code == nullptr) {
      EXPECT_FALSE(reply.contains("code")) << c.command << " " << c.payload;
    } else if (reply.is_object() && reply.contains("code") && reply.size() == 1) {
      EXPECT_EQ(reply["code"], c.code) << c.command << " " << c.payload;
    } else {
      EXPECT_EQ(reply["errorCode"], c.code) << c.command << " " << c.payload;  // committed into the status
    }
  }
  LoginRequest long_name{"lab-main", std::string(256, 'x'), "p", std::nullopt, false};
  EXPECT_TRUE(login_request_check(long_name, "X"));
  long_name.username += 'x';
  EXPECT_FALSE(login_request_check(long_name, "X"));
}

TEST(ConnectionCommands, DisconnectAnswersCancellingAndTheStatusThenSettles) {
  auto state = verified();
  const auto reply = command(state, "connection_disconnect", R"({"workspace":"lab-main"})");
  EXPECT_EQ(reply["phase"], "cancelling");
  EXPECT_EQ(reply["busy"], true);
  const auto settled = nivra::base::poll_sliced([&] { return state->status.lock_any()->phase == "disconnected"; },
                                                std::chrono::seconds(10), {}, std::chrono::milliseconds(2));
  EXPECT_EQ(settled, nivra::base::WaitEnd::done);
  EXPECT_EQ(command(state, "connection_status", R"({"workspace":"lab-main"})")["phase"], "disconnected");
}

}  // namespace
}  // namespace nivra::app
