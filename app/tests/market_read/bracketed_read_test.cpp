// The bracketed reads: the frame's helpers and close decision as tables; the
// identity- and cookie-bracketed list reads in a real headless Chromium against
// the fake marketplace.
#include "market_read/bracketed_read.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "fake_kream_sessions.hpp"
#include "market_read/read_reply_log.hpp"
#include "market_read/request_clock.hpp"
#include "support/read_step_support.hpp"
#include "support/signed_in_browser.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using K = ChromeFailureKind;
using C = ReadClass;
using S = ReadStage;
using RA = RetryAfter;
using market::MarketCategory;
using testing::hex;
using testing::kKey;
using Browser = testing::SignedInBrowser;

fakes::FakePeers& fake() { return fakes::shared_fake_peers(); }

const ReadIdentity kRead{kKey, 3, hex('1'), hex('2'), hex('3'), 0};

// ---- units ----

TEST(ReadNumberText, ReadsDeltaSecondsAndHttpDates) {
  const struct {
    json value;
    RA want;
  } kCases[] = {
      {"120", {RA::Kind::kSeconds, 120, 0}},
      {"0", {RA::Kind::kSeconds, 0, 0}},
      {"Sun, 06 Nov 1994 08:49:37 GMT", {RA::Kind::kAt, 0, 784'111'777}},
      {"Thu, 01 Jan 1970 00:00:00 GMT", {RA::Kind::kAt, 0, 0}},
      {"1234567890123456789012345", {RA::Kind::kInvalid, 0, 0}},
      {"18446744073709551616", {RA::Kind::kInvalid, 0, 0}},
      {"-5", {}},
      {"", {}},
      {" 120", {}},
      {"Sun, 06 Nov 1994 08:49:37 UTC", {}},   // 29 bytes, not GMT
      {"Sunday, 06-Nov-94 08:49:37 GMT", {}},  // 30 bytes
      {"Xyz, 06 Nov 1994 08:49:37 GMT", {}},
      {120, {}},
      {nullptr, {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_number_text(c.value), c.want) << c.value.dump();
}

ReadFailure failure(K code, S stage, C read_class, std::string request, bool login = false) {
  ReadFailure f = read_failure_blank(kRead, code);
  f.stage = stage;
  f.read_class = read_class;
  f.request = std::move(request);
  f.login_redirect = login;
  return f;
}

TEST(ReadFrameClose, UntrustworthyCodesCloseUnlessACollectionOrATolerantCallerTakesTheShape) {
  const ReadFailure shape404 = failure(K::kInvalidResponse, S::kTarget, C::kOther4xx, "list");
  const ReadFailure same_site = failure(K::kInvalidResponse, S::kTarget, C::k3xxRedirect, "list");
  const ReadFailure login = failure(K::kInvalidResponse, S::kTarget, C::k3xxRedirect, "list", true);
  const ReadFailure revoked = failure(K::kSessionRevoked, S::kNone, C::kNone, "list");
  const struct {
    const char* what;
    ReadFailure f;
    bool collecting;
    unsigned tolerance;
    bool closes;
  } kCases[] = {
      {"404 list, tolerated", shape404, false, 1, false},
      {"404 list, not tolerated", shape404, false, 0, true},
      {"404 list, collecting", shape404, true, 0, false},
      {"404 me read, tolerated", failure(K::kInvalidResponse, S::kTarget, C::kOther4xx, "me"), false, 1, true},
      {"same-site redirect, tolerated", same_site, false, 2, false},
      {"same-site redirect, collecting", same_site, true, 0, true},
      {"sign-in redirect, tolerated", login, false, 1, true},
      {"revoked, tolerated and collecting", revoked, true, 1, true},
      {"cancelled", failure(K::kCancelled, S::kNone, C::kNone, "list"), false, 0, true},
      {"identity changed", failure(K::kIdentityChanged, S::kIdentityAfter, C::kNone, "list"), false, 0, true},
      {"rate limited", failure(K::kRateLimited, S::kTarget, C::k429, "list"), false, 0, false},
      {"transport", failure(K::kTransport, S::kCookieRotationLimit, C::kNone, "list"), false, 0, false},
      {"body too large", failure(K::kBodyTooLarge, S::kTarget, C::kBodyError, "list"), false, 0, false},
      {"server unavailable", failure(K::kServerUnavailable, S::kTarget, C::k5xx, "list"), false, 0, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_failure_closes_browser(c.f, c.collecting, c.tolerance), c.closes) << c.what;

  EXPECT_EQ(reply_shape_tolerance(), 0u);
  {
    ReplyShapeTolerance outer;
    ReplyShapeTolerance inner;
    EXPECT_EQ(reply_shape_tolerance(), 2u);
  }
  EXPECT_EQ(reply_shape_tolerance(), 0u);
}

TEST(ReadTargetUrlCheck, TheListPathOnTheApiHostOnly) {
  OriginTable origins = production_origins();
  auto first = read_target_url_check(origins, MarketCategory{0}, std::nullopt, kRead);
  ASSERT_TRUE(first);
  EXPECT_EQ(origins.api_origin + *first,
            market::kream_read_list_request(origins.api_origin, MarketCategory{0}, std::nullopt).url);
  EXPECT_TRUE(first->starts_with("/"));
  auto next = read_target_url_check(origins, MarketCategory{8}, "abc", kRead);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ends_with("cursor=abc"));

  for (const char* api : {"http://api.kream.co.kr", "https://", ""}) {
    origins.api_origin = api;
    auto r = read_target_url_check(origins, MarketCategory{0}, std::nullopt, kRead);
    ASSERT_FALSE(r) << api;
    EXPECT_EQ(r.error(), read_failure_blank(kRead, K::kInvalidResponse)) << api;
  }
}

TEST(ReadTargetValue, AnObjectReplyIsKeptWithItsAskId) {
  EXPECT_EQ(read_target_value("77", R"({"id":77})", kRead), (AskDetailReply{R"({"id":77})", "77"}));
  for (const char* body : {"[1]", "7", "", "{", "<html>"}) {
    auto r = read_target_value("77", body, kRead);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().code, K::kInvalidResponse) << body;
    EXPECT_EQ(r.error().account, hex('1')) << body;
  }
}

TEST(ReadReplyLogUnparsable, LogsUnderTheRightPathAndFailsAsUnparsable) {
  testing::TempDir dir;
  base::FakeWallClock wall;
  wall.set_ms(1'767'225'600'000);
  ReadReplyLog log(wall);
  log.set_location(dir.path / "market.sqlite3");
  const auto file_text = [&] {
    std::ifstream in(*log.file());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };

  const ReadFailure status = read_reply_log_unparsable_status("<html>", kRead, &log);
  EXPECT_EQ(status.code, K::kInvalidResponse);
  EXPECT_EQ(status.read_class, C::kUnparsable);
  EXPECT_EQ(status.stage, S::kNone);
  EXPECT_EQ(read_reply_log_unparsable("{}", kRead, K::kIdentityChanged, &log).code, K::kIdentityChanged);
  EXPECT_NE(file_text().find("read_failure_me"), std::string::npos);

  const std::string list = *read_target_url_check(production_origins(), MarketCategory{0}, std::nullopt, kRead);
  const ReadFailure cookie = read_reply_log_unparsable_cookie(list, "nope", kRead, &log);
  EXPECT_EQ(cookie.code, K::kInvalidResponse);
  EXPECT_EQ(cookie.stage, S::kDecode);
  EXPECT_EQ(cookie.read_class, C::kUnparsable);
  EXPECT_NE(file_text().find("read_failure_list"), std::string::npos);

  // Another decoder code: nothing logged for that path.
  const ReadFailure other = read_reply_log_unparsable_c("/api/m/asks/5", "nope", kRead, K::kIdentityChanged, &log);
  EXPECT_EQ(other.code, K::kIdentityChanged);
  EXPECT_EQ(other.stage, S::kDecode);
  EXPECT_EQ(file_text().find("read_failure_detail"), std::string::npos);
}

// ---- with the browser ----

// The browser of the fixture with a bracketed read over it, its own reply log,
// request clock and clocks, and the identity bound to the seller's credential.
struct Bracket {
  Browser b;
  base::FakeWallClock wall;
  base::FakeMonotonicClock mono;
  RequestClock clock;
  std::atomic<bool> collecting{false};
  ReadReplyLog log{wall};
  BracketedRead read{*b.session, b.origins, read_gate_recorded(b.source())};
  ReadIdentity identity;

  Bracket() {
    wall.set_ms(1'767'225'600'000);
    log.set_location(b.dir.path / "market.sqlite3");
    read.world.clock = &clock;
    read.world.monotonic = &mono;
    read.world.wall = &wall;
    read.world.sleep = [this](std::chrono::nanoseconds d) { mono.advance(d); };
    read.world.collection = &collecting;
    read.world.reply_log = &log;
    read.cache = &b.cache;
    identity = b.context(b.credential_now());
    b.bind(identity);
    fake().scenario("api-seller", "default");
    fake().scenario("seller-size", "default");
    fake().scenario("api-account", "default");
    fake().scenario("api-quote", "default");
  }
  ~Bracket() {
    fake().scenario("api-seller", "default");
    fake().reset_token();
  }
  static std::vector<json> api_gets(std::string_view prefix) {
    std::vector<json> out;
    for (const auto& r : fake().log())
      if (r["host"] == "api.kream.localhost" && r["method"] == "GET" && r["rawTarget"].get<std::string>().starts_with(prefix))
        out.push_back(r);
    return out;
  }
};

const std::string kListPrefix = "/api/";

TEST(IdentityBracketedRead, SendsTheHeaderSetWithoutCookieAndReusesAProofOf89WholeSeconds) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  const std::string path = *read_target_url_check(t.b.origins, MarketCategory{8}, std::nullopt, t.identity);
  fake().clear_log();

  // Natively: two proofs around one target with exactly the marketplace header set.
  auto page = kream_read_bid_exec(t.read, t.identity, std::nullopt);
  ASSERT_TRUE(page) << chrome_failure_code(page.error().code) << " " << read_stage_text(page.error().stage);
  EXPECT_EQ(Browser::proofs(), 2);
  auto targets = Bracket::api_gets(path);
  ASSERT_EQ(targets.size(), 1u);
  const BrowserCredential credential = *browser_capture(*t.b.session, t.b.origins, {});
  auto expected = kream_request_headers(t.b.origins, credential, t.wall);
  ASSERT_TRUE(expected);
  const auto want = testing::header_set_of(*expected);
  const auto got = testing::header_set_sent(targets[0]);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(targets[0]["headers"].contains("cookie"));
  // Bound again with the after-check's identity; the shape is logged.
  auto bound = chrome_session_identity(*t.b.session);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->credential_hash, t.identity.credential_digest);
  EXPECT_TRUE(std::filesystem::exists(*t.log.file()));

  // Inside the tab: the after-check and the next read within 89 whole seconds
  // reuse the first proof; at 90 s a new one goes out.
  ReadScopeFlag in_page(read_scope().page_fetch, true);
  fake().clear_log();
  ASSERT_TRUE(kream_read_bid_exec(t.read, t.identity, std::nullopt));
  EXPECT_EQ(Browser::proofs(), 1);
  t.b.mono.advance(89s + 900ms);
  ASSERT_TRUE(kream_read_bid_main(t.read, t.identity, std::nullopt));
  EXPECT_EQ(Browser::proofs(), 1);
  t.b.mono.advance(100ms);
  ASSERT_TRUE(kream_read_stock_cancel_b(t.read, t.identity, std::nullopt));
  EXPECT_EQ(Browser::proofs(), 2);
  for (const auto& r : Bracket::api_gets(kListPrefix)) EXPECT_FALSE(r["headers"].contains("cookie")) << r["target"];
}

TEST(IdentityBracketedRead, AnotherAccountsCookiesFailTheReadEmptyTheSlotAndCloseTheBrowser) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  t.b.sign_in(fakes::kOtherKreamToken);
  fake().clear_log();
  auto r = kream_read_product_image(t.read, t.identity, MarketCategory{0}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, K::kIdentityChanged);
  EXPECT_EQ(r.error().stage, S::kIdentityBefore);
  EXPECT_EQ(r.error().request, "list");
  EXPECT_EQ(r.error().account, t.identity.account_digest);
  EXPECT_TRUE(Bracket::api_gets(kListPrefix).empty());
  EXPECT_FALSE(chrome_session_identity(*t.b.session));
  EXPECT_TRUE(t.b.session->closed());
}

TEST(IdentityBracketedRead, AnEmptySlotIsRevokedBeforeAnythingIsSentWhateverTheTolerance) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  t.b.session->forget_identity();
  t.collecting = true;
  ReplyShapeTolerance tolerant;
  fake().clear_log();
  auto r = kream_read_bid_flow_c(t.read, t.identity, MarketCategory{2}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, K::kSessionRevoked);
  EXPECT_EQ(r.error().stage, S::kNone);
  EXPECT_EQ(r.error().request, "list");
  EXPECT_TRUE(fake().log().empty());
  EXPECT_TRUE(t.b.session->closed());
}

TEST(IdentityBracketedRead, A404ListReplyKeepsTheBrowserForATolerantCallerAndA429NeverClosesIt) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  fake().scenario("api-seller", "404");
  {
    ReplyShapeTolerance tolerant;
    auto r = kream_read_bid_main(t.read, t.identity, std::nullopt);
    ASSERT_FALSE(r);
    ReadFailure want = failure(K::kInvalidResponse, S::kTarget, C::kOther4xx, "list");
    want.account = t.identity.account_digest;
    want.status = 404;
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_FALSE(t.b.session->closed());
  EXPECT_FALSE(chrome_session_identity(*t.b.session));

  t.b.bind(t.identity);
  fake().scenario("api-seller", "429-seconds");
  auto limited = kream_read_bid_main(t.read, t.identity, std::nullopt);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, K::kRateLimited);
  EXPECT_EQ(limited.error().stage, S::kTarget);
  EXPECT_EQ(limited.error().retry_after, (RA{RA::Kind::kSeconds, 120, 0}));
  EXPECT_FALSE(t.b.session->closed());
  EXPECT_FALSE(chrome_session_identity(*t.b.session));

  t.b.bind(t.identity);
  fake().scenario("api-seller", "404");
  auto closing = kream_read_bid_main(t.read, t.identity, std::nullopt);
  ASSERT_FALSE(closing);
  EXPECT_TRUE(t.b.session->closed());
}

TEST(CookieBracketedRead, UnchangedCookiesNeedNoAccountReply) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  CookieRotationCounts counts;
  fake().clear_log();
  const ReadIdentity before = t.identity;
  auto page = kream_read_engine_list(t.read, t.identity, counts, MarketCategory{0}, std::nullopt, CredentialMode::kCollection);
  ASSERT_TRUE(page) << chrome_failure_code(page.error().code) << " " << read_stage_text(page.error().stage);
  EXPECT_EQ(Browser::proofs(), 0);
  EXPECT_EQ(Bracket::api_gets(kListPrefix).size(), 1u);
  EXPECT_EQ(counts, CookieRotationCounts{});
  EXPECT_EQ(t.identity, before);
  auto bound = chrome_session_identity(*t.b.session);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->checked_at_ms, 1);  // the identity it held, put back
}

TEST(BracketedRead, AskDetailReadsHandTheObjectReplyOnAndRefuseAnotherShape) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  CookieRotationCounts counts;
  auto identity_read = kream_read_product_image_b(t.read, t.identity, "1002");
  ASSERT_TRUE(identity_read) << chrome_failure_code(identity_read.error().code);
  EXPECT_EQ(identity_read->ask_id, "1002");
  EXPECT_TRUE(json::parse(identity_read->body).is_object());
  auto cookie_read = kream_read_engine_detail(t.read, t.identity, counts, "1002", CredentialMode::kCollection);
  ASSERT_TRUE(cookie_read) << chrome_failure_code(cookie_read.error().code);
  EXPECT_EQ(cookie_read->body, identity_read->body);

  fake().scenario("api-seller", "404");
  auto missing = kream_read_bid_register_cookie_b(t.read, t.identity, counts, "1002", CredentialMode::kRenewable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().request, "detail");
  EXPECT_EQ(missing.error().stage, S::kTarget);
  EXPECT_EQ(missing.error().read_class, C::kOther4xx);
}

TEST(CookieBracketedRead, ARotationMidReadRotatesOnceAndResendsOnce) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  CookieRotationCounts counts;
  const std::string first_token = fake().token();
  // The marketplace rotates the token on the first list reply; the browser picks
  // the new cookie up when it next loads a marketplace page (done here from the
  // gate, the first time it is asked after the rotation).
  bool reloaded = false;
  const ReadGate inner = t.read.gate;
  t.read.gate = [&](const ReadIdentity& id) {
    if (!reloaded && fake().token() != first_token) {
      reloaded = true;
      fake().scenario("api-seller", "default");
      json body{{"url", t.b.origins.web_origin + "/"}};
      if (!webdriver_session_command(*t.b.session, "POST", "/url", &body, {})) return false;
    }
    return inner(id);
  };
  fake().scenario("api-seller", "rotate-cookie");
  fake().clear_log();
  const std::string old_digest = t.identity.credential_digest;
  auto page = kream_read_collection_page(t.read, t.identity, counts, MarketCategory{0}, std::nullopt,
                                         CredentialMode::kCollection);
  ASSERT_TRUE(page) << chrome_failure_code(page.error().code) << " " << read_stage_text(page.error().stage);
  EXPECT_TRUE(reloaded);
  EXPECT_EQ(counts, (CookieRotationCounts{1, 0, 0, 0, 1}));
  EXPECT_EQ(Bracket::api_gets(kListPrefix).size() - Browser::proofs(), 2u);  // the target, sent twice
  EXPECT_EQ(Browser::proofs(), 1);
  EXPECT_NE(t.identity.credential_digest, old_digest);
  auto bound = chrome_session_identity(*t.b.session);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->credential_hash, t.identity.credential_digest);
}

TEST(CookieBracketedRead, StrictModeCannotAdoptChangedCookiesAndSpentCountersAreLimited) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  t.b.sign_in(fakes::kRotatedKreamToken);
  CookieRotationCounts spent{0, 0, 3, 0, 3};
  fake().clear_log();
  auto limited = kream_read_bid_register_cookie_a(t.read, t.identity, spent, MarketCategory{0}, std::nullopt,
                                                  CredentialMode::kRenewable);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, K::kTransport);
  EXPECT_EQ(limited.error().stage, S::kCookieRotationLimit);
  EXPECT_EQ(spent, (CookieRotationCounts{0, 0, 3, 1, 3}));
  EXPECT_TRUE(fake().log().empty());
  EXPECT_FALSE(t.b.session->closed());
  EXPECT_FALSE(chrome_session_identity(*t.b.session));

  t.b.bind(t.identity);
  CookieRotationCounts counts;
  auto strict = kream_read_bid_register_cookie_a(t.read, t.identity, counts, MarketCategory{0}, std::nullopt,
                                                 CredentialMode::kFixed);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code, K::kIdentityChanged);
  EXPECT_EQ(strict.error().stage, S::kCookieReverify);
  EXPECT_EQ(counts, (CookieRotationCounts{0, 1, 0, 0, 1}));
  EXPECT_EQ(Browser::proofs(), 0);
  EXPECT_TRUE(t.b.session->closed());
}

// ---- the account, inventory item and quote reads ----

market::CompetitorQuoteRequest quote_request() { return *market::competitor_quote_request_new(502, "265", 131000, false); }

std::string file_or_empty(const std::optional<std::filesystem::path>& file) {
  return file && std::filesystem::exists(*file) ? testing::file_text(*file) : std::string();
}

TEST(IdentityBracketedRead, AccountReadsAnswerTheDefaultShippingAddressAndMemo) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  fake().scenario("api-account", "default");
  fake().clear_log();
  auto address = kream_read_shipping_address(t.read, t.identity);
  ASSERT_TRUE(address) << chrome_failure_code(address.error().code) << " " << read_stage_text(address.error().stage);
  EXPECT_EQ(*address, 3101u);
  const auto targets = Bracket::api_gets("/api/users/me");
  ASSERT_EQ(targets.size(), 3u);  // proof, target, proof
  EXPECT_EQ(targets[1]["rawTarget"], "/api/users/me");
  EXPECT_FALSE(targets[1]["headers"].contains("cookie"));

  const std::uint64_t user = t.b.account["userId"].get<std::uint64_t>();
  auto defaults = kream_read_default_shipping(t.read, t.identity, user);
  ASSERT_TRUE(defaults) << chrome_failure_code(defaults.error().code);
  EXPECT_EQ(*defaults, (AccountDefaults{3101, StockMemo{77, 1, "문 앞에 놓아 주세요", true}}));
  // Shapes only: no value of the account reply reaches the log.
  const std::string logged = file_or_empty(t.log.file());
  EXPECT_NE(logged.find("users_me"), std::string::npos);
  for (const char* value : {"3101", "seller@example.test", "김판매", "010-0000-4242", "문 앞에"})
    EXPECT_EQ(logged.find(value), std::string::npos) << value;

  // Without the signed-in user the reply cannot be trusted: identity changed at
  // the decode, nothing logged, the browser closed.
  auto unknown = kream_read_default_shipping(t.read, t.identity, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, K::kIdentityChanged);
  EXPECT_EQ(unknown.error().stage, S::kDecode);
  EXPECT_EQ(unknown.error().read_class, C::kUnparsable);
  EXPECT_EQ(unknown.error().request, "me");
  EXPECT_EQ(file_or_empty(t.log.file()).find("read_failure_me"), std::string::npos);
  EXPECT_TRUE(t.b.session->closed());
}

TEST(IdentityBracketedRead, AnAccountReplyWithoutAnAddressIsLoggedUnderTheAccountPath) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  fake().scenario("api-account", "no-address");
  const std::uint64_t user = t.b.account["userId"].get<std::uint64_t>();
  auto defaults = kream_read_default_shipping(t.read, t.identity, user);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->shipping_address_id, std::nullopt);
  EXPECT_TRUE(defaults->memo);

  auto address = kream_read_shipping_address(t.read, t.identity);
  fake().scenario("api-account", "default");
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().code, K::kInvalidResponse);
  EXPECT_EQ(address.error().stage, S::kDecode);
  EXPECT_EQ(address.error().read_class, C::kUnparsable);
  EXPECT_EQ(address.error().request, "me");
  EXPECT_NE(file_or_empty(t.log.file()).find("read_failure_me"), std::string::npos);
}

TEST(IdentityBracketedRead, InventoryItemAndQuoteReadsDecodeTheirReplies) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  auto item = kream_read_stock_cancel_a(t.read, t.identity, 9001);
  ASSERT_TRUE(item) << chrome_failure_code(item.error().code) << " " << read_stage_text(item.error().stage);
  EXPECT_EQ(item->id, 9001u);
  EXPECT_EQ(item->status, "shipment_required");
  EXPECT_EQ(item->shape.find("9001"), std::string::npos);
  EXPECT_NE(item->shape.find("\"status\":\"string\""), std::string::npos);

  const auto request = quote_request();
  const std::string path = "/api/fetch/products/502/265/transaction-history-summary";
  fake().clear_log();
  auto highest = kream_read_bid_register_a(t.read, t.identity, request);
  ASSERT_TRUE(highest) << chrome_failure_code(highest.error().code);
  EXPECT_EQ(*highest, (HighestBuyBid{HighestBuyBid::Kind::kPrice, 121000}));
  ASSERT_EQ(Bracket::api_gets(path).size(), 1u);

  // The own ask at 131,000 is left out; the immediate-delivery ask is another lane.
  auto both = kream_read_bid_register_b(t.read, t.identity, request);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->quote.lowest_price, 129000u);
  EXPECT_EQ(both->quote.quantity, 2u);
  EXPECT_EQ(both->highest_bid, (HighestBuyBid{HighestBuyBid::Kind::kPrice, 121000}));
  auto quote = kream_read_bid_flow_b(t.read, t.identity, request);
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->lowest_price, 129000u);

  // Bids that do not read are an outcome; a quote that does not read fails.
  const struct {
    const char* scenario;
    HighestBuyBid want;
  } kBids[] = {{"no-bids", {HighestBuyBid::Kind::kNoBids, 0}}, {"bid-fraction", {}}};
  for (const auto& c : kBids) {
    fake().scenario("api-quote", c.scenario);
    auto r = kream_read_bid_register_a(t.read, t.identity, request);
    ASSERT_TRUE(r) << c.scenario;
    EXPECT_EQ(*r, c.want) << c.scenario;
  }
  fake().scenario("api-quote", "asks-broken");
  {
    ReplyShapeTolerance tolerant;
    auto broken = kream_read_bid_register_b(t.read, t.identity, request);
    fake().scenario("api-quote", "default");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, K::kInvalidResponse);
    EXPECT_EQ(broken.error().stage, S::kDecode);
    EXPECT_EQ(broken.error().request, "quote");
  }
  EXPECT_FALSE(t.b.session->closed());
  EXPECT_NE(file_or_empty(t.log.file()).find("read_failure_quote"), std::string::npos);
}

TEST(CookieBracketedRead, TheQuoteReadOfThePriceFlowsReadsTheLowestAskAndTheLatestTrade) {
  SKIP_WITHOUT_CHROMIUM();
  Bracket t;
  CookieRotationCounts counts;
  fake().clear_log();
  auto quote = kream_read_bid_flow_cookie(t.read, t.identity, counts, quote_request(), 1, CredentialMode::kFixed);
  ASSERT_TRUE(quote) << chrome_failure_code(quote.error().code) << " " << read_stage_text(quote.error().stage);
  EXPECT_EQ(quote->lowest_ask, 125000u);
  EXPECT_EQ(quote->recent_trade_price, 127000u);
  EXPECT_EQ(Browser::proofs(), 0);
  EXPECT_EQ(counts, CookieRotationCounts{});

  fake().scenario("api-quote", "asks-broken");
  auto broken = kream_read_bid_flow_cookie(t.read, t.identity, counts, quote_request(), 1, CredentialMode::kFixed);
  fake().scenario("api-quote", "default");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, K::kInvalidResponse);
  EXPECT_EQ(broken.error().stage, S::kDecode);
  EXPECT_EQ(broken.error().read_class, C::kUnparsable);
  EXPECT_EQ(broken.error().request, "quote");
  EXPECT_NE(file_or_empty(t.log.file()).find("read_failure_quote"), std::string::npos);
}

// Cookies that change under a read: outside the own-ask read scope the read
// fails as another identity and closes the browser; inside it the change is a
// transport failure at "credential_renewed" that leaves the browser open.
TEST(BracketedRead, ChangedCookiesUnderTheOwnAskReadScope) {
  SKIP_WITHOUT_CHROMIUM();
  const struct {
    bool cookie_family;
    bool bid_read;
    K code;
    S stage;
    bool closed;
    CookieRotationCounts counts;
  } kCases[] = {
      {false, false, K::kIdentityChanged, S::kIdentityAfter, true, {}},
      {false, true, K::kTransport, S::kCredentialRenewed, false, {}},
      {true, false, K::kIdentityChanged, S::kCookieReverify, true, {0, 1, 0, 0, 1}},
      {true, true, K::kTransport, S::kCredentialRenewed, false, {0, 0, 1, 0, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.cookie_family ? "cookie" : "identity") << (c.bid_read ? ", own-ask scope" : ""));
    Bracket t;
    ReadScopeFlag scope(read_scope().bid_read, c.bid_read);
    CookieRotationCounts counts;
    const std::string path = "/api/fetch/products/502/265/transaction-history-summary";
    ReadResult<bool> r;
    if (c.cookie_family) {
      // Changed before the read: the rotation in the strict mode cannot adopt them.
      t.b.sign_in(fakes::kRotatedKreamToken);
      auto q = kream_read_bid_flow_cookie(t.read, t.identity, counts, quote_request(), 1, CredentialMode::kFixed);
      r = q ? ReadResult<bool>(true) : std::unexpected(q.error());
    } else {
      // Changed once the target has been answered, before the check after it.
      bool changed = false;
      const ReadGate inner = t.read.gate;
      t.read.gate = [&](const ReadIdentity& id) {
        if (!changed && !Bracket::api_gets(path).empty()) {
          changed = true;
          t.b.sign_in(fakes::kRotatedKreamToken);
        }
        return inner(id);
      };
      fake().clear_log();
      auto q = kream_read_bid_flow_b(t.read, t.identity, quote_request());
      EXPECT_TRUE(changed);
      r = q ? ReadResult<bool>(true) : std::unexpected(q.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << chrome_failure_code(r.error().code);
    EXPECT_EQ(r.error().stage, c.stage) << read_stage_text(r.error().stage);
    EXPECT_EQ(r.error().request, "quote");
    EXPECT_EQ(t.b.session->closed(), c.closed);
    EXPECT_FALSE(chrome_session_identity(*t.b.session));
    EXPECT_EQ(counts, c.counts);
  }
}

}  // namespace
}  // namespace nivra::app
