// The browser credential: the cookie rules, what a cookie list shows of the
// marketplace's cookies, the proof's user id, and the capture itself in a real
// headless Chromium against the fake marketplace.
#include "browser/browser_capture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "browser/kream_identity_proof.hpp"
#include "fake_peers_process.hpp"
#include "nivra-base/sha256.hpp"
#include "support/chrome_test_support.hpp"

namespace nivra::app {
namespace {

using nlohmann::json;
using testing::kind_of;

const OriginTable& origins() { return production_origins(); }

json cookies(std::string token, std::string did = "dev-1", std::string domain = ".kream.co.kr") {
  return json::array({{{"name", "other"}, {"value", "x"}, {"domain", "elsewhere.com"}},
                      {{"name", "_token.local.p-2"}, {"value", token}, {"domain", domain}},
                      {{"name", "webDid"}, {"value", did}, {"domain", "kream.co.kr"}}});
}

TEST(CookieCredential, TokenRulesAndFailures) {
  const struct {
    json list;
    const char* authorization;  // nullptr: fails with `code`
    const char* code;
  } kCases[] = {
      {cookies("abc123"), "Bearer abc123", nullptr},
      {cookies(" \"abc123\" "), "Bearer abc123", nullptr},
      {cookies("BEARER xyz"), "BEARER xyz", nullptr},
      {cookies("a%2Bb"), "Bearer a+b", nullptr},
      {cookies("abc%4"), nullptr, "CHROME_LOGIN_REQUIRED"},
      {cookies("abc%zz"), nullptr, "CHROME_LOGIN_REQUIRED"},
      {cookies("abc%+A"), nullptr, "CHROME_LOGIN_REQUIRED"},  // decodes to a line feed
      {cookies("abc", std::string(257, 'd')), nullptr, "CHROME_LOGIN_REQUIRED"},
      {cookies("abc", " dev"), "Bearer abc", nullptr},
      {cookies("abc", "dev", "evil.com"), nullptr, "CHROME_INVALID_RESPONSE"},
      {json::array(), nullptr, "CHROME_LOGIN_REQUIRED"},
      {json::array({{{"value", "x"}}}), nullptr, "CHROME_DRIVER_PROTOCOL"},
      {json::array({cookies("a")[1], cookies("b", "d", "www.kream.co.kr")[1], cookies("a")[2]}), nullptr,
       "CHROME_INVALID_RESPONSE"},
  };
  for (const auto& c : kCases) {
    auto credential = browser_credential_from_cookies(origins(), c.list);
    if (c.authorization) {
      ASSERT_TRUE(credential) << c.list.dump() << " " << credential.error().code;
      EXPECT_EQ(credential->authorization, c.authorization);
      EXPECT_EQ(credential->digest.size(), 64u);
    } else {
      ASSERT_FALSE(credential) << c.list.dump();
      EXPECT_EQ(credential.error().code, c.code) << c.list.dump();
    }
  }
  json many = json::array();
  for (int i = 0; i < 513; ++i) many.push_back({{"name", "n"}, {"value", "v"}});
  EXPECT_EQ(browser_credential_from_cookies(origins(), many).error().code, "CHROME_DRIVER_PROTOCOL");
  EXPECT_NE(browser_credential_from_cookies(origins(), cookies("abc"))->digest,
            browser_credential_from_cookies(origins(), cookies("abd"))->digest);
}

TEST(CookieObservation, WhatTheListShows) {
  json list = cookies(" tok ");
  list[1]["expiry"] = 1'900'000'000.9;
  list.push_back({{"name", "_refresh_token.local.p-2"}, {"value", "r"}, {"domain", "kream.co.kr"}});
  list.push_back({{"name", "_refresh_token.local.p-2"}, {"value", "r2"}, {"domain", "evil.com"}});  // not ours
  CookieObservation seen = kream_cookie_list_parse(origins(), list);
  EXPECT_TRUE(seen.list_valid);
  EXPECT_EQ(seen.token_state, 1);
  EXPECT_EQ(seen.expiry, 1'900'000'000);  // the fraction dropped
  EXPECT_TRUE(seen.refresh_token_present);
  EXPECT_TRUE(seen.device_id_present);
  const std::string digest = base::sha256_bytes(" tok ");  // of the raw, untrimmed value
  std::uint64_t first8 = 0;
  for (int i = 0; i < 8; ++i) first8 = (first8 << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
  EXPECT_EQ(seen.token_fingerprint, first8);

  list[1]["value"] = "   ";
  list[1]["expiry"] = "soon";
  seen = kream_cookie_list_parse(origins(), list);
  EXPECT_EQ(seen.token_state, 2);
  EXPECT_FALSE(seen.expiry);

  json many = json::array();
  for (int i = 0; i < 513; ++i) many.push_back(list[1]);
  EXPECT_EQ(kream_cookie_list_parse(origins(), many), CookieObservation{});
  seen = kream_cookie_list_parse(origins(), json::array());
  EXPECT_TRUE(seen.list_valid);
  EXPECT_EQ(seen.token_state, 0);
}

TEST(IdentityProof, UserIdForms) {
  const struct {
    const char* reply;
    std::uint64_t id;  // 0: CHROME_INVALID_RESPONSE
  } kCases[] = {
      {R"({"user":{"id":123}})", 123},         {R"({"user":{"id":"123"}})", 123},
      {R"({"user":{"id":"000123"}})", 123},    {R"({"user":{"id":7},"id":9})", 7},
      {R"({"user":"x","id":9})", 9},           {R"({"user":{},"id":9})", 0},
      {R"({"id":0})", 0},                      {R"({"id":"0"})", 0},
      {R"({"id":-5})", 0},                     {R"({"id":12.5})", 0},
      {R"({"id":""})", 0},                     {R"({"id":"12a"})", 0},
      {R"({"id":"+12"})", 0},                  {R"({"id":"123456789012345678901"})", 0},
      {R"({"id":"18446744073709551616"})", 0}, {R"({"id":"18446744073709551615"})", UINT64_MAX},
  };
  for (const auto& c : kCases) {
    auto id = kream_me_user_id(json::parse(c.reply));
    if (c.id == 0) {
      EXPECT_EQ(kind_of(id), ChromeFailureKind::kInvalidResponse) << c.reply;
    } else {
      ASSERT_TRUE(id) << c.reply;
      EXPECT_EQ(*id, c.id) << c.reply;
    }
  }
  auto path = kream_me_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/api/users/me?request_key="));
  EXPECT_EQ(path->size(), 26u + 36u);
  EXPECT_NE(*path, *kream_me_path());
}

// One browser for the capture cases.
class Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::chromium_present()) return;
    origins_ = new OriginTable(*origin_table_from_settings_file(fakes::shared_fake_peers().settings_file()));
    data_ = new testing::TempDir();
    auto s = chrome_launch(data_->path / "connection", "kream-main", {}, testing::headless_options(*origins_));
    if (s) session_ = s->release();
  }
  static void TearDownTestSuite() {
    delete session_;
    delete data_;
    delete origins_;
  }
  void SetUp() override {
    SKIP_WITHOUT_CHROMIUM();
    ASSERT_TRUE(session_);
  }
  static void go(const std::string& url) {
    json body{{"url", url}};
    ASSERT_TRUE(webdriver_session_command(*session_, "POST", "/url", &body, {}));
  }
  static void set_cookie(const std::string& name, const std::string& value) {
    json body{{"cookie", {{"name", name}, {"value", value}, {"domain", origins_->web_domain}, {"path", "/"}}}};
    ASSERT_TRUE(webdriver_session_command(*session_, "POST", "/cookie", &body, {}));
  }
  static void clear_cookies() { ASSERT_TRUE(webdriver_session_command(*session_, "DELETE", "/cookie", nullptr, {})); }

  static inline OriginTable* origins_ = nullptr;
  static inline testing::TempDir* data_ = nullptr;
  static inline ChromeSession* session_ = nullptr;
};

TEST_F(Capture, TakesTheSignedInCredentialAndLeavesTheObservation) {
  go(origins_->web_origin + "/");
  clear_cookies();
  set_cookie("_token.local.p-2", "tok-1");
  set_cookie("webDid", "dev-1");
  auto first = browser_capture(*session_, *origins_, {});
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->authorization, "Bearer tok-1");
  EXPECT_EQ(first->device_id, "dev-1");
  EXPECT_TRUE(first->user_agent.find("Chrome/") != std::string::npos);
  EXPECT_EQ(session_->cookie_observation().token_state, 1);
  EXPECT_EQ(browser_capture(*session_, *origins_, {})->digest, first->digest);

  set_cookie("_token.local.p-2", "tok-2");
  EXPECT_NE(browser_capture(*session_, *origins_, {})->digest, first->digest);

  // A refusing gate sends nothing and leaves the observation as it was.
  const CookieObservation before = session_->cookie_observation();
  clear_cookies();
  EXPECT_EQ(kind_of(browser_capture(*session_, *origins_, [] { return false; })), ChromeFailureKind::kCancelled);
  EXPECT_EQ(session_->cookie_observation(), before);

  // Signed out on a marketplace page: login required, and the empty list is observed.
  EXPECT_EQ(kind_of(browser_capture(*session_, *origins_, {})), ChromeFailureKind::kLoginRequired);
  EXPECT_TRUE(session_->cookie_observation().list_valid);
  EXPECT_EQ(session_->cookie_observation().token_state, 0);

  // Off the marketplace: page not the marketplace, and the observation stays.
  set_cookie("_token.local.p-2", "tok-3");
  go("about:blank");
  const CookieObservation kept = session_->cookie_observation();
  EXPECT_EQ(kind_of(browser_capture(*session_, *origins_, {})), ChromeFailureKind::kPageNotKream);
  EXPECT_EQ(session_->cookie_observation(), kept);
}

TEST_F(Capture, TheDriverRetryNeedsAnUnavailableDriver) {
  go(origins_->web_origin + "/");
  clear_cookies();
  // Login required is final even where the one retry is allowed.
  EXPECT_EQ(kind_of(browser_capture_step(*session_, *origins_, {}, true)), ChromeFailureKind::kLoginRequired);
  EXPECT_FALSE(session_->driver_retry_used());
  EXPECT_EQ(session_->restart_count(), 0u);
}

}  // namespace
}  // namespace nivra::app
