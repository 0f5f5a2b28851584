// The read request step's in-page route, in a real headless Chromium against the
// fake seller API: on a thread that reads through the tab the GET runs inside the
// marketplace page, with the same header set, and its replies are classed
// without failure counting or reply log.
#include "market_read/request_step.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "browser/connection_chrome.hpp"
#include "fake_peers_process.hpp"
#include "market_read/read_rate_event.hpp"
#include "market_read/read_reply_log.hpp"
#include "nivra-market/kream_read.hpp"
#include "support/chrome_test_support.hpp"
#include "support/read_step_support.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
namespace nm = nivra::market;
namespace nt = nivra::app::testing;
using K = na::ChromeFailureKind;
using C = na::ReadClass;
using nlohmann::json;

namespace {

nivra::fakes::FakePeers& fake() { return nivra::fakes::shared_fake_peers(); }

using nt::expect_step_failure;
using nt::kReadUserAgent;
const auto& read_file = nt::file_text;

// One browser for every case.
class PageRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new nt::SuiteBrowser(fake().settings_file()); }
  static void TearDownTestSuite() { delete browser_; }
  void SetUp() override {
    SKIP_WITHOUT_CHROMIUM();
    ASSERT_TRUE(browser_->session) << browser_->error->code << " " << browser_->error->message;
    origins_ = &browser_->origins;
    data_ = &browser_->data;
    session_ = browser_->session.get();
    world_.origins = origins_;
    world_.clock = &clock_;
    world_.monotonic = &mono_;
    world_.sleep = [this](std::chrono::nanoseconds d) { mono_.advance(d); };
    world_.collection = &active_;
    world_.reply_log = &log_;
    world_.rate = &rates_;
    log_.set_location(dir_.path / "market.sqlite3");
    fake().scenario("api-seller", "default");
    go(origins_->web_origin + "/");
    fake().clear_log();
  }
  void TearDown() override {
    fake().scenario("api-seller", "default");
    fake().release();
  }
  static void go(const std::string& url) {
    json body{{"url", url}};
    ASSERT_TRUE(na::webdriver_session_command(*session_, "POST", "/url", &body, {}));
  }
  na::ReadResult<std::string> read(const std::string& path, std::uint64_t limit = na::kTargetReadLimit,
                                   std::string user_agent = kReadUserAgent) {
    const auto credential = nt::read_test_credential(
        fake().token(), fake().settings()["accounts"]["kream"]["deviceId"], std::move(user_agent));
    na::ReadScopeFlag page(na::read_scope().page_fetch, true);
    return na::kream_request_step(*session_, path, credential, identity_, {}, limit, 2, world_);
  }
  static std::string path_of(nm::MarketCategory category) {
    return nm::kream_read_list_request(origins_->api_origin, category, std::nullopt).url.substr(origins_->api_origin.size());
  }
  static std::vector<json> api_gets() {
    std::vector<json> out;
    for (const auto& r : fake().log())
      if (r["host"] == "api.kream.localhost" && r["method"] == "GET") out.push_back(r);
    return out;
  }

  static inline nt::SuiteBrowser* browser_ = nullptr;
  static inline na::OriginTable* origins_ = nullptr;
  static inline nt::TempDir* data_ = nullptr;
  static inline na::ChromeSession* session_ = nullptr;

  nb::FakeMonotonicClock mono_;
  na::RequestClock clock_;
  std::atomic<bool> active_{false};
  nt::TempDir dir_;
  na::ReadReplyLog log_;
  nt::RateEvents rates_;
  na::ReadStepWorld world_;
  na::ReadIdentity identity_ = nt::read_test_identity();
};

TEST_F(PageRead, TheTabFetchesTheListWithTheMarketplaceHeadersAndNoCookie) {
  const auto trace = data_->path / "trace.txt";
  ::setenv("NIVRA_KREAM_TRACE_FILE", trace.c_str(), 1);
  const std::string path = path_of(nm::MarketCategory::kInventorySoldPending);
  auto body = read(path);
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  ASSERT_TRUE(body) << na::chrome_failure_code(body.error().code);
  EXPECT_EQ(*body, read_file(std::filesystem::path(NIVRA_VECTORS_DIR) / "market/inventory_sold_pending.json"));
  auto sent = api_gets();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rawTarget"], path);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + fake().token());
  EXPECT_EQ(sent[0]["headers"]["x-kream-api-version"], "59");
  EXPECT_FALSE(sent[0]["headers"].contains("cookie"));
  // The browser's own agent goes out, not the credential's.
  EXPECT_NE(sent[0]["headers"]["user-agent"], kReadUserAgent);
  const std::string lines = read_file(trace);
  EXPECT_TRUE(lines.ends_with(" page GET /api/seller/inventory/items/in_stock 200\n")) << lines;
  EXPECT_EQ(lines.find(" native "), std::string::npos) << lines;
  EXPECT_TRUE(clock_.last_request_at.lock_any()->has_value());
}

TEST_F(PageRead, RepliesAreClassedWithoutCountingOrReplyLog) {
  const std::string path = path_of(nm::MarketCategory::kSellingBidding);
  using RA = na::RetryAfter;
  struct Case {
    std::string scenario;
    K code;
    C read_class;
    std::uint16_t status;
    std::optional<RA> retry_after;
  };
  const Case cases[] = {
      {"429-seconds", K::kRateLimited, C::k429, 429, RA{RA::Kind::kSeconds, 120, 0}},
      {"429-date", K::kRateLimited, C::k429, 429, RA{RA::Kind::kAt, 0, 2'139'722'880}},
      {"503", K::kServerUnavailable, C::k5xx, 503, std::nullopt},
      {"404", K::kInvalidResponse, C::kOther4xx, 404, std::nullopt},
      // The page does not follow the redirect and sees no status at all.
      {"302-login", K::kTransport, C::kConnectionLost, 0, std::nullopt},
  };
  active_ = true;
  na::ReadScopeFlag collection(na::read_scope().collection, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fake().scenario("api-seller", c.scenario);
    auto r = read(path);
    expect_step_failure(r, c.code, c.read_class, c.status);
    if (!r) {
      EXPECT_EQ(r.error().retry_after, c.retry_after);
      EXPECT_FALSE(r.error().login_redirect);
    }
  }
  EXPECT_EQ(session_->pace_value(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path / std::string(na::kReadReplyLogName)));
  ASSERT_EQ(rates_.events.size(), 2u);
  EXPECT_EQ(rates_.events[0].event.seconds, 120);
  EXPECT_EQ(rates_.events[1].retry_after.at, 2'139'722'880);
}

TEST_F(PageRead, PageAndHeaderFailuresAreLostConnections) {
  const std::string path = path_of(nm::MarketCategory::kSellingBidding);
  // A body the page withholds because it is over the limit.
  expect_step_failure(read(path, 10), K::kBodyTooLarge, C::kBodyError, 0);
  // A user agent without a Chrome version: the page's header set cannot be built.
  expect_step_failure(read(path, na::kTargetReadLimit, "Mozilla/5.0"), K::kInvalidResponse, C::kConnectionLost, 0);
  // Off the marketplace the page sends nothing; the request mark is set all the same.
  go("about:blank");
  fake().clear_log();
  *clock_.last_request_at.lock_any() = std::nullopt;
  expect_step_failure(read(path), K::kPageNotKream, C::kConnectionLost, 0);
  EXPECT_TRUE(api_gets().empty());
  EXPECT_TRUE(clock_.last_request_at.lock_any()->has_value());
}

}  // namespace
