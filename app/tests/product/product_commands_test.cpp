// The product search and options commands: input checks without a browser, and the
// whole road with real Chromium signed in to the fake marketplace.
#include "product/product_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/chrome_test_support.hpp"
#include "support/fake_connection.hpp"
#include "connection/connection_binding.hpp"
#include "connection/connection_chrome_login.hpp"
#include "connection/connection_commands.hpp"
#include "fake_peers_process.hpp"
#include "product/photo_image.hpp"
#include "product/photo_url_cache.hpp"
#include "platform/data_protection.hpp"

namespace nivra::app {
namespace {

using K = ProductReadFailureKind;
using nivra::fakes::shared_fake_peers;
using nlohmann::json;

TEST(ProductCommands, InputIsCheckedBeforeTheConnection) {
  auto state = connection_state_new("/nonexistent/connection", "/nonexistent/market.sqlite3", true);
  ProductReadState reads;
  const std::string hundred = " " + std::string(99, 'a') + "\u00e9 ";
  const std::pair<std::string, K> keywords[] = {
      {hundred, K::kNotConnected},  // 100 characters after trimming: accepted
      {std::string(101, 'a'), K::kInvalidInput},
      {"   ", K::kInvalidInput},
      {"a\tb", K::kInvalidInput},
      {"a\u0085b", K::kInvalidInput},
      {"\xff", K::kInvalidInput},
  };
  for (const auto& [keyword, kind] : keywords)
    EXPECT_EQ(kream_product_search_run(reads, *state, std::nullopt, keyword).error().kind, kind) << keyword;
  for (const char* id : {"0", "01", "-1", "+1", "123456789012345678901", ""})
    EXPECT_EQ(kream_product_options_run(reads, *state, std::nullopt, id).error().kind, K::kInvalidInput) << id;
  EXPECT_EQ(kream_product_options_run(reads, *state, std::nullopt, "101").error().kind, K::kNotConnected);

  const std::pair<const char*, const char*> payloads[] = {
      {R"({"workspace":"lab-main","keyword":"dunk","extra":1})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main"})", "INVALID_INPUT"},
      {R"({"workspace":"lab-main","keyword":7})", "INVALID_INPUT"},
      {R"({"workspace":"lab-other","keyword":"dunk"})", "INVALID_WORKSPACE"},
      {R"({"workspace":"lab-main","keyword":"dunk"})", "AUTH_REQUIRED"},
  };
  for (const auto& [payload, code] : payloads)
    EXPECT_EQ(kream_product_search(std::nullopt, state, payload, reads).error().code, code) << payload;
  EXPECT_EQ(kream_product_options(std::nullopt, state, R"({"workspace":"lab-main","productId":101})", reads).error().code,
            "INVALID_INPUT");
}

// A connection signed in to the fake marketplace through the connection commands.
struct SignedIn {
  testing::TempDir dir;
  std::shared_ptr<ConnectionState> state;
  SignedIn() : state(testing::fake_connection_state(dir.path)) {}
  ~SignedIn() { connection_disconnect_step(*state, state->work_lock->ticket_counter.load()); }
  json run(std::string_view name, const json& payload) {
    auto reply = connection_command(state, name, payload.dump());
    return json::parse(reply ? *reply : connection_error_json(reply.error().code));
  }
  CommandAuth sign_in() {
    run("connection_login", {{"workspace", "lab-main"}, {"username", "member01"}, {"password", "member-password"}});
    auto kream = run("connection_kream_login", {{"workspace", "lab-main"},
                                                {"username", "seller@example.com"},
                                                {"password", "correct horse 1"},
                                                {"remember", nullptr}});
    if (kream["phase"] != "identityVerified") return std::nullopt;
    auto binding = connection_admission_check(state, std::string_view("lab-main"));
    return binding ? CommandAuth(*binding) : std::nullopt;
  }
};

int web_requests(std::string_view prefix) {
  int n = 0;
  for (const auto& entry : shared_fake_peers().log())
    if (entry["host"] == "kream.localhost" && entry["target"].get<std::string>().starts_with(prefix)) ++n;
  return n;
}

TEST(ProductCommands, SearchThenCachedSearchThenOptionsWithTheInventoryPage) {
  SKIP_WITHOUT_CHROMIUM();
  SignedIn s;
  const CommandAuth auth = s.sign_in();
  ASSERT_TRUE(auth);
  ProductReadState reads;
  const std::string image_origin = shared_fake_peers().origin("image");
  const std::string web_origin = shared_fake_peers().origin("web");
  // The search records the image URLs it saw in the photo URL cache.
  connection_state_set_data_dir(*s.state, s.dir.path);
  photo_origins_set(origin_table_from_settings_file(shared_fake_peers().settings_file()).value());
  shared_fake_peers().clear_log();

  // The keyword's colour words are not in the catalogue's name, so the second search
  // text finds the product.
  const std::string keyword = "나이키 덩크 로우 레트로 블랙 화이트";
  const json request{{"workspace", "lab-main"}, {"keyword", " " + keyword + " "}};
  auto first = kream_product_search(auth, s.state, request.dump(), reads);
  ASSERT_TRUE(first) << first.error().code;
  const json found = json::parse(*first);
  EXPECT_EQ(found["keyword"], keyword);
  EXPECT_EQ(found["cached"], false);
  ASSERT_EQ(found["candidates"].size(), 1u) << found.dump();
  EXPECT_EQ(found["candidates"][0],
            json({{"productId", "101"},
                  {"name", "나이키 덩크 로우 레트로 화이트 블랙"},
                  {"nameKo", "나이키 덩크 로우 레트로 화이트 블랙"},
                  {"nameEn", "Nike Dunk Low Retro White Black"},
                  {"brand", "Nike"},
                  {"modelNo", "DD1391-100"},
                  {"image", image_origin + "/images/products/101.png"},
                  {"url", web_origin + "/products/101"}}));
  EXPECT_EQ(web_requests("/search"), 2);
  EXPECT_EQ(product_photo_url_get(s.dir.path / kPhotoUrlStoreFile, "101"), image_origin + "/images/products/101.png");

  auto again = kream_product_search(auth, s.state, request.dump(), reads);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(*again)["cached"], true);
  EXPECT_EQ(json::parse(*again)["candidates"], found["candidates"]);
  EXPECT_EQ(web_requests("/search"), 2);

  // While other work holds the shared lock, a fresh read is refused.
  {
    auto other = connection_work_lock_acquire(s.state->work_lock, std::chrono::nanoseconds(0));
    ASSERT_TRUE(other.acquired());
    auto busy = kream_product_search(auth, s.state, json{{"workspace", "lab-main"}, {"keyword", "삼바"}}.dump(), reads);
    EXPECT_EQ(busy.error().code, "WORK_BUSY");
  }

  auto options = kream_product_options(auth, s.state, R"({"workspace":"lab-main","productId":"101"})", reads);
  ASSERT_TRUE(options) << options.error().code;
  const json sizes = json::parse(*options);
  EXPECT_EQ(sizes["productId"], "101");
  EXPECT_EQ(sizes["complete"], false);
  EXPECT_EQ(sizes["cached"], false);
  EXPECT_EQ(sizes["inventory"], "read") << sizes.dump();
  ASSERT_EQ(sizes["sizes"].size(), 3u);
  const std::pair<const char*, int> want[] = {{"250", 5250}, {"260", 5260}, {"270", 5270}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sizes["sizes"][i]["size"], want[i].first);
    EXPECT_EQ(sizes["sizes"][i]["optionId"], want[i].second);
    EXPECT_EQ(sizes["sizes"][i]["displayOrder"], i);
  }
  EXPECT_EQ(web_requests("/inventory/101"), 1);

  auto cached = kream_product_options(auth, s.state, R"({"workspace":"lab-main","productId":"101"})", reads);
  ASSERT_TRUE(cached);
  EXPECT_EQ(json::parse(*cached)["cached"], true);
  EXPECT_EQ(json::parse(*cached)["inventory"], "read");
  EXPECT_EQ(web_requests("/products/101"), 1);

  // The page fetch itself on the same tab, each with a fresh pacing state: an
  // inventory redirect is not followed, and a 429 blocks later fetches.
  auto holder = s.state->browser.lock_any();
  const ChromeSession& session = *holder->driver;
  const OriginTable& origins = s.state->launch_options.origins;
  shared_fake_peers().scenario("web-catalogue", "login-redirect");
  shared_fake_peers().clear_log();
  ProductReadState fresh;
  SharedRequestClock clock;
  fresh.request_clock = &clock;
  EXPECT_EQ(kream_page_fetch_script(fresh, session, origins, "/inventory/101", {}), product_fail(K::kLoginRequired));
  EXPECT_EQ(web_requests("/login"), 0);

  shared_fake_peers().scenario("web-catalogue", "429");
  ProductReadState limited;
  limited.request_clock = &clock;
  EXPECT_EQ(kream_page_fetch_script(limited, session, origins, "/products/101", {}),
            product_fail(K::kRateLimited, std::chrono::seconds(5)));
  EXPECT_GT(*limited.values.lock_any()->blocked_until, limited.clock->now() + std::chrono::seconds(4));
  shared_fake_peers().scenario("web-catalogue", "default");
}

}  // namespace
}  // namespace nivra::app
