// The read request step's native reads against the fake seller API: the exact
// header set, the status classes, the body cap, the pacing gaps (on a fake
// clock), failure counting, the API client slot and the rate events; and the
// fake seller API's own paging, read with the market library's list reader.
#include "market_read/request_step.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "browser/chrome_session.hpp"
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
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

nivra::fakes::FakePeers& fake() { return nivra::fakes::shared_fake_peers(); }

constexpr std::int64_t kNowMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
std::string list_path(const na::OriginTable& origins, nm::MarketCategory category,
                      std::optional<std::string_view> cursor = std::nullopt) {
  return nm::kream_read_list_request(origins.api_origin, category, cursor).url.substr(origins.api_origin.size());
}

using nt::expect_step_failure;
const auto& read_file = nt::file_text;

class ReadStep : public ::testing::Test {
 protected:
  void SetUp() override {
    origins_ = *na::origin_table_from_settings_file(fake().settings_file());
    wall_.set_ms(kNowMs);
    world_.origins = &origins_;
    world_.clock = &clock_;
    world_.monotonic = &mono_;
    world_.wall = &wall_;
    world_.sleep = [this](nanoseconds slice) {
      slices_.push_back(slice);
      mono_.advance(slice);
    };
    world_.collection = &active_;
    world_.reply_log = &log_;
    world_.rate = &rates_;
    world_.client_new = [this] {
      ++clients_built_;
      return na::chrome_http_client_new(true, origins_.ca_file);
    };
    log_.set_location(dir_.path / "market.sqlite3");
    fake().reset_token();
    fake().scenario("api-seller", "default");
    fake().scenario("seller-size", "default");
    fake().clear_log();
  }
  void TearDown() override {
    fake().release();
    fake().scenario("api-seller", "default");
    fake().scenario("seller-size", "default");
    fake().reset_token();
  }

  na::BrowserCredential credential(std::string user_agent = nt::kReadUserAgent) const {
    return nt::read_test_credential(fake().token(), fake().settings()["accounts"]["kream"]["deviceId"],
                                    std::move(user_agent));
  }
  na::ReadResult<std::string> read(const std::string& path, std::uint64_t limit = na::kTargetReadLimit,
                                   std::uint8_t pace = 0, const na::ReadGate& gate = {},
                                   std::optional<na::BrowserCredential> with = std::nullopt) {
    slices_.clear();
    return na::kream_request_step(session_, path, with ? *with : credential(), identity_, gate, limit, pace, world_);
  }
  nanoseconds slept() const {
    nanoseconds total{0};
    for (auto s : slices_) total += s;
    return total;
  }
  static std::vector<json> api_requests() {
    std::vector<json> out;
    for (const auto& r : fake().log())
      if (r["host"] == "api.kream.localhost") out.push_back(r);
    return out;
  }
  na::OriginTable origins_;
  nb::FakeWallClock wall_;
  nb::FakeMonotonicClock mono_;
  na::RequestClock clock_;
  std::atomic<bool> active_{false};
  nivra::app::testing::TempDir dir_;
  na::ReadReplyLog log_{wall_};
  nt::RateEvents rates_;
  int clients_built_ = 0;
  std::vector<nanoseconds> slices_;
  na::ReadStepWorld world_;
  na::ChromeSession session_{na::ChromeSessionParts{}};
  na::ReadIdentity identity_ = nt::read_test_identity();
};

TEST_F(ReadStep, SendsExactlyTheHeaderSetWithoutCookieAndTracesTheRead) {
  const auto trace = dir_.path / "trace.txt";
  ::setenv("NIVRA_KREAM_TRACE_FILE", trace.c_str(), 1);
  const std::string path = list_path(origins_, nm::MarketCategory::kSellingBidding);
  auto body = read(path);
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  ASSERT_TRUE(body) << na::chrome_failure_code(body.error().code);
  EXPECT_EQ(*body, read_file(std::filesystem::path(NIVRA_VECTORS_DIR) / "market/selling_bidding.json"));

  auto sent = api_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["rawTarget"], path);
  auto expected = na::kream_request_headers(origins_, credential(), wall_);
  ASSERT_TRUE(expected);
  const auto want = nt::header_set_of(*expected);
  const auto got = nt::header_set_sent(sent[0]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 18u);
  EXPECT_FALSE(sent[0]["headers"].contains("cookie"));

  const std::string lines = read_file(trace);
  EXPECT_TRUE(lines.ends_with(" native GET /api/o/asks/ 200\n")) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(ReadStep, EveryReplyStatusGetsItsClass) {
  using RA = na::RetryAfter;
  struct Case {
    std::string scenario;
    K code;
    C read_class;
    std::uint16_t status;
    bool login_redirect;
    std::optional<RA> retry_after;
    bool logged;  // a reply log record of the failure
  };
  const Case cases[] = {
      {"401", K::kAuthRejected, C::k401, 401, false, std::nullopt, false},
      {"403", K::kAuthRejected, C::k403, 403, false, std::nullopt, false},
      {"429-seconds", K::kRateLimited, C::k429, 429, false, RA{RA::Kind::kSeconds, 120, 0}, false},
      {"429-date", K::kRateLimited, C::k429, 429, false, RA{RA::Kind::kAt, 0, 2'139'722'880}, false},
      {"429-none", K::kRateLimited, C::k429, 429, false, RA{}, false},
      {"503", K::kServerUnavailable, C::k5xx, 503, false, std::nullopt, false},
      {"204", K::kInvalidResponse, C::k2xxUnexpected, 204, false, std::nullopt, true},
      {"302-login", K::kInvalidResponse, C::k3xxRedirect, 302, true, std::nullopt, true},
      {"302-same-site", K::kInvalidResponse, C::k3xxRedirect, 302, false, std::nullopt, true},
      {"404", K::kInvalidResponse, C::kOther4xx, 404, false, std::nullopt, true},
      {"over-cap", K::kBodyTooLarge, C::kBodyError, 0, false, std::nullopt, false},
      {"over-cap-declared", K::kBodyTooLarge, C::kBodyError, 0, false, std::nullopt, false},
  };
  const std::string path = list_path(origins_, nm::MarketCategory::kInventoryInStock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    fake().scenario("api-seller", c.scenario);
    const auto file = dir_.path / std::string(na::kReadReplyLogName);
    const std::string before = read_file(file);
    // The over-cap bodies never end: reading one whole would take the 25 s budget
    // and fail as transport instead.
    auto r = read(path);
    fake().release();
    expect_step_failure(r, c.code, c.read_class, c.status);
    if (!r) {
      EXPECT_EQ(r.error().login_redirect, c.login_redirect);
      EXPECT_EQ(r.error().retry_after, c.retry_after);
    }
    const std::string logged = read_file(file);
    if (!c.logged) {
      EXPECT_EQ(logged, before);
    } else {
      // The failure record carries the class, never the reply's values. (The
      // second redirect has the first one's shape, which is not written again.)
      EXPECT_NE(logged.find("\"http\":\"" + std::string(na::read_class_text(c.read_class)) + "\""), std::string::npos)
          << logged;
      EXPECT_EQ(logged.find("\"x\""), std::string::npos) << logged;
    }
  }
  // Only the 429s were reported, each with its wait.
  ASSERT_EQ(rates_.events.size(), 3u);
  const std::int64_t now = kNowMs / 1000;
  const std::int64_t waits[] = {120, 2'139'722'880 - now, na::kRateRetryAfterMissing};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rates_.events[i].account, std::string(64, 'b'));
    EXPECT_EQ(rates_.events[i].at, now);
    EXPECT_EQ(rates_.events[i].event.kind, nm::RateEvent::Kind::kLimited);
    EXPECT_EQ(rates_.events[i].event.seconds, waits[i]) << i;
  }
}

TEST_F(ReadStep, ABodyWithinTheLimitPassesAndOneByteMoreDoesNot) {
  const std::string path = list_path(origins_, nm::MarketCategory::kInventoryShipped);
  const std::string fixture = read_file(std::filesystem::path(NIVRA_VECTORS_DIR) / "market/inventory_shipped.json");
  EXPECT_TRUE(read(path, fixture.size()));
  expect_step_failure(read(path, fixture.size() - 1), K::kBodyTooLarge, C::kBodyError, 0);
}

TEST_F(ReadStep, ASlowReplyIsALostConnectionAndACountedOneRaisesThePace) {
  world_.request_timeout = milliseconds(300);
  const auto trace = dir_.path / "trace.txt";
  ::setenv("NIVRA_KREAM_TRACE_FILE", trace.c_str(), 1);
  fake().scenario("api-seller", "slow");
  const std::string path = list_path(origins_, nm::MarketCategory::kSellingPending);
  expect_step_failure(read(path), K::kTransport, C::kConnectionLost, 0);
  EXPECT_EQ(session_.pace_value(), 3u);  // not counted outside a collection step
  {
    active_ = true;
    na::ReadScopeFlag collection(na::read_scope().collection, true);
    expect_step_failure(read(path, na::kTargetReadLimit, 1), K::kTransport, C::kConnectionLost, 0);
    active_ = false;
  }
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  EXPECT_EQ(session_.pace_value(), 4u);
  const std::string lines = read_file(trace);
  EXPECT_TRUE(lines.ends_with(" native GET /api/o/asks/ ERR\n")) << lines;
}

TEST_F(ReadStep, OutsideFlowsAReadWaitsOnlyForTheSearchMark) {
  const std::string path = list_path(origins_, nm::MarketCategory::kInventoryInStock);
  ASSERT_TRUE(read(path));  // both marks empty: no wait
  EXPECT_EQ(slept(), nanoseconds(0));
  ASSERT_TRUE(read(path));  // the request mark does not count here
  EXPECT_EQ(slept(), nanoseconds(0));
  na::last_search_stamp(clock_, mono_.now());
  mono_.advance(milliseconds(250));
  ASSERT_TRUE(read(path));
  EXPECT_EQ(slept(), milliseconds(1750));
  EXPECT_EQ(slices_.size(), 18u);
  for (auto s : slices_) EXPECT_LE(s, milliseconds(100));
}

TEST_F(ReadStep, InACollectionStepPaceTwoReadsAreSpacedByTheSessionPace) {
  world_.collection = &na::collection_active();
  const std::string path = list_path(origins_, nm::MarketCategory::kSellingFinished);
  {
    na::CollectionStepScope step;
    ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));
    EXPECT_EQ(slept(), nanoseconds(0));
    ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));
    EXPECT_EQ(slept(), seconds(3));
    fake().scenario("api-seller", "503");
    for (int i = 0; i < 3; ++i) expect_step_failure(read(path, na::kTargetReadLimit, 2), K::kServerUnavailable, C::k5xx, 503);
    fake().scenario("api-seller", "default");
    EXPECT_EQ(session_.pace_value(), 6u);
    ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));
    EXPECT_EQ(slept(), seconds(6));
    ASSERT_TRUE(read(path, na::kTargetReadLimit, 1));  // another pace: 2 s
    EXPECT_EQ(slept(), seconds(2));
  }
  // Between steps reads pace as outside a collection: the search mark, never set here.
  ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));
  EXPECT_EQ(slept(), nanoseconds(0));
  // A 503 outside a step leaves the pace value alone.
  fake().scenario("api-seller", "503");
  expect_step_failure(read(path, na::kTargetReadLimit, 2), K::kServerUnavailable, C::k5xx, 503);
  EXPECT_EQ(session_.pace_value(), 6u);
}

TEST_F(ReadStep, ACollectionElsewhereGivesOtherReadsTheLongGap) {
  const std::string path = list_path(origins_, nm::MarketCategory::kInventoryInTransit);
  active_ = true;  // a collection step runs on another thread
  ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));
  ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));
  EXPECT_EQ(slept(), seconds(10));
  ASSERT_TRUE(read(path, na::kTargetReadLimit, 1));
  EXPECT_EQ(slept(), seconds(2));
  active_ = false;
  na::ReadScopeFlag work(na::read_scope().work_flow, true);
  ASSERT_TRUE(read(path, na::kTargetReadLimit, 2));  // a work flow with no collection: 2 s
  EXPECT_EQ(slept(), seconds(2));
}

TEST_F(ReadStep, TheGateStopsTheStepAtEachOfItsQuestions) {
  const std::string path = list_path(origins_, nm::MarketCategory::kSellingBidding);
  // Refused at the start: nothing is sent, nothing is built.
  expect_step_failure(read(path, na::kTargetReadLimit, 0, [](const na::ReadIdentity&) { return false; }), K::kCancelled,
                 C::kNone, 0);
  EXPECT_TRUE(api_requests().empty());
  EXPECT_EQ(clients_built_, 0);

  // Refused while waiting: within one slice of the refusal, nothing sent.
  na::last_search_stamp(clock_, mono_.now());
  int asked = 0;
  auto refuse_later = [&](const na::ReadIdentity&) { return ++asked <= 5; };
  expect_step_failure(read(path, na::kTargetReadLimit, 0, refuse_later), K::kCancelled, C::kNone, 0);
  EXPECT_EQ(slices_.size(), 4u);
  EXPECT_TRUE(api_requests().empty());

  // Refused after a 200 reply: the body is dropped unread, the request mark set.
  mono_.advance(seconds(5));
  asked = 0;
  auto refuse_after_reply = [&](const na::ReadIdentity&) { return ++asked <= 1; };
  expect_step_failure(read(path, na::kTargetReadLimit, 0, refuse_after_reply), K::kCancelled, C::kNone, 0);
  EXPECT_EQ(api_requests().size(), 1u);
  EXPECT_EQ(*clock_.last_request_at.lock_any(), mono_.now());
}

TEST_F(ReadStep, APathThatCouldLeaveTheApiHostSendsNothing) {
  for (const char* path : {"", "api/users/me", "//evil.localhost/api", "@evil.localhost/api", "/\\evil.localhost/api",
                           "/api/o/asks/#x", "/api/o asks/", "/api/\x01", "/api/\xEA\xB0\x80"})
    expect_step_failure(read(path), K::kTransport, C::kNone, 0);
  EXPECT_TRUE(api_requests().empty());
  EXPECT_EQ(clients_built_, 0);
  EXPECT_TRUE(read("/api/m/asks/1002?x=a@b"));
}

TEST_F(ReadStep, AUserAgentWithoutChromeSendsNothing) {
  const auto trace = dir_.path / "trace.txt";
  ::setenv("NIVRA_KREAM_TRACE_FILE", trace.c_str(), 1);
  auto r = read(list_path(origins_, nm::MarketCategory::kSellingBidding), na::kTargetReadLimit, 0, {},
                credential("Mozilla/5.0 Firefox/128.0"));
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  expect_step_failure(r, K::kInvalidResponse, C::kNone, 0);
  EXPECT_TRUE(api_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(trace));
}

TEST_F(ReadStep, TheSessionKeepsOneClientForTheApiOrigin) {
  const std::string path = list_path(origins_, nm::MarketCategory::kSellingBidding);
  ASSERT_TRUE(read(path));
  ASSERT_TRUE(read(path));
  EXPECT_EQ(clients_built_, 1);
  {
    auto slot = session_.api_client_slot().lock_any();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->origin, origins_.api_origin);
    (*slot)->origin = "https://elsewhere.localhost";  // a client made for another origin is replaced
  }
  ASSERT_TRUE(read(path));
  EXPECT_EQ(clients_built_, 2);
  EXPECT_EQ((*session_.api_client_slot().lock_any())->origin, origins_.api_origin);

  // A client that cannot be built: the builder's code, the slot as it was.
  na::chrome_session_close(session_);
  world_.client_new = [] { return nb::Result<nb::HttpClient>(na::chrome_fail(K::kTransport, "no client")); };
  expect_step_failure(read(path), K::kTransport, C::kNone, 0);
  EXPECT_FALSE(session_.api_client_slot().lock_any()->has_value());
}

TEST_F(ReadStep, ARotatedTokenIsRefusedAfterTheReplyThatRotatedIt) {
  const std::string path = list_path(origins_, nm::MarketCategory::kInventoryInStock);
  const auto before = credential();
  fake().scenario("api-seller", "rotate-cookie");
  ASSERT_TRUE(read(path, na::kTargetReadLimit, 0, {}, before));
  fake().scenario("api-seller", "default");
  EXPECT_NE(fake().token(), before.authorization.substr(7));
  expect_step_failure(read(path, na::kTargetReadLimit, 0, {}, before), K::kAuthRejected, C::k401, 401);
  EXPECT_TRUE(read(path));  // with the new token
}

// The fake seller API: every category pages through its rows with the cursors
// it hands out, and the list reader accepts every page.
TEST_F(ReadStep, TheFakeSellerAccountPagesThroughEveryCategory) {
  const auto signed_in = credential();
  auto walk = [&](nm::MarketCategory category, std::size_t expect_rows, std::size_t expect_pages) {
    SCOPED_TRACE(std::string(nm::market_category_name(category)));
    std::optional<std::string> cursor;
    std::size_t rows = 0, pages = 0;
    std::set<std::string> seen;
    do {
      auto body = read(list_path(origins_, category, cursor), na::kTargetReadLimit, 0, {}, signed_in);
      ASSERT_TRUE(body) << na::chrome_failure_code(body.error().code);
      auto page = nm::kream_read_list_page(category, *body);
      ASSERT_TRUE(page) << static_cast<int>(page.error()) << " " << body->substr(0, 200);
      rows += page->rows.size();
      for (const auto& row : page->rows) seen.insert(row);
      if (page->total && expect_rows > 3) {
        EXPECT_EQ(*page->total, expect_rows);
      }
      cursor = page->next_cursor;
      ASSERT_LE(++pages, expect_pages);
    } while (cursor);
    EXPECT_EQ(pages, expect_pages);
    if (expect_rows > 3) {
      EXPECT_EQ(rows, expect_rows);
      EXPECT_EQ(seen.size(), rows);  // no row twice
    }
  };
  // The fixtures as they stand: one page each (two where the fixture names a next cursor).
  for (auto category : nm::kAllMarketCategories) {
    const auto fixture = json::parse(read_file(std::filesystem::path(NIVRA_VECTORS_DIR) / "market" /
                                               (std::string(nm::market_category_name(category)) + ".json")));
    const bool more = (fixture.contains("next_cursor") && !fixture["next_cursor"].is_null() &&
                       fixture["next_cursor"] != "") ||
                      fixture.contains("nextPageToken") ||
                      (fixture.contains("pagination") && (fixture["pagination"].contains("next_cursor") ||
                                                          fixture["pagination"].contains("nextPageToken")));
    walk(category, 0, more ? 2 : 1);
  }
  fake().scenario("seller-size", "120");
  for (auto category : nm::kAllMarketCategories) walk(category, 120, 3);
  // The largest account: 200 pages; its first and last page.
  fake().scenario("seller-size", "10000");
  for (const char* cursor : {"1", "x_199", "x_200"}) {
    SCOPED_TRACE(cursor);
    auto body = read(list_path(origins_, nm::MarketCategory::kSellingPending, cursor), na::kTargetReadLimit, 0, {},
                     signed_in);
    ASSERT_TRUE(body);
    auto page = nm::kream_read_list_page(nm::MarketCategory::kSellingPending, *body);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rows.size(), 50u);
    EXPECT_EQ(page->total, 10'000u);
    EXPECT_EQ(page->next_cursor, std::string(cursor) == "x_200" ? std::nullopt
                                 : std::string(cursor) == "1"   ? std::optional<std::string>("x_2")
                                                                : std::optional<std::string>("x_200"));
  }
}

TEST_F(ReadStep, TheFakeSellerAnswersDetails) {
  auto body = read("/api/m/asks/1002");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, read_file(std::filesystem::path(NIVRA_VECTORS_DIR) / "market/selling_bidding_detail_1002.json"));
  fake().scenario("seller-size", "60");
  body = read("/api/m/asks/1000059");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::parse(*body)["data"]["id"], 1000059);
  expect_step_failure(read("/api/m/asks/1000060"), K::kInvalidResponse, C::kOther4xx, 404);
  body = read("/api/seller/inventory/items/INV-5500-4/");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::parse(*body)["inventory_id"], "INV-5500-4");
  // Another account behind the same cookies: the identity reply names it.
  fake().scenario("api-seller", "other-account");
  body = read("/api/users/me?request_key=k1");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::parse(*body)["user"]["id"], 5151);
}

TEST(ReadRateEvent, TheRetryAfterValueBecomesTheWait) {
  using RA = na::RetryAfter;
  const std::int64_t now = 1'000'000;
  struct Case {
    RA value;
    std::int64_t wait;
  };
  const Case cases[] = {
      {{RA::Kind::kSeconds, 120, 0}, 120},
      {{RA::Kind::kSeconds, UINT64_MAX, 0}, INT64_MAX},
      {{RA::Kind::kAt, 0, now + 90}, 90},
      {{RA::Kind::kAt, 0, now - 90}, 0},
      {{RA::Kind::kAbsent, 0, 0}, na::kRateRetryAfterMissing},
      {{RA::Kind::kInvalid, 0, 0}, na::kRateRetryAfterMissing},
  };
  for (const auto& c : cases) {
    const auto event = na::read_rate_event(c.value, now);
    EXPECT_EQ(event.kind, nm::RateEvent::Kind::kLimited);
    EXPECT_EQ(event.seconds, c.wait);
  }
}

}  // namespace
