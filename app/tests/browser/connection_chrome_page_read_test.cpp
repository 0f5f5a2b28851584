// The in-page read fetch in a real headless Chromium against the fake
// marketplace: replies as the page sees them, the page guard, header rules.
#include "browser/connection_chrome_page_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/chrome_test_support.hpp"
#include "browser/connection_chrome.hpp"
#include "fake_peers_process.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
namespace nt = nivra::app::testing;
using nlohmann::json;
using nt::kind_of;

namespace {

nivra::fakes::FakePeers& fake() { return nivra::fakes::shared_fake_peers(); }

// One browser for every case.
class PageFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { browser_ = new nt::SuiteBrowser(fake().settings_file()); }
  static void TearDownTestSuite() { delete browser_; }
  void SetUp() override {
    SKIP_WITHOUT_CHROMIUM();
    ASSERT_TRUE(browser_->session) << browser_->error->code << " " << browser_->error->message;
    origins_ = &browser_->origins;
    data_ = &browser_->data;
    session_ = browser_->session.get();
  }
  static void go(const std::string& url) {
    json body{{"url", url}};
    ASSERT_TRUE(na::webdriver_session_command(*session_, "POST", "/url", &body, {}));
  }
  static std::vector<nb::HttpHeader> marketplace_headers() {
    const auto& account = fake().settings()["accounts"]["kream"];
    return {{"User-Agent", "Mozilla/5.0 \xC3\xA9"},  // dropped, so its byte does not matter
            {"Authorization", "Bearer " + account["token"].get<std::string>()},
            {"X-Kream-Device-Id", "web;" + account["deviceId"].get<std::string>()},
            {"X-Kream-Api-Version", "53"}};
  }
  static std::string me_url() { return origins_->api_origin + "/api/users/me?request_key=0b3c5c8e-7d1f-4f55-9b0e-2f4a7c1d9e11"; }
  static int api_requests() {
    int n = 0;
    for (const auto& r : fake().log())
      if (r["host"] == "api.kream.localhost" && r["method"] == "GET") ++n;
    return n;
  }

  static inline nt::SuiteBrowser* browser_ = nullptr;
  static inline na::OriginTable* origins_ = nullptr;
  static inline nt::TempDir* data_ = nullptr;
  static inline na::ChromeSession* session_ = nullptr;
};

TEST_F(PageFetch, OffTheMarketplaceThePageFetchesNothing) {
  go("about:blank");
  fake().clear_log();
  auto r = na::webdriver_page_fetch(*session_, me_url(), marketplace_headers(), 65536, *origins_);
  EXPECT_EQ(kind_of(r), na::ChromeFailureKind::kPageNotKream);
  EXPECT_EQ(api_requests(), 0);
}

TEST_F(PageFetch, RepliesComeBackAsThePageSawThem) {
  go(origins_->web_origin + "/");
  std::string user = json{{"user", {{"id", 4242}}}}.dump();
  struct Case {
    std::string scenario;
    std::uint64_t limit;
    na::PageFetchReply expected;
  };
  for (const auto& c : std::vector<Case>{
           {"default", 65536, {200, std::nullopt, user}},
           {"default", user.size(), {200, std::nullopt, user}},
           {"default", user.size() - 1, {200, std::nullopt, std::nullopt}},
           {"429", 65536, {429, "7", "{}"}},
           {"503", 65536, {503, std::nullopt, "{}"}},
           {"302", 65536, {0, std::nullopt, ""}},
       }) {
    SCOPED_TRACE(c.scenario + " " + std::to_string(c.limit));
    fake().scenario("api-me", c.scenario);
    fake().clear_log();
    auto r = na::webdriver_page_fetch(*session_, me_url(), marketplace_headers(), c.limit, *origins_);
    fake().scenario("api-me", "default");
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message;
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(api_requests(), 1);
  }
  // What reached the marketplace: the kept headers, the browser's own agent.
  fake().clear_log();
  ASSERT_TRUE(na::webdriver_page_fetch(*session_, me_url(), marketplace_headers(), 65536, *origins_));
  for (const auto& r : fake().log()) {
    if (r["host"] != "api.kream.localhost" || r["method"] != "GET") continue;
    EXPECT_EQ(r["headers"]["authorization"], marketplace_headers()[1].value);
    EXPECT_EQ(r["headers"]["x-kream-device-id"], marketplace_headers()[2].value);
    EXPECT_EQ(r["headers"]["x-kream-api-version"], "53");
    EXPECT_NE(r["headers"]["user-agent"], marketplace_headers()[0].value);
    EXPECT_FALSE(r["headers"].contains("cookie"));
  }
}

TEST_F(PageFetch, TracesOneLineWithoutTheApiOriginOrQuery) {
  go(origins_->web_origin + "/");
  auto file = data_->path / "trace.txt";
  ::setenv("NIVRA_KREAM_TRACE_FILE", file.c_str(), 1);
  auto r = na::webdriver_page_fetch(*session_, me_url(), marketplace_headers(), 65536, *origins_);
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  ASSERT_TRUE(r);
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(all.ends_with(" page GET /api/users/me 200\n")) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
}

TEST(PageFetchRules, HeaderAndSessionFailuresComeBeforeAnyDriverRequest) {
  // A driver address where nothing listens: any request would fail as transport.
  auto client = nb::HttpClient::create();
  ASSERT_TRUE(client);
  na::ChromeSession session({.driver_base_url = "http://127.0.0.1:9", .driver_client = std::move(*client), .session_id = "s"});
  na::OriginTable origins = na::production_origins();
  std::string url = origins.api_origin + "/api/users/me?request_key=k";
  EXPECT_EQ(kind_of(na::webdriver_page_fetch(session, url, {{"X-Kream-Device-Id", "web;\x80"}}, 10, origins)),
            na::ChromeFailureKind::kInvalidResponse);
  EXPECT_EQ(kind_of(na::webdriver_page_fetch(session, url, {{"authorization", "Bearer \xEA\xB0\x80"}}, 10, origins)),
            na::ChromeFailureKind::kInvalidResponse);
  EXPECT_EQ(kind_of(na::webdriver_page_fetch(session, url, {{"User-Agent", "a\r\nb"}}, 10, origins)),
            na::ChromeFailureKind::kTransport);
  EXPECT_EQ(kind_of(na::webdriver_page_fetch(session, url, {{"Authorization", "Bearer\tx"}, {"User-Agent", "\xC3\xA9"}}, 10, origins)),
            na::ChromeFailureKind::kTransport);  // passes the header rules; the dead driver answers nothing
  na::chrome_session_close(session);
  EXPECT_EQ(kind_of(na::webdriver_page_fetch(session, url, {{"Authorization", "Bearer x"}}, 10, origins)),
            na::ChromeFailureKind::kSessionRevoked);

  EXPECT_EQ(na::page_read_reply_cap(0), 4096u);
  EXPECT_EQ(na::page_read_reply_cap(1048576), 6295552u);
  EXPECT_EQ(na::page_read_reply_cap(UINT64_MAX / 6), UINT64_MAX);
  EXPECT_EQ(na::page_read_reply_cap(UINT64_MAX / 6 - 100), UINT64_MAX);
  EXPECT_EQ(na::page_read_reply_cap(UINT64_MAX / 6 - 700), UINT64_MAX - 107);
  EXPECT_EQ(na::page_read_reply_cap(UINT64_MAX), UINT64_MAX);
  auto script = na::page_read_script(origins);
  EXPECT_NE(script.find("/^https:\\/\\/([a-z0-9-]+\\.)*kream\\.co\\.kr(\\/|$)/"), std::string::npos) << script;
}

}  // namespace
