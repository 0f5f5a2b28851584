// The page fetch's pure parts: the path check, the Retry-After wait, the reply
// table, pacing on a fake clock, and the two reply caches.
#include "product/product_page_fetch.hpp"

#include <gtest/gtest.h>

namespace nivra::app {
namespace {

using K = ProductReadFailureKind;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ProductPageFetch, PathCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"/search?keyword=DD1391-100", true},
      {"/search?keyword=A%26B/C", true},
      {"/search?keyword=a.b_c~d", true},
      {"/search?keyword=", false},
      {"/search?keyword=a b", false},
      {"/search?keyword=a&x=1", false},
      {"/search?q=a", false},
      {"/products/101", true},
      {"/products/18446744073709551615", true},
      {"/products/18446744073709551616", false},
      {"/products/0", false},
      {"/products/012", false},
      {"/products/+1", false},
      {"/products/", false},
      {"/products/1/", false},
      {"/inventory/101", true},
      {"/inventory/-1", false},
      {"/my/inventory", false},
      {"https://kream.localhost/products/1", false},
  };
  for (const auto& [path, valid] : cases) EXPECT_EQ(page_path_valid(path), valid) << path;
  EXPECT_TRUE(search_path_is_login("/login"));
  EXPECT_TRUE(search_path_is_login("/login/email"));
  EXPECT_FALSE(search_path_is_login("/loginx"));
  EXPECT_FALSE(search_path_is_login("/search"));
}

TEST(ProductPageFetch, RetryAfterWait) {
  base::FakeWallClock now({784111777 - 10, 0});  // ten seconds before the dates below
  const std::pair<std::optional<std::string_view>, nanoseconds> cases[] = {
      {std::nullopt, 60s},
      {"", 60s},
      {"soon", 60s},
      {"2", 5s},
      {"+10", 10s},
      {" 30 ", 30s},
      {"100000", 300s},
      {"99999999999999999999999999", 300s},
      {"-5", 60s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 10s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 10s},
      {"Sun Nov  6 08:49:37 1994", 10s},
      {"Sun, 06 Nov 1994 08:49:17 GMT", 5s},   // already past
      {"Sun, 06 Nov 1994 08:49:37 UTC", 60s},  // not an HTTP date
      {"Sun, 31 Nov 1994 08:49:37 GMT", 60s},  // no such day
  };
  for (const auto& [text, wait] : cases) EXPECT_EQ(retry_after_wait(text, now), wait) << text.value_or("(none)");
  now.set({784111777 - 9, 500'000'000});
  EXPECT_EQ(retry_after_wait("Sun, 06 Nov 1994 08:49:37 GMT", now), 8500ms);
}

TEST(ProductPageFetch, ReplyParse) {
  base::FakeWallClock now({1'000'000, 0});
  using R = ProductRead<std::string>;
  const std::tuple<const char*, const char*, R> cases[] = {
      {R"({"value":{"ok":true,"status":200,"path":"/search","text":"<html>"}})", "/search?keyword=a", "<html>"},
      {R"({"value":{"ok":true,"status":200,"path":"/products/7","text":""}})", "/products/7", ""},
      {R"({"value":{"ok":true,"status":200,"path":"/products/8","text":"x"}})", "/products/7", product_fail(K::kRefused)},
      {R"({"value":{"ok":true,"status":200,"path":"/search/x","text":"x"}})", "/search?keyword=a", product_fail(K::kRefused)},
      {R"({"value":{"ok":true,"status":200,"path":"/login","text":"x"}})", "/search?keyword=a", product_fail(K::kLoginRequired)},
      {R"({"value":{"ok":true,"status":203,"path":"/products/7","text":"x"}})", "/products/7", product_fail(K::kRefused)},
      {R"({"value":{"ok":true,"status":200,"path":"/products/7","text":null}})", "/products/7", product_fail(K::kUnreadable)},
      {R"({"value":{"ok":false,"reason":"page"}})", "/products/7", product_fail(K::kWrongPage)},
      {R"({"value":{"ok":false,"reason":"login","status":0}})", "/inventory/7", product_fail(K::kLoginRequired)},
      {R"({"value":{"ok":false,"reason":"limit","status":200}})", "/products/7", product_fail(K::kUnreadable)},
      {R"({"value":{"ok":false,"reason":"status","status":429,"retryAfter":"20"}})", "/products/7",
       product_fail(K::kRateLimited, 20s)},
      {R"({"value":{"ok":false,"reason":"status","status":429,"retryAfter":null}})", "/products/7",
       product_fail(K::kRateLimited, 60s)},
      {R"({"value":{"ok":false,"reason":"status","status":404}})", "/products/7", product_fail(K::kRefused)},
      {R"({"value":{"ok":false,"reason":"redirect","status":200}})", "/products/7", product_fail(K::kRefused)},
      {R"({"value":{"ok":false,"reason":"fetch"}})", "/products/7", product_fail(K::kNoReply)},
      {R"({"value":{"ok":false}})", "/products/7", product_fail(K::kNoReply)},
      {R"({"value":{"error":"javascript error","message":"x"}})", "/products/7", product_fail(K::kNoReply)},
      {R"({"value":null})", "/products/7", product_fail(K::kNoReply)},
      {R"(not json)", "/products/7", product_fail(K::kNoReply)},
  };
  for (const auto& [body, path, want] : cases) EXPECT_EQ(kream_page_fetch_reply_parse(body, path, now), want) << body;
}

// A state on a fake clock whose sleep moves the clock and notes each slice.
struct Paced {
  base::FakeMonotonicClock clock;
  SharedRequestClock request_clock;
  ProductReadState state;
  std::vector<nanoseconds> slices;
  Paced() {
    state.clock = &clock;
    state.request_clock = &request_clock;
    state.sleep = [this](nanoseconds d) {
      slices.push_back(d);
      clock.advance(d);
    };
  }
  nanoseconds slept() const {
    nanoseconds total{0};
    for (auto d : slices) total += d;
    return total;
  }
};

TEST(ProductPageFetch, PacingKeepsTwoSecondsAfterEitherKindOfRequest) {
  Paced p;
  ASSERT_TRUE(page_fetch_pace(p.state, {}));
  EXPECT_TRUE(p.slices.empty());

  page_fetch_record(p.state, "page");
  const auto ended = p.clock.now();
  EXPECT_EQ(*p.request_clock.last_search_at.lock_any(), ended);
  p.clock.advance(500ms);
  ASSERT_TRUE(page_fetch_pace(p.state, {}));
  EXPECT_EQ(p.clock.now(), ended + 2s);
  for (auto d : p.slices) EXPECT_LE(d, 100ms);

  // A native read a second ago delays the next page fetch by the missing second.
  page_fetch_record(p.state, "page");
  p.clock.advance(5s);
  kream_read_request_mark(p.request_clock, p.clock.now() - 1s);
  p.slices.clear();
  ASSERT_TRUE(page_fetch_pace(p.state, {}));
  EXPECT_EQ(p.slept(), 1s);
}

TEST(ProductPageFetch, PendingPauseIsWaitedUpToEightSecondsAndRefusedBeyond) {
  Paced p;
  page_fetch_record(p.state, product_fail(K::kRateLimited, 8s + 1ns));
  const auto blocked = p.clock.now();
  auto refused = page_fetch_pace(p.state, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ProductReadFailure{K::kRateLimited, 8s + 1ns}));
  EXPECT_TRUE(p.slices.empty());
  EXPECT_EQ(p.state.values.lock_any()->last_page_fetch, blocked);  // nothing recorded

  p.clock.advance(1ns);  // exactly 8 s left
  ASSERT_TRUE(page_fetch_pace(p.state, {}));
  EXPECT_EQ(p.slept(), 8s);

  // A stop during the wait ends it within a slice.
  page_fetch_record(p.state, product_fail(K::kRateLimited, 5s));
  p.slices.clear();
  int asked = 0;
  auto stopped = page_fetch_pace(p.state, [&] { return ++asked == 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, K::kStopped);
  EXPECT_EQ(p.slept(), 300ms);
}

TEST(ProductPageFetch, CachesServeUnder300SecondsAndEvictTheOldest) {
  Paced p;
  const std::vector<ProductCandidate> one{{.product_id = "1"}};
  product_search_cache_put(p.state, "dunk", one);
  p.clock.advance(299s + 999ms);
  EXPECT_EQ(product_search_cache_get(p.state, "dunk"), one);
  EXPECT_FALSE(product_search_cache_get(p.state, "Dunk"));
  p.clock.advance(1ms);
  EXPECT_FALSE(product_search_cache_get(p.state, "dunk"));

  for (std::uint64_t id = 1; id <= kProductCacheEntries; ++id) {
    product_options_cache_put(p.state, id, {{}, InventoryState::kRead});
    p.clock.advance(1s);
  }
  EXPECT_TRUE(product_options_cache_get(p.state, 1));
  product_options_cache_put(p.state, 65, {{}, InventoryState::kNotNeeded});
  EXPECT_FALSE(product_options_cache_get(p.state, 1));
  EXPECT_EQ(product_options_cache_get(p.state, 65)->inventory, InventoryState::kNotNeeded);
  // A full cache drops its oldest entry even when the insert replaces a key.
  product_options_cache_put(p.state, 65, {{}, InventoryState::kRead});
  EXPECT_FALSE(product_options_cache_get(p.state, 2));
  EXPECT_TRUE(product_options_cache_get(p.state, 3));
}

}  // namespace
}  // namespace nivra::app
