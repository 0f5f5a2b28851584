#include "command/auth_gate.hpp"

#include <gtest/gtest.h>

#include "nivra-base/sha256.hpp"
#include "support/road_fixture.hpp"

using namespace nivra::app;
using nivra::app::testing::RoadFixture;

namespace {

const std::string kStatusBody = R"({"payload":{"workspace":"lab-main","jobId":"x"}})";

std::string stop_body(std::string workspace, std::string command_id, std::string token) {
  return R"({"payload":{"workspace":")" + workspace + R"(","commandId":")" + command_id + R"(","activeToken":")" +
         token + R"("}})";
}
const std::string kUuid = "123e4567-e89b-42d3-a456-426614174000";
const std::string kNil = "00000000-0000-0000-0000-000000000000";
const std::string kToken(64, 'c');

}  // namespace

TEST(AuthorityDigest, CanonicalOverMemberOrderAndWhitespace) {
  const auto base = auth_authority_digest("main", "task_status", R"({"payload":{"a":1,"b":[true,null,"x"]}})");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  const struct {
    const char* body;
    bool same;
  } kCases[] = {
      {R"({"payload":{"b":[true,null,"x"],"a":1}})", true},
      {" {\n \"payload\" : { \"a\" : 1 ,\t\"b\" : [ true , null , \"x\" ] } } ", true},
      {R"({"payload":{"a":1.0,"b":[true,null,"x"]}})", false},  // 1.0 stays a float
      {R"({"payload":{"a":2,"b":[true,null,"x"]}})", false},
      {R"({"payload":{"a":1,"b":[true,null,"y"]}})", false},
  };
  for (const auto& c : kCases) {
    const auto d = auth_authority_digest("main", "task_status", c.body);
    ASSERT_TRUE(d) << c.body;
    EXPECT_EQ(*d == *base, c.same) << c.body;
  }
  EXPECT_NE(*auth_authority_digest("other", "task_status", R"({"payload":{"a":1,"b":[true,null,"x"]}})"), *base);
  EXPECT_EQ(auth_authority_digest("main", "task_status", "{not json").error().code, "AUTH_REQUIRED");
}

TEST(AuthorityDigest, HashesTheCompactArrayWithKeysInByteOrder) {
  const struct {
    const char* body;
    const char* text;  // the body as the digest writes it
  } kCases[] = {
      {R"({"payload":{"z":1,"B":2,"a":[3,{"y":null,"x":false}]}})",
       R"({"payload":{"B":2,"a":[3,{"x":false,"y":null}],"z":1}})"},
      {R"({"p":[1.0,1.5,-2,1e21,1E-7,18446744073709551615,-9223372036854775808]})",
       R"({"p":[1.0,1.5,-2,1e21,1e-7,18446744073709551615,-9223372036854775808]})"},
      {R"({"p":"\u0001\b\t\n\f\r\"\\\/é\u00e9"})", R"({"p":"\u0001\b\t\n\f\r\"\\/éé"})"},
      {R"({"payload":{"a":1,"a":2}})", R"({"payload":{"a":2}})"},  // a repeat keeps its last value
  };
  for (const auto& c : kCases) {
    const auto d = auth_authority_digest("main", "task_status", c.body);
    ASSERT_TRUE(d) << c.body;
    EXPECT_EQ(*d, nivra::base::sha256_hex(std::string(R"(["main","task_status",)") + c.text + "]")) << c.body;
  }
  for (const char* refused : {"", "[1,]", "{\"a\":1e400}", "\xEF\xBB\xBF{}"})
    EXPECT_EQ(auth_authority_digest("main", "task_status", refused).error().code, "AUTH_REQUIRED") << refused;
}

TEST(AuthGate, SignedInCallsNeedTheConnectionAndConsumeOnce) {
  RoadFixture f;
  EXPECT_EQ(f.invoke("task_status", kStatusBody).json.find("AUTH_REQUIRED") != std::string::npos, true);
  f.sign_in();
  // Workspace precedence: a direct member wins over scope; a number is no workspace.
  const struct {
    const char* payload;
    bool admitted;
  } kWorkspaces[] = {
      {R"({"workspace":"lab-main"})", true},
      {R"({"workspace":"lab-alt"})", false},
      {R"({"scope":{"workspace":"lab-alt"}})", false},
      {R"({"workspace":"lab-main","scope":{"workspace":"lab-alt"}})", true},
      {R"({"request":{"scope":{"workspace":"lab-alt"}}})", false},
      {R"({"workspace":7})", true},
  };
  for (const auto& c : kWorkspaces) {
    Call call;
    call.command = "inventory_list";
    call.body = std::string(R"({"payload":)") + c.payload + "}";
    const GateDecision d = auth_gate_check_invoke(f.road.states, call);
    EXPECT_EQ(!d.refusal, c.admitted) << c.payload;
  }
  EXPECT_EQ(f.outstanding(), 0u);  // decisions dropped unconsumed hand their grants back
}

TEST(AuthGate, TableHoldsAtMost128GrantsAndLostGrantsComeBack) {
  RoadFixture f;
  f.sign_in();
  std::vector<Call> held;
  for (int i = 0; i < 128; ++i) {
    Call call;
    call.command = "inventory_list";
    call.body = R"({"payload":{"workspace":"lab-main","n":)" + std::to_string(i) + "}}";
    GateDecision d = auth_gate_check_invoke(f.road.states, call);
    ASSERT_FALSE(d.refusal) << i;
    call.grant = std::move(d.grant);
    held.push_back(std::move(call));
  }
  EXPECT_EQ(f.outstanding(), 128u);
  Call extra;
  extra.command = "inventory_list";
  extra.body = R"({"payload":{"workspace":"lab-main"}})";
  GateDecision busy = auth_gate_check_invoke(f.road.states, extra);
  ASSERT_TRUE(busy.refusal);
  EXPECT_EQ(busy.refusal->code, "WORK_BUSY");
  EXPECT_EQ(busy.refusal->message, kWorkBusyMessage);

  // Consuming one frees a place; a call that ends without `auth` returns its own.
  ASSERT_TRUE(auth_arg_from_command(f.road.states, held[0]));
  EXPECT_EQ(f.outstanding(), 127u);
  held.pop_back();
  EXPECT_EQ(f.outstanding(), 126u);
  held.erase(held.begin());  // consumed: returns nothing
  EXPECT_EQ(f.outstanding(), 126u);
  EXPECT_FALSE(auth_gate_check_invoke(f.road.states, extra).refusal);
}

TEST(AuthGate, IdenticalCallsShareOneEntry) {
  RoadFixture f;
  f.sign_in();
  Call a, b, c;
  for (Call* call : {&a, &b, &c}) {
    call->command = "inventory_list";
    call->body = R"({"payload":{"workspace":"lab-main"}})";
  }
  GateDecision da = auth_gate_check_invoke(f.road.states, a);
  GateDecision db = auth_gate_check_invoke(f.road.states, b);
  a.grant = std::move(da.grant);
  b.grant = std::move(db.grant);
  {
    auto t = f.gate->table->lock_any();
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(t->begin()->second.grants, 2u);
  }
  EXPECT_TRUE(auth_arg_from_command(f.road.states, a));
  EXPECT_TRUE(auth_arg_from_command(f.road.states, b));
  EXPECT_EQ(auth_arg_from_command(f.road.states, c).error().code, "AUTH_REQUIRED");
  // The same body from another web view has its own digest.
  Call other;
  other.command = "inventory_list";
  other.label = "popup";
  other.body = a.body;
  GateDecision d = auth_gate_check_invoke(f.road.states, other);
  a.label = "main";
  EXPECT_EQ(auth_arg_from_command(f.road.states, a).error().code, "AUTH_REQUIRED");
}

TEST(AuthGate, BindingChangesAfterTheGrantRefuseTheAuthArgument) {
  const struct {
    const char* what;
    void (*change)(ConnectionState&);
    const char* code;
  } kCases[] = {
      {"authority", [](ConnectionState& c) { ++c.status.lock_any()->authority_generation; }, "AUTH_REQUIRED"},
      {"signed out", [](ConnectionState& c) { c.status.lock_any()->account_verified = false; }, "AUTH_REQUIRED"},
      {"work lease", [](ConnectionState& c) { c.active_lease_id.store(1); }, "WORK_BUSY"},
  };
  for (const auto& c : kCases) {
    RoadFixture f;
    f.sign_in();
    Call call;
    call.command = "inventory_list";
    call.body = R"({"payload":{"workspace":"lab-main"}})";
    GateDecision d = auth_gate_check_invoke(f.road.states, call);
    ASSERT_FALSE(d.refusal);
    call.grant = std::move(d.grant);
    c.change(*f.connection);
    EXPECT_EQ(auth_arg_from_command(f.road.states, call).error().code, c.code) << c.what;
  }
}

TEST(AuthGate, PoisonedLocksRefuseWithoutCrashing) {
  RoadFixture f(true);
  nivra::app::testing::break_lock(*f.gate->table);
  Call call;
  call.command = "fixture_status";
  call.body = R"({"payload":null})";
  const GateDecision d = auth_gate_check_invoke(f.road.states, call);
  ASSERT_TRUE(d.refusal);
  EXPECT_EQ(d.refusal->code, "AUTH_REQUIRED");
  EXPECT_EQ(auth_arg_from_command(f.road.states, call).error().code, "AUTH_REQUIRED");
}

TEST(AuthGate, SelfCheckRunClasses) {
  RoadFixture run(true);
  const struct {
    const char* name;
    bool admitted_in_run;
    bool admitted_outside;
  } kCases[] = {
      {"connection_status", true, true},   {"connection_login", false, true}, {"task_cancel", true, true},
      {"collection_start", false, false},  {"collection_status", true, false}, {"selfcheck_report", true, false},
      {"fixture_generate", true, false},   {"no_such_command", false, false},
  };
  RoadFixture outside;
  for (const auto& c : kCases) {
    Call call;
    call.command = c.name;
    call.body = R"({"payload":{"workspace":"lab-main"}})";
    EXPECT_EQ(!auth_gate_check_invoke(run.road.states, call).refusal, c.admitted_in_run) << c.name;
    EXPECT_EQ(!auth_gate_check_invoke(outside.road.states, call).refusal, c.admitted_outside) << c.name;
  }
  // A raw body is fine for a class-1 command and gets no grant.
  Call raw;
  raw.command = "task_cancel";
  raw.body_is_json = false;
  raw.body = "\x01\x02";
  EXPECT_FALSE(auth_gate_check_invoke(outside.road.states, raw).refusal);
  EXPECT_EQ(outside.outstanding(), 0u);
}

// The gate self-check run counts every decision; a refusal that is not a gated
// name's AUTH_REQUIRED, a name outside the table too, is unexpected.
TEST(AuthGate, GateProbeCountsAnUnknownNameAsUnexpected) {
  RoadFixture run(true);
  run.gate->gate_probe = std::make_shared<nivra::base::Guarded<GateProbe>>();
  for (const char* name : {"connection_status", "collection_start", "connection_login", "no_such_command"}) {
    Call call;
    call.command = name;
    call.body = R"({"payload":{"workspace":"lab-main"}})";
    (void)auth_gate_check_invoke(run.road.states, call);
  }
  auto probe = run.gate->gate_probe->lock_any();
  EXPECT_EQ(probe->admitted, 1u);
  EXPECT_EQ(probe->unexpected, 2u);
  EXPECT_EQ(probe->rejected, (std::map<std::string, std::uint64_t, std::less<>>{{"collection_start", 1}}));
}

TEST(StopEnvelope, LimitsAndForms) {
  const struct {
    std::string body;
    bool restore_ok;
    bool manual_ok;
  } kCases[] = {
      {stop_body("lab-main", kUuid, kToken), true, true},
      {stop_body("lab-main", kNil, kToken), true, false},
      {stop_body("lab-main", "123E4567-E89B-42D3-A456-426614174000", kToken), false, false},
      {stop_body("lab-main", kUuid, std::string(63, 'c')), false, false},
      {stop_body("lab-main", kUuid, std::string(65, 'c')), false, false},
      {stop_body("lab-main", kUuid, std::string(63, 'c') + "C"), false, false},
      {stop_body(std::string(64, 'w'), kUuid, kToken), true, true},
      {stop_body(std::string(65, 'w'), kUuid, kToken), false, false},
      {stop_body("lab\xc2\x85main", kUuid, kToken), false, false},
      {R"({"payload":{"workspace":"lab-main","commandId":")" + kUuid + R"(","activeToken":")" + kToken +
           R"(","extra":1}})",
       false, false},
      {R"({"payload":{"workspace":"lab-main","commandId":")" + kUuid + R"("}})", false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(stop_envelope_check(c.body).has_value(), c.restore_ok) << c.body;
    EXPECT_EQ(manual_stop_envelope_check(c.body).has_value(), c.manual_ok) << c.body;
  }
}

TEST(StopAdmission, MatchesTheRunningOperationAndBlocksASecondStop) {
  RoadFixture f;
  auto manual = std::make_shared<ManualLedgerControllerState>();
  f.road.states.put(StateSlot::manual_controller, manual);
  auto op = std::make_shared<RunningOperation>();
  op->workspace = "lab-main";
  op->command_id = kUuid;
  op->active_token = kToken;
  op->label = "main";
  manual->running.lock_any()->emplace(kUuid, op);

  auto stop = [&](std::string body, std::string label) {
    Call call;
    call.command = "ledger_manual_stop";
    call.label = std::move(label);
    call.body = std::move(body);
    return auth_gate_check_invoke(f.road.states, call);
  };
  GateDecision first = stop(stop_body("lab-main", kUuid, kToken), "main");
  ASSERT_FALSE(first.refusal);
  const GateDecision second = stop(stop_body("lab-main", kUuid, kToken), "main");
  ASSERT_TRUE(second.refusal);
  EXPECT_EQ(second.refusal->code, "WORK_BUSY");
  EXPECT_EQ(stop(stop_body("lab-main", kUuid, std::string(64, 'd')), "main").refusal->code, "AUTH_REQUIRED");
  EXPECT_EQ(stop(stop_body("lab-main", kUuid, kToken), "popup").refusal->code, "AUTH_REQUIRED");

  Call call;
  call.command = "ledger_manual_stop";
  call.label = "main";
  call.body = stop_body("lab-main", kUuid, kToken);
  call.grant = std::move(first.grant);
  EXPECT_EQ(f.outstanding(), 1u);
  const auto authority = stop_authority_consume(f.road.states, call);
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->operation, op);
  EXPECT_EQ(f.outstanding(), 0u);
}
