#include "market_read/read_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "browser/chrome_session.hpp"
#include "connection/connection.hpp"
#include "platform/contained_process.hpp"
#include "support/chrome_test_support.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
namespace nt = nivra::app::testing;
using namespace std::chrono_literals;
using K = na::ChromeFailureKind;

namespace {

const std::string kKey(64, 'a');

na::KreamAccountIdentity bound() {
  return {std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), 1'700'000'000'123};
}

// A session whose "driver" is a sleeping process, so an identity can be bound.
struct BoundSession {
  nt::TempDir dir;
  std::unique_ptr<na::ChromeSession> session;
  explicit BoundSession(bool bind = true) {
    na::platform::become_child_subreaper();
    auto group = na::platform::start_contained({"/bin/sleep", {"60"}, dir.path / "out"});
    if (!group) throw std::runtime_error("no process");
    na::ChromeSessionParts parts;
    parts.driver_base_url = "http://127.0.0.1:1";
    parts.session_id = "s1";
    parts.driver = std::move(*group);
    session = std::make_unique<na::ChromeSession>(std::move(parts));
    session->adopt_session_id("s1");
    session->set_bound_user_id(7);
    if (bind && !na::chrome_session_bind_identity(*session, bound())) throw std::runtime_error("not bound");
  }
};

std::shared_ptr<na::ConnectionState> verified() {
  auto state = na::connection_state_new("connection", "market.sqlite3", false);
  na::BoundIdentity id{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'),
                       std::string(64, 'e')};
  state->holder_backed_for_tests = id;
  auto s = state->status.lock_any();
  s->member_verified = s->chrome_running = s->account_verified = true;
  s->checked_at = 1700000000000;
  s->phase = "identityVerified";
  s->bound_identity = id;
  s->generation = 5;
  return state;
}

na::ReadIdentity read_identity() {
  return {kKey, 9, std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), 1};
}

}  // namespace

TEST(ReadFailure, VocabularyTextsAreTheStoredOnes) {
  EXPECT_EQ(na::read_stage_text(na::ReadStage::kNone), "none");
  EXPECT_EQ(na::read_stage_text(na::ReadStage::kCookieRotationLimit), "cookie_rotation_limit");
  EXPECT_EQ(na::read_stage_text(na::ReadStage::kMemberCheck), "member_check");
  EXPECT_EQ(na::read_class_text(na::ReadClass::k3xxRedirect), "3xx_redirect");
  EXPECT_EQ(na::read_class_text(na::ReadClass::kConnectionLost), "connection_lost");
  EXPECT_EQ(na::read_class_text(na::ReadClass::kMemberRejected), "member_rejected");
}

TEST(ReadFailure, ReplyShapeNeedsCodeStageAndClassTogether) {
  struct Case {
    K code;
    na::ReadStage stage;
    na::ReadClass cls;
    bool shape;
  };
  const Case cases[] = {
      {K::kInvalidResponse, na::ReadStage::kTarget, na::ReadClass::kOther4xx, true},
      {K::kInvalidResponse, na::ReadStage::kDecode, na::ReadClass::kUnparsable, true},
      {K::kInvalidResponse, na::ReadStage::kTarget, na::ReadClass::k2xxUnexpected, true},
      {K::kInvalidResponse, na::ReadStage::kIdentityBefore, na::ReadClass::kUnparsable, false},
      {K::kInvalidResponse, na::ReadStage::kTarget, na::ReadClass::k3xxRedirect, false},
      {K::kInvalidResponse, na::ReadStage::kTarget, na::ReadClass::kOtherStatus, false},
      {K::kAuthRejected, na::ReadStage::kTarget, na::ReadClass::kOther4xx, false},
  };
  for (const auto& c : cases) {
    na::ReadFailure f;
    f.code = c.code;
    f.stage = c.stage;
    f.read_class = c.cls;
    EXPECT_EQ(na::read_failure_is_reply_shape(f), c.shape)
        << na::read_stage_text(c.stage) << " " << na::read_class_text(c.cls);
  }
}

TEST(ReadSessionAccountCheck, BuildsTheIdentityFromTheBoundSession) {
  BoundSession s;
  auto id = na::read_session_account_check(*s.session, kKey, 4);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (na::ReadIdentity{kKey, 4, std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                                   1'700'000'000'123}));
}

TEST(ReadSessionAccountCheck, RefusesBadKeysZeroGenerationAnUnboundOrClosedSession) {
  BoundSession s;
  na::ReadFailure revoked;
  revoked.code = K::kSessionRevoked;
  for (const std::string& key : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string()}) {
    auto r = na::read_session_account_check(*s.session, key, 4);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), revoked);
    EXPECT_TRUE(r.error().account.empty());
  }
  EXPECT_EQ(na::read_session_account_check(*s.session, kKey, 0).error(), revoked);

  BoundSession unbound(false);
  EXPECT_EQ(na::read_session_account_check(*unbound.session, kKey, 4).error(), revoked);

  na::chrome_session_close(*s.session);
  EXPECT_EQ(na::read_session_account_check(*s.session, kKey, 4).error(), revoked);
}

TEST(ReadGate, RefusalIsTheBlankCancelledFailureWithTheReadsAccount) {
  auto id = read_identity();
  EXPECT_FALSE(na::read_gate_check({}, id));
  auto refused = na::read_gate_check([](const na::ReadIdentity&) { return false; }, id);
  ASSERT_TRUE(refused);
  na::ReadFailure want;
  want.account = id.account_digest;
  EXPECT_EQ(*refused, want);
  // A gate that throws refuses too.
  EXPECT_TRUE(na::read_gate_check([](const na::ReadIdentity&) -> bool { throw std::runtime_error("x"); }, id));
}

TEST(ReadGate, SnapshotAndCachedGatesCompareKeyAndGeneration) {
  auto id = read_identity();
  std::optional<na::ReadGateKey> now = na::ReadGateKey{kKey, 9};
  auto snapshot = na::read_gate_snapshot([&] { return now; });
  EXPECT_TRUE(na::read_gate_passes(snapshot, id));
  now->generation = 10;
  EXPECT_FALSE(na::read_gate_passes(snapshot, id));
  now.reset();
  EXPECT_FALSE(na::read_gate_passes(snapshot, id));

  std::optional<na::ReadGateKey> cached = na::ReadGateKey{kKey, 9};
  auto cache = na::read_gate_cached([&] { return cached; });
  EXPECT_TRUE(na::read_gate_passes(cache, id));
  cached->key = std::string(64, 'b');
  EXPECT_FALSE(na::read_gate_passes(cache, id));
  cached = na::ReadGateKey{kKey, 8};
  EXPECT_FALSE(na::read_gate_passes(cache, id));
}

TEST(ReadGate, BindingGateFollowsBindingGenerationKeyAndDeadline) {
  auto state = verified();
  auto binding = na::connection_admission_check(state, std::string_view("lab-main"));
  ASSERT_TRUE(binding);
  nb::FakeMonotonicClock clock;
  auto id = read_identity();
  auto gate_of = [&] {
    return na::BindingGate{.binding = *binding,
                           .state = state,
                           .expected_generation = 5,
                           .key = {kKey, 9},
                           .deadline = std::nullopt,
                           .clock = &clock};
  };
  EXPECT_TRUE(na::command_gate_binding(gate_of(), id));
  EXPECT_FALSE(na::read_gate_binding_fails(gate_of(), id));

  auto other_key = gate_of();
  other_key.key.generation = 8;
  EXPECT_FALSE(na::command_gate_binding(other_key, id));
  EXPECT_TRUE(na::read_gate_binding_fails(other_key, id));

  auto deadline = gate_of();
  deadline.deadline = clock.now() + 1s;
  auto gate = na::read_gate_binding(deadline);
  EXPECT_TRUE(na::read_gate_passes(gate, id));
  clock.advance(1s);
  EXPECT_EQ(na::read_gate_check(gate, id)->code, K::kCancelled);

  // The connection's generation moves on.
  state->status.lock_any()->generation = 6;
  EXPECT_FALSE(na::command_gate_binding(gate_of(), id));
  state->status.lock_any()->generation = 5;
  EXPECT_TRUE(na::command_gate_binding(gate_of(), id));
  // The binding goes stale.
  state->status.lock_any()->account_verified = false;
  auto refused = na::read_gate_check(na::read_gate_binding(gate_of()), id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->account, id.account_digest);
  EXPECT_EQ(refused->code, K::kCancelled);
}
