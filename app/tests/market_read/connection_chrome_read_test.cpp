// The credential checks of the marketplace reads: the me-reply cache and the
// recorded-key source as units; the checks themselves in a real headless
// Chromium against the fake marketplace (cookies put into the browser through
// WebDriver), and against a session whose driver never answers.
#include "market_read/connection_chrome_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "browser/browser_capture.hpp"
#include "browser/chrome_launch.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_identity_proof.hpp"
#include "connection/connection.hpp"
#include "fake_kream_sessions.hpp"
#include "fake_peers_process.hpp"
#include "market_read/request_clock.hpp"
#include "platform/contained_process.hpp"
#include "support/chrome_test_support.hpp"
#include "support/signed_in_browser.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using K = ChromeFailureKind;
using Mode = CredentialMode;

using testing::hex;
using testing::kKey;
using Browser = testing::SignedInBrowser;

fakes::FakePeers& fake() { return fakes::shared_fake_peers(); }

// ---- units ----

TEST(MeReplyCache, ReusedOnInPageThreadsForTheSameBrowserCredentialAndUserWithin89WholeSeconds) {
  base::FakeMonotonicClock clock;
  MeReplyCache cache(clock);
  const KreamAccountIdentity proof{hex('1'), hex('2'), hex('3'), 1234};
  cache.store(proof, 42);  // outside an in-page read: not stored
  ReadScopeFlag in_page(read_scope().page_fetch, true);
  EXPECT_FALSE(cache.lookup(hex('2'), hex('3'), 42));

  cache.store(proof, 42);
  EXPECT_EQ(cache.lookup(hex('2'), hex('3'), 42), proof);
  EXPECT_FALSE(cache.lookup(hex('9'), hex('3'), 42));  // another browser session
  EXPECT_FALSE(cache.lookup(hex('2'), hex('9'), 42));  // another credential
  EXPECT_FALSE(cache.lookup(hex('2'), hex('3'), 43));  // another bound user
  EXPECT_FALSE(cache.lookup(hex('2'), hex('3'), std::nullopt));
  {
    ReadScopeFlag native(read_scope().page_fetch, false);
    EXPECT_FALSE(cache.lookup(hex('2'), hex('3'), 42));
  }
  clock.advance(89s + 999ms);
  EXPECT_EQ(cache.lookup(hex('2'), hex('3'), 42), proof);
  clock.advance(1ms);
  EXPECT_FALSE(cache.lookup(hex('2'), hex('3'), 42));

  cache.store(proof, 42);
  cache.clear();
  EXPECT_FALSE(cache.lookup(hex('2'), hex('3'), 42));
}

TEST(RecordedKeySource, AnswersWhileMemberAndGenerationAreTheRecordedOnes) {
  auto state = connection_state_new("connection", "market.sqlite3", false);
  state->status.lock_any()->generation = 3;
  std::optional<MemberIdentity> member = MemberIdentity{hex('m'), hex('n'), 1000};
  const RecordedKeySource source{state, [&] { return member; }, 3, *member, ReadGateKey{kKey, 3}};
  const ReadGate gate = read_gate_recorded(source);
  const ReadIdentity read{kKey, 3, hex('1'), hex('2'), hex('3'), 0};
  EXPECT_EQ(read_credential_snapshot(source), (ReadGateKey{kKey, 3}));
  EXPECT_TRUE(read_gate_passes(gate, read));
  EXPECT_FALSE(read_gate_passes(gate, ReadIdentity{hex('b'), 3}));  // same number, other text
  EXPECT_FALSE(read_gate_passes(gate, ReadIdentity{kKey, 4}));      // same text, other number

  const struct {
    const char* what;
    std::function<void()> change;
  } kBreaks[] = {
      {"member session cleared", [&] { member.reset(); }},
      {"member re-checked", [&] { member->verified_at = 1001; }},
      {"another member name", [&] { member->member_name_hash = hex('o'); }},
      {"generation moved", [&] { state->status.lock_any()->generation = 4; }},
  };
  for (const auto& b : kBreaks) {
    b.change();
    EXPECT_FALSE(read_credential_snapshot(source)) << b.what;
    EXPECT_FALSE(read_gate_passes(gate, read)) << b.what;
    member = MemberIdentity{hex('m'), hex('n'), 1000};
    state->status.lock_any()->generation = 3;
  }
}

// A session whose driver process runs (a sleeping stand-in) but whose driver
// address never answers: every capture fails CHROME_DRIVER_UNAVAILABLE.
struct SilentDriver {
  testing::TempDir dir;
  std::unique_ptr<ChromeSession> session;
  SilentDriver() {
    platform::become_child_subreaper();
    auto group = platform::start_contained({"/bin/sleep", {"60"}, dir.path / "out"});
    if (!group) throw std::runtime_error("no process");
    ChromeSessionParts parts;
    parts.driver_base_url = "http://127.0.0.1:1";
    parts.driver_client = std::move(*chrome_http_client_new(false));
    parts.session_id = "s1";
    parts.driver_hash = hex('2');
    parts.driver = std::move(*group);
    session = std::make_unique<ChromeSession>(std::move(parts));
    session->adopt_session_id("s1");
    session->set_bound_user_id(4242);
  }
};

TEST(CaptureStep, OneDriverRetryPerBrowserSessionAndOnlyInCollectionMode) {
  SilentDriver d;
  const CredentialReader reader{*d.session, production_origins(), {}};
  const ReadIdentity read{kKey, 3, hex('1'), hex('2'), hex('3'), 0};
  EXPECT_EQ(testing::kind_of(cookie_check_capture(reader, read, Mode::kRenewable)), K::kDriverUnavailable);
  EXPECT_FALSE(d.session->driver_retry_used());
  EXPECT_EQ(testing::kind_of(cookie_check_capture(reader, read, Mode::kCollection)), K::kDriverUnavailable);
  EXPECT_TRUE(d.session->driver_retry_used());
  EXPECT_EQ(d.session->restart_count(), 1u);
  EXPECT_EQ(testing::kind_of(cookie_check_capture(reader, read, Mode::kCollection)), K::kDriverUnavailable);
  EXPECT_EQ(d.session->restart_count(), 1u);
}

TEST(IdentityReverify, RefusesABadKeyOrSessionAndClosesIt) {
  const struct {
    const char* what;
    ReadIdentity read;
    bool unbind_user;
  } kCases[] = {
      {"uppercase key", {std::string(64, 'A'), 3, hex('1'), hex('2'), hex('3'), 0}, false},
      {"short key", {std::string(63, 'a'), 3, hex('1'), hex('2'), hex('3'), 0}, false},
      {"generation 0", {kKey, 0, hex('1'), hex('2'), hex('3'), 0}, false},
      {"no bound user", {kKey, 3, hex('1'), hex('2'), hex('3'), 0}, true},
  };
  for (const auto& c : kCases) {
    SilentDriver d;
    if (c.unbind_user) d.session->set_bound_user_id(std::nullopt);
    const CredentialReader reader{*d.session, production_origins(), {}};
    CookieRotationCounts counts;
    auto r = identity_reverify(reader, c.read, Mode::kRenewable, &counts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, K::kSessionRevoked) << c.what;
    EXPECT_EQ(r.error().stage, ReadStage::kNone) << c.what;
    EXPECT_EQ(r.error().account, hex('1')) << c.what;
    EXPECT_TRUE(d.session->closed()) << c.what;
    EXPECT_EQ(counts, CookieRotationCounts{}) << c.what;
  }
}

TEST(CookieRotation, ARefusedGuardCountsAsFailedAndTheBudgetIsThree) {
  SilentDriver d;
  const CredentialReader refused{*d.session, production_origins(), [](const ReadIdentity&) { return false; }};
  ReadIdentity read{kKey, 3, hex('1'), hex('2'), hex('3'), 0};
  CookieRotationCounts counts;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto r = cookie_rotation(refused, read, counts, Mode::kRenewable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, K::kCancelled);
    EXPECT_EQ(r.error().stage, ReadStage::kCookieReverify);
    EXPECT_EQ(counts, (CookieRotationCounts{0, 0, i, 0, i}));
  }
  // The fourth is limited before anything runs: not even the guard is asked.
  int asked = 0;
  const CredentialReader counting{*d.session, production_origins(), [&](const ReadIdentity&) { return ++asked, true; }};
  auto limited = cookie_rotation(counting, read, counts, Mode::kRenewable);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, K::kTransport);
  EXPECT_EQ(limited.error().stage, ReadStage::kCookieRotationLimit);
  EXPECT_EQ(counts, (CookieRotationCounts{0, 0, 3, 1, 3}));
  EXPECT_EQ(asked, 0);
}

// ---- with the browser ----

TEST(CredentialedRead, ProvesTheAccountAndReusesTheProofFor89WholeSeconds) {
  SKIP_WITHOUT_CHROMIUM();
  Browser b;
  const ReadIdentity read = b.context(b.credential_now());
  const CredentialReader reader = b.reader();
  ReadScopeFlag in_page(read_scope().page_fetch, true);
  fake().clear_log();

  auto first = read_with_credential(reader, read);
  ASSERT_TRUE(first) << read_stage_text(first.error().stage) << " " << chrome_failure_code(first.error().code);
  EXPECT_EQ(first->identity.account_hash, read.account_digest);
  EXPECT_EQ(first->identity.credential_hash, read.credential_digest);
  EXPECT_EQ(first->credential.digest, read.credential_digest);
  EXPECT_EQ(Browser::proofs(), 1);

  b.mono.advance(89s + 900ms);
  auto reused = read_with_credential(reader, read);
  ASSERT_TRUE(reused);
  EXPECT_EQ(Browser::proofs(), 1);
  EXPECT_EQ(reused->identity.checked_at_ms, first->identity.checked_at_ms);  // the earlier proof's stamp
  EXPECT_EQ(b.trace_lines("reuse-me"), 1);

  b.mono.advance(100ms);  // 90 s: a new proof under a new request key
  ASSERT_TRUE(read_with_credential(reader, read));
  EXPECT_EQ(Browser::proofs(), 2);
  const auto log = fake().log();
  std::vector<std::string> keys;
  for (const auto& r : log)
    if (r["host"] == "api.kream.localhost" && r["method"] == "GET") keys.push_back(r["target"]);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);

  // A relaunched browser (another driver digest) fails before the driver is asked.
  ReadIdentity relaunched = read;
  relaunched.driver_digest = hex('d');
  const int wd_before = b.trace_lines("wd");
  auto refused = read_with_credential(reader, relaunched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, K::kIdentityChanged);
  EXPECT_EQ(b.trace_lines("wd"), wd_before);
}

TEST(IdentityReverify, BindsTheFreshIdentityAndAnotherAccountsCookiesEmptyTheSlotAndCloseTheBrowser) {
  SKIP_WITHOUT_CHROMIUM();
  Browser b;
  const ReadIdentity read = b.context(b.credential_now());
  b.bind(read);
  const CredentialReader reader = b.reader();
  ReadScopeFlag in_page(read_scope().page_fetch, true);
  CookieRotationCounts counts;

  // Same account, renewed cookies: accepted in the renewable mode and bound.
  b.sign_in(fakes::kRotatedKreamToken);
  auto fresh = identity_reverify(reader, read, Mode::kRenewable, &counts);
  ASSERT_TRUE(fresh) << chrome_failure_code(fresh.error().code);
  EXPECT_NE(fresh->credential_hash, read.credential_digest);
  EXPECT_EQ(chrome_session_identity(*b.session), std::optional(*fresh));
  EXPECT_EQ(counts.same_account, 1u);
  EXPECT_TRUE(b.cache.lookup(b.session->driver_hash(), fresh->credential_hash, b.session->bound_user_id()));

  // Another seller's cookies: the proof names another user.
  b.sign_in(fakes::kOtherKreamToken);
  auto other = identity_reverify(reader, read, Mode::kRenewable, &counts);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, K::kIdentityChanged);
  EXPECT_EQ(other.error().stage, ReadStage::kIdentityReverify);
  EXPECT_EQ(counts, (CookieRotationCounts{1, 1, 0, 0, 0}));
  EXPECT_FALSE(chrome_session_identity(*b.session));
  EXPECT_FALSE(b.cache.lookup(b.session->driver_hash(), fresh->credential_hash, 4242));
  EXPECT_TRUE(b.session->closed());
}

TEST(CookieRotation, RotatesOnceThenTheBudgetEndsAtTheFourth) {
  SKIP_WITHOUT_CHROMIUM();
  Browser b;
  const std::string original = b.credential_now();
  ReadIdentity read = b.context(original);
  const CredentialReader reader = b.reader();
  CookieRotationCounts counts;
  fake().clear_log();

  // The marketplace rotated the token: the cookie check sees it, the rotation
  // proves the same seller once and the read carries the new credential.
  b.sign_in(fakes::kRotatedKreamToken);
  auto seen = cookie_check_capture(reader, read, Mode::kRenewable);
  ASSERT_TRUE(seen);
  ASSERT_NE(seen->digest, read.credential_digest);
  auto rotated = cookie_rotation(reader, read, counts, Mode::kRenewable);
  ASSERT_TRUE(rotated) << chrome_failure_code(rotated.error().code);
  EXPECT_EQ(rotated->digest, seen->digest);
  EXPECT_EQ(read.credential_digest, seen->digest);
  EXPECT_EQ(read.key, kKey);
  EXPECT_EQ(counts, (CookieRotationCounts{1, 0, 0, 0, 1}));
  EXPECT_EQ(Browser::proofs(), 1);

  // A read that must keep its credential: a rotation back to other cookies fails.
  b.sign_in(b.account["token"].get<std::string>());
  auto fixed = cookie_rotation(reader, read, counts, Mode::kFixed);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().code, K::kIdentityChanged);
  EXPECT_EQ(fixed.error().stage, ReadStage::kCookieReverify);
  EXPECT_EQ(counts, (CookieRotationCounts{1, 1, 0, 0, 2}));
  EXPECT_EQ(Browser::proofs(), 1);

  ASSERT_TRUE(cookie_rotation(reader, read, counts, Mode::kRenewable));
  EXPECT_EQ(read.credential_digest, original);
  EXPECT_EQ(counts, (CookieRotationCounts{2, 1, 0, 0, 3}));

  // The fourth: limited at once, nothing sent to the driver or the marketplace.
  const int wd_before = b.trace_lines("wd");
  auto limited = cookie_rotation(reader, read, counts, Mode::kRenewable);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, K::kTransport);
  EXPECT_EQ(limited.error().stage, ReadStage::kCookieRotationLimit);
  EXPECT_EQ(counts, (CookieRotationCounts{2, 1, 0, 1, 3}));
  EXPECT_EQ(b.trace_lines("wd"), wd_before);
  EXPECT_EQ(Browser::proofs(), 2);
}

TEST(CredentialRenewal, A401InCollectionModeReadsTheTokensRemainingLife) {
  SKIP_WITHOUT_CHROMIUM();
  Browser b;
  const std::int64_t expiry = base::epoch_seconds_saturating(base::system_wall_clock()) + 86'400;
  b.sign_in(b.account["token"].get<std::string>(), expiry);
  const ReadIdentity read = b.context(b.credential_now());
  base::FakeWallClock wall;
  CredentialReader reader = b.reader();
  reader.wall = &wall;
  fake().scenario("api-me", "401");
  const struct {
    std::int64_t left;  // seconds of token life at the proof
    Mode mode;
    K code;
    std::optional<RefreshState> state;
  } kCases[] = {
      {180, Mode::kCollection, K::kAuthRejected, RefreshState::kRejected},
      {179, Mode::kCollection, K::kLoginRequired, RefreshState::kNearExpiry},
      {-5, Mode::kCollection, K::kLoginRequired, RefreshState::kNearExpiry},
      {100, Mode::kRenewable, K::kAuthRejected, RefreshState::kNearExpiry},  // passed on; the state stays
  };
  for (const auto& c : kCases) {
    wall.set({expiry - c.left, 0});
    auto r = credential_renew(reader, read, c.mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << c.left;
    EXPECT_EQ(r.error().read_class, ReadClass::k401) << c.left;
    EXPECT_EQ(r.error().status, 401) << c.left;
    EXPECT_EQ(b.session->refresh_state(), c.state) << c.left;
  }
  // A token without an expiry: its life is unknown.
  b.sign_in(b.account["token"].get<std::string>());
  const ReadIdentity session_cookie = b.context(b.credential_now());
  auto unknown = credential_renew(reader, session_cookie, Mode::kCollection);
  fake().scenario("api-me", "default");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, K::kAuthRejected);
  EXPECT_EQ(b.session->refresh_state(), RefreshState::kLifeUnknown);
}

TEST(WriteCheck, ACredentialKeyChangeBetweenChecksIsCancelledBeforeAnythingIsSent) {
  SKIP_WITHOUT_CHROMIUM();
  Browser b;
  const ReadIdentity read = b.context(b.credential_now());
  b.bind(read);
  const CredentialReader reader = b.reader();
  auto before = write_credential_precheck(reader, read);
  ASSERT_TRUE(before) << chrome_failure_code(before.error().code);
  EXPECT_EQ(before->credential.digest, read.credential_digest);

  const struct {
    const char* what;
    std::function<void()> change, undo;
  } kChanges[] = {
      {"member re-checked", [&] { b.member->verified_at += 1; }, [&] { b.member->verified_at -= 1; }},
      {"connection reset", [&] { b.state->status.lock_any()->generation += 1; },
       [&] { b.state->status.lock_any()->generation -= 1; }},
  };
  for (const auto& c : kChanges) {
    c.change();
    fake().clear_log();
    const int wd_before = b.trace_lines("wd");
    auto after = write_credential_precheck(reader, read);
    ASSERT_FALSE(after) << c.what;
    EXPECT_EQ(after.error().code, K::kCancelled) << c.what;
    EXPECT_EQ(after.error().account, read.account_digest) << c.what;
    EXPECT_EQ(b.trace_lines("wd"), wd_before) << c.what;
    EXPECT_EQ(Browser::proofs(), 0) << c.what;
    c.undo();
  }

  // Renewed cookies of the same seller: refused as they stand, accepted by the
  // second attempt that allows a renewal, which then carries the new credential.
  b.sign_in(fakes::kRotatedKreamToken);
  fake().clear_log();
  auto changed = write_credential_precheck(reader, read);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, K::kIdentityChanged);
  EXPECT_EQ(Browser::proofs(), 0);
  {
    ReadScopeFlag automatic(read_scope().bid_read, true);
    auto renewed = write_credential_precheck(reader, read);
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().code, K::kTransport);
    EXPECT_EQ(renewed.error().stage, ReadStage::kCredentialRenewed);
  }
  auto accepted = read_with_credential(reader, read, true);
  ASSERT_TRUE(accepted) << chrome_failure_code(accepted.error().code);
  EXPECT_NE(accepted->identity.credential_hash, read.credential_digest);
  EXPECT_EQ(accepted->identity.account_hash, read.account_digest);
  EXPECT_EQ(accepted->identity.driver_hash, read.driver_digest);

  // Without a bound identity the check refuses and sends nothing.
  b.session->forget_identity();
  const int wd_before = b.trace_lines("wd");
  auto unbound = write_credential_precheck(reader, read);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().code, K::kSessionRevoked);
  EXPECT_EQ(b.trace_lines("wd"), wd_before);
}

}  // namespace
}  // namespace nivra::app
