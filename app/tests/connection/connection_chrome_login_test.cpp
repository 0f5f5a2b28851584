// The pure rules of the marketplace login: the page URL tests.
#include "connection/connection_chrome_login.hpp"

#include <gtest/gtest.h>

#include "browser/browser_capture.hpp"

namespace nivra::app {
namespace {

const OriginTable& origins() { return production_origins(); }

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
