// The pure rules of the marketplace login: the credential in the cookie list
// and the login-page URL tests.
#include "connection/connection_chrome_login.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"

namespace nivra::app {
namespace {

using nlohmann::json;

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

TEST(LoginUrls, ExactPagesOnly) {
  const OriginTable o = origins();
  const struct {
    const char* url;
    bool login_page;
  } kPages[] = {
      {"https://kream.co.kr/login", true},        {"https://kream.co.kr:443/login", true},
      {"https://kream.co.kr/login?next=/", false}, {"https://kream.co.kr/login#x", false},
      {"https://user@kream.co.kr/login", false},   {"https://kream.co.kr:8443/login", false},
      {"http://kream.co.kr/login", false},         {"https://kream.co.kr/login/", false},
  };
  for (const auto& c : kPages) EXPECT_EQ(market_url_is_page(o, c.url, "/login"), c.login_page) << c.url;
  EXPECT_TRUE(market_url_is_naver_authorize(o, "https://nid.naver.com/oauth2.0/authorize?client_id=1"));
  EXPECT_FALSE(market_url_is_naver_authorize(o, "https://nid.naver.com/oauth2.0/authorize/"));
  EXPECT_FALSE(market_url_is_naver_authorize(o, "https://nid.naver.com/oauth2.0/authorize#f"));

  // A fresh tab's "about:blank" is off the marketplace; only a text that is no
  // URL at all leaves the answer open.
  const struct {
    const char* url;
    std::optional<bool> on_market;
  } kCurrent[] = {
      {"https://kream.co.kr/", true},          {"https://kream.co.kr:443/my", true},
      {"https://KREAM.co.kr/?a#b", true},      {"https://kream.co.kr:8443/", false},
      {"https://u:p@kream.co.kr/", false},     {"http://kream.co.kr/", false},
      {"https://nid.naver.com/", false},       {"about:blank", false},
      {"data:,", false},                       {"chrome://newtab/", false},
      {"chrome-error://chromewebdata/", false}, {"", std::nullopt},
      {"kream.co.kr/login", std::nullopt},     {":blank", std::nullopt},
      {"1about:blank", std::nullopt},
  };
  for (const auto& c : kCurrent) EXPECT_EQ(market_url_on_market(o, c.url), c.on_market) << c.url;
}

}  // namespace
}  // namespace nivra::app
