// The member sign-in client against the fake vendor service.
#include "connection/connection_member.hpp"

#include <gtest/gtest.h>

#include "fake_peers_process.hpp"

namespace nivra::app {
namespace {

using nivra::fakes::shared_fake_peers;

MemberSettings settings() {
  auto& fake = shared_fake_peers();
  return MemberSettings{fake.origin("vendor"), fake.ca_file()};
}

struct Scenarios {
  ~Scenarios() {
    shared_fake_peers().scenario("vendor-login", "default");
    shared_fake_peers().scenario("vendor-me", "default");
  }
};

TEST(MemberLogin, SignsInWithDigestsBoundToTheBaseUrl) {
  Scenarios reset;
  auto session = member_login(settings(), "  member01 ", "member-password");
  ASSERT_TRUE(session) << session.error().code;
  EXPECT_EQ(session->username, "member01");
  EXPECT_EQ(session->user_id, 77u);
  const auto base = settings().base_url;
  EXPECT_EQ(session->member_hash, member_digest("nivra-member-v1", base, "77"));
  EXPECT_EQ(session->member_name_hash, member_digest("nivra-member-name-v1", base, "member01"));
  EXPECT_NE(member_digest("nivra-member-v1", base + "x", "77"), *session->member_hash);
  EXPECT_GT(session->verified_at, 0);
}

TEST(MemberLogin, RepliesMapToTheirCodes) {
  Scenarios reset;
  const struct {
    const char* login_scenario;
    const char* me_scenario;
    const char* password;
    const char* code;
  } kCases[] = {
      {"default", "default", "wrong", "MEMBER_AUTH_REJECTED"},  // the login page again (200)
      {"redirect-external", "default", "member-password", "MEMBER_REDIRECT_REJECTED"},
      {"429", "default", "member-password", "MEMBER_RATE_LIMITED"},
      {"503", "default", "member-password", "MEMBER_SERVER_UNAVAILABLE"},
      {"default", "other-user", "member-password", "MEMBER_IDENTITY_CHANGED"},
      {"default", "incomplete", "member-password", "MEMBER_INVALID_RESPONSE"},
      {"default", "oversized", "member-password", "MEMBER_BODY_TOO_LARGE"},
      {"default", "default", "tab\there", "MEMBER_INVALID_INPUT"},
  };
  for (const auto& c : kCases) {
    shared_fake_peers().scenario("vendor-login", c.login_scenario);
    shared_fake_peers().scenario("vendor-me", c.me_scenario);
    auto session = member_login(settings(), "member01", c.password);
    ASSERT_FALSE(session) << c.login_scenario << "/" << c.me_scenario;
    EXPECT_EQ(session.error().code, c.code) << c.login_scenario << "/" << c.me_scenario;
    EXPECT_TRUE(session.error().message.empty());
  }
}

TEST(MemberRecheck, TransientFailuresKeepTheIdentityAndFinalOnesClearTheSession) {
  Scenarios reset;
  auto session = member_login(settings(), "member01", "member-password");
  ASSERT_TRUE(session);
  const std::string hash = *session->member_hash;

  // The vendor unreachable: transient, the identity stays.
  MemberSession unreachable = std::move(*session);
  const std::string good_base = unreachable.settings.base_url;
  unreachable.settings.base_url = "https://127.0.0.1:1";
  auto transient = member_session_recheck(unreachable);
  EXPECT_EQ(transient.error().code, "MEMBER_TRANSPORT");
  EXPECT_EQ(unreachable.member_hash, hash);

  // A profile without a user id: kept by the fetch, cleared by the re-check.
  unreachable.settings.base_url = good_base;
  shared_fake_peers().scenario("vendor-me", "incomplete");
  auto incomplete = member_session_recheck(unreachable);
  EXPECT_EQ(incomplete.error().code, "MEMBER_INVALID_RESPONSE");
  EXPECT_FALSE(unreachable.client.has_value());
  shared_fake_peers().scenario("vendor-me", "default");
  shared_fake_peers().clear_log();
  EXPECT_EQ(member_me_fetch(unreachable, false).error().code, "MEMBER_SESSION_REVOKED");
  EXPECT_TRUE(shared_fake_peers().log().empty());  // nothing sent for a cleared session
}

}  // namespace
}  // namespace nivra::app
