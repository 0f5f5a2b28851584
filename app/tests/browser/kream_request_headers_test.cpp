#include "browser/kream_request_headers.hpp"

#include <gtest/gtest.h>

#include "browser/chrome_failure.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
using Kind = na::RetryAfter::Kind;

namespace {

na::BrowserCredential credential(std::string agent) {
  return {"Bearer tok", "did-1", std::move(agent), std::string(64, 'a')};
}

// 2025-06-01T00:00:00Z, a "now" inside 2025.
constexpr std::int64_t k2025 = 1748736000;
constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(KreamRequestHeaders, TheFullSetInOrderWithoutCookie) {
  nb::FakeWallClock clock;
  clock.set_ms(1767193200000);  // 2025-12-31T15:00:00Z
  const auto& origins = na::production_origins();
  auto headers = na::kream_request_headers(
      origins, credential("Mozilla/5.0 (X11; Linux x86_64) Chrome/126.0.0.0 Safari/537.36"), clock);
  ASSERT_TRUE(headers);
  const std::vector<nb::HttpHeader> expected = {
      {"Authorization", "Bearer tok"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Chrome/126.0.0.0 Safari/537.36"},
      {"Accept", "*/*"},
      {"Accept-Language", "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7"},
      {"Referer", "https://kream.co.kr/my/inventory?tab=in_stock&status=sold"},
      {"Origin", "https://kream.co.kr"},
      {"Priority", "u=1, i"},
      {"Sec-Fetch-Site", "same-site"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Ch-Ua", "\"Chromium\";v=\"126\", \"Google Chrome\";v=\"126\", \"Not/A)Brand\";v=\"99\""},
      {"Sec-Ch-Ua-Mobile", "?0"},
      {"Sec-Ch-Ua-Platform", "\"Windows\""},
      {"X-Kream-Api-Version", "59"},
      {"X-Kream-Web-Build-Version", "26.7.1"},
      {"X-Kream-Web-Request-Secret", origins.web_request_secret},
      {"X-Kream-Client-Datetime", "20260101000000+0900"},
      {"X-Kream-Device-Id", "web;did-1"},
  };
  EXPECT_EQ(*headers, expected);
  EXPECT_EQ(origins.web_request_secret.size(), 17u);
}

TEST(KreamRequestHeaders, RefusesWithoutAUsableChromeVersionOrClock) {
  nb::FakeWallClock clock;
  clock.set_ms(1767193200000);
  for (const char* agent : {"Mozilla/5.0 Firefox/120.0", "Chrome/12345.0", "Chrome/12a.0", "Chrome/.1"}) {
    auto headers = na::kream_request_headers(na::production_origins(), credential(agent), clock);
    ASSERT_FALSE(headers) << agent;
    EXPECT_EQ(headers.error().code, "CHROME_INVALID_RESPONSE") << agent;
  }
  EXPECT_EQ(na::kream_chrome_major("x Chrome/0126.1 y"), "0126");  // leading zeros kept
  EXPECT_EQ(na::kream_chrome_major("Chrome/99"), "99");          // no dot: to the end
  nb::FakeWallClock before_1970(nb::WallReading{-5, 0});
  auto headers = na::kream_request_headers(na::production_origins(), credential("Chrome/126.0"), before_1970);
  ASSERT_FALSE(headers);
  EXPECT_EQ(headers.error().code, "CHROME_TRANSPORT");
}

TEST(KreamRetryAfter, ReadsSecondsAndTheThreeDateForms) {
  struct Case {
    const char* text;
    na::RetryAfter expected;
  };
  const Case cases[] = {
      {"120", {Kind::kSeconds, 120}},
      {" \t120\t ", {Kind::kSeconds, 120}},
      {"+120", {}},
      {"-120", {}},
      {"99999999999999999999", {Kind::kInvalid}},
      {"Sun, 06 Nov 1994 08:49:37 GMT", {Kind::kAt, 0, k1994}},
      {"Sunday, 06-Nov-94 08:49:37 GMT", {Kind::kAt, 0, k1994}},
      {"Sun Nov  6 08:49:37 1994", {Kind::kAt, 0, k1994}},
      {"Wednesday, 06-Nov-75 08:49:37 GMT", {Kind::kInvalid}},  // 2075: exactly 50 years ahead
      {"Monday, 06-Nov-94 08:49:37 GMT", {}},                  // that day was a Sunday
      {"Funday, 06-Nov-94 08:49:37 GMT", {}},
      {"", {}},
      {"soon", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(na::kream_http_date_parse(c.text, k2025), c.expected) << c.text;
  EXPECT_EQ(na::kream_retry_after_parse(std::nullopt, k2025), na::RetryAfter{});
  EXPECT_EQ(na::kream_retry_after_parse(std::string_view("12\x7f"), k2025), na::RetryAfter{});
  EXPECT_EQ(na::kream_retry_after_parse(std::string_view("7"), k2025), (na::RetryAfter{Kind::kSeconds, 7}));
}

TEST(KreamRedirectTarget, OnlyPathsAndHttpsMarketplaceAddressesStay) {
  const auto& o = na::production_origins();
  struct Case {
    std::optional<std::string_view> location;
    bool leaves;
  };
  const Case cases[] = {
      {"/my/inventory", false},
      {"https://kream.co.kr/", false},
      {"https://api.kream.co.kr/x", false},
      {"https://kream.co.kr/login", true},
      {"/login?next=/", true},
      {"/OAuth/x", true},
      {"http://kream.co.kr/", true},
      {"//kream.co.kr/", true},
      {"https://evil.example/", true},
      {"https://notkream.co.kr/", true},
      {"https://kream.co.kr.evil.example/", true},
      {"   ", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(na::kream_redirect_target_check(o, c.location), c.leaves) << c.location.value_or("<none>");
}

}  // namespace
