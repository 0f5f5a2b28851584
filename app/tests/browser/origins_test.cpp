#include "browser/origins.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_peers_process.hpp"
#include "nivra-base/http_client.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
using namespace std::chrono_literals;

namespace {

nivra::fakes::FakePeers& fake() { return nivra::fakes::shared_fake_peers(); }

na::OriginTable test_table() {
  auto t = na::select_origin_table(fake().settings_file().c_str(), true);
  EXPECT_TRUE(t) << t.error().message;
  return *t;
}

TEST(OriginTable, ProductionHostsKeepTheirFixedShapes) {
  const auto& p = na::production_origins();
  EXPECT_FALSE(p.is_test());
  EXPECT_EQ(p.web_origin, "https://" + p.web_host);
  EXPECT_EQ(p.web_domain, p.web_host);
  EXPECT_EQ(p.api_origin.size(), 23u);
  EXPECT_TRUE(p.api_origin.ends_with("." + p.web_domain));
  EXPECT_EQ((p.image_origin + "/").size(), 32u);
  EXPECT_EQ(p.image_origin, "https://kream-phinf.pstatic.net");
  EXPECT_EQ(p.discord_hosts.size(), 4u);
  for (const auto* origin : {&p.web_origin, &p.api_origin, &p.image_origin, &p.naver_origin, &p.vendor_base_url,
                             &p.cft_index_url, &p.cft_download_origin})
    EXPECT_TRUE(origin->starts_with("https://")) << *origin;
}

TEST(OriginTable, TestSettingSwapsTheWholeTableOnlyInTestBuilds) {
  EXPECT_TRUE(na::test_origins_accepted()) << "test programs are built with the test setting accepted";
  auto unset = na::select_origin_table(nullptr, true);
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->web_origin, na::production_origins().web_origin);
  EXPECT_EQ(na::select_origin_table("", false)->api_origin, na::production_origins().api_origin);

  auto refused = na::select_origin_table(fake().settings_file().c_str(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, na::kOriginsSettingRefused);

  auto t = test_table();
  EXPECT_TRUE(t.is_test());
  EXPECT_EQ(t.web_origin, fake().origin("web"));
  EXPECT_EQ(t.web_domain, "kream.localhost");
  EXPECT_EQ(t.web_origin, "https://" + t.web_host);
  EXPECT_EQ(t.discord_hosts.size(), 4u);
  EXPECT_FALSE(t.spki_pin.empty());
  for (const std::string* o : {&t.web_origin, &t.api_origin, &t.image_origin, &t.naver_origin, &t.vendor_base_url,
                               &t.cft_index_url, &t.cft_download_origin}) {
    std::string host = o->substr(8, o->find(':', 8) - 8);
    EXPECT_TRUE(host.ends_with(".localhost")) << *o;
  }
}

TEST(OriginTable, SettingsThatCouldLeaveTheMachineAreRefused) {
  const nlohmann::json good = nlohmann::json::parse(std::ifstream(fake().settings_file()));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> spoil;
  };
  const std::vector<Case> cases = {
      {"production API host", [](auto& s) { s["origins"]["api"] = "https://api.kream.co.kr"; }},
      {"plain http", [](auto& s) { s["origins"]["web"] = "http://kream.localhost:1"; }},
      {"suffix without dot", [](auto& s) { s["origins"]["naver"] = "https://naverlocalhost:1"; }},
      {"bare localhost", [](auto& s) { s["origins"]["vendor"] = "https://.localhost:1"; }},
      {"API outside web domain", [](auto& s) { s["origins"]["api"] = "https://api.other.localhost:1"; }},
      {"origin with path", [](auto& s) { s["origins"]["image"] = "https://img.localhost:1/x"; }},
      {"missing discord host", [](auto& s) { s["origins"]["discord"].erase(0); }},
      {"CA file missing", [](auto& s) { s["caFile"] = "/nonexistent/ca.pem"; }},
      {"no pin", [](auto& s) { s.erase("spkiPin"); }},
  };
  auto path = std::filesystem::temp_directory_path() / ("origins-test-" + std::to_string(getpid()) + ".json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json spoiled = good;
    c.spoil(spoiled);
    std::ofstream(path) << spoiled.dump();
    auto t = na::select_origin_table(path.c_str(), true);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, na::kOriginsSettingInvalid);
  }
  std::filesystem::remove(path);
}

TEST(OriginTable, TheVendorSettingNamesOnlyTheVendorOriginAndIsChecked) {
  const auto& production = na::production_origins();
  EXPECT_TRUE(production.vendor_base_url.ends_with(".invalid")) << "no production address is built in";
  for (const char* good : {"https://vendor.example.com", "https://api.vendor-1.example.co.kr:8443"}) {
    auto t = na::select_origin_table(nullptr, false, good);
    ASSERT_TRUE(t) << good;
    EXPECT_EQ(t->vendor_base_url, good);
    // Nothing else of the table moves.
    EXPECT_EQ(t->web_origin, production.web_origin);
    EXPECT_EQ(t->api_origin, production.api_origin);
    EXPECT_EQ(t->image_origin, production.image_origin);
    EXPECT_EQ(t->naver_origin, production.naver_origin);
  }
  EXPECT_EQ(na::select_origin_table(nullptr, false, "")->vendor_base_url, production.vendor_base_url);
  for (const char* bad : {"http://vendor.example.com", "https://vendor.example.com/", "https://vendor.example.com/api",
                          "https://user@vendor.example.com", "https://vendor.example.com?x=1",
                          "https://vendor.example.com#f", "https://Vendor.example.com", "https://vendor",
                          "https://", "https://127.0.0.1", "https://vendor..example.com", "https://-v.example.com",
                          "https://vendor.example.com:0", "https://vendor.example.com:65536",
                          "https://vendor.example.com:", " https://vendor.example.com", "https://[::1]:443"}) {
    auto t = na::select_origin_table(nullptr, false, bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().code, na::kVendorSettingInvalid) << bad;
  }
  // The test table is whole: a vendor origin beside it is refused.
  auto both = na::select_origin_table(fake().settings_file().c_str(), true, "https://vendor.example.com");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code, na::kVendorSettingInvalid);
}

// The fake's services, reached through the test table with the program's client.
class FakeServices : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = test_table();
    fake().clear_log();
  }
  void TearDown() override {
    for (const char* s : {"api-me", "cft-index", "cft-archive", "vendor-me"}) fake().scenario(s, "default");
  }
  nb::HttpClient client(bool cookies = false) {
    auto c = nb::HttpClient::create({.cookies = cookies, .ca_file = table_.ca_file});
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  struct Reply {
    int status = 0;
    std::vector<nb::HttpHeader> headers;
    std::string body;
    std::string header(std::string_view name) const {
      for (const auto& h : headers)
        if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) return h.value;
      return {};
    }
  };
  static Reply fetch(const nb::HttpClient& c, nb::HttpRequest r, std::uint64_t cap = 65536) {
    r.timeout = 30s;
    auto sent = c.send(r);
    EXPECT_TRUE(sent) << sent.error().message;
    if (!sent) return {};
    nb::BodyReadPolicy p;
    p.cap = cap;
    p.too_large = {"TOO_LARGE", ""};
    auto body = nb::read_body_capped(*sent, p);
    EXPECT_TRUE(body);
    return {sent->status(), sent->headers(), body.value_or("")};
  }
  static nb::HttpRequest form_post(std::string url, std::string body) {
    nb::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = std::move(body);
    return r;
  }
  nb::HttpRequest me_request(const std::string& token) const {
    const auto& k = fake().settings()["accounts"]["kream"];
    nb::HttpRequest r;
    r.url = table_.api_origin + "/api/users/me?request_key=0b7c6a1e-2f4d-4c1b-9a55-1d2e3f405162";
    r.headers = {{"Authorization", "Bearer " + token},
                 {"X-Kream-Device-Id", "web;" + k["deviceId"].get<std::string>()}};
    return r;
  }
  na::OriginTable table_;
};

TEST_F(FakeServices, ApiMeChecksTheCredentialAndAnswersCors) {
  const std::string token = fake().settings()["accounts"]["kream"]["token"];
  auto c = client();
  auto ok = fetch(c, me_request(token));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["user"]["id"], fake().settings()["accounts"]["kream"]["userId"]);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), table_.web_origin);
  EXPECT_EQ(fetch(c, me_request("wrong")).status, 401);

  nb::HttpRequest preflight;
  preflight.method = "OPTIONS";
  preflight.url = table_.api_origin + "/api/users/me?request_key=x";
  preflight.headers = {{"Origin", table_.web_origin}, {"Access-Control-Request-Method", "GET"},
                       {"Access-Control-Request-Headers", "authorization,x-kream-device-id"}};
  auto pre = fetch(c, preflight);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), table_.web_origin);
  EXPECT_NE(pre.header("Access-Control-Allow-Headers").find("x-kream-device-id"), std::string::npos);

  fake().scenario("api-me", "429");
  auto limited = fetch(c, me_request(token));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "7");
  EXPECT_EQ(limited.header("Access-Control-Expose-Headers"), "Retry-After");

  fake().scenario("api-me", "size-65537");
  auto sent = c.send(me_request(token));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->declared_length(), 65537u);

  auto log = fake().log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["host"], "api.kream.localhost");
  EXPECT_EQ(log[0]["target"].get<std::string>().rfind("/api/users/me?request_key=", 0), 0u);
  EXPECT_EQ(log[2]["method"], "OPTIONS");
}

TEST_F(FakeServices, LoginPagesSignInThroughEmailForm) {
  auto c = client(true);
  nb::HttpRequest login;
  login.url = table_.web_origin + "/login";
  auto page = fetch(c, login);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"" + table_.naver_origin + "/oauth2.0/authorize?"), std::string::npos);

  const auto& k = fake().settings()["accounts"]["kream"];
  auto submit = form_post(table_.web_origin + "/login/email", "email=" + k["email"].get<std::string>() + "&password=wrong");
  EXPECT_EQ(fetch(c, submit).status, 200);
  submit.body = "email=" + k["email"].get<std::string>() + "&password=" + k["password"].get<std::string>();
  auto accepted = fetch(c, submit);
  EXPECT_EQ(accepted.status, 303);
  int cookies = 0;
  for (const auto& h : accepted.headers)
    if (h.name == "Set-Cookie") {
      ++cookies;
      EXPECT_NE(h.value.find("Domain=" + table_.web_domain + ";"), std::string::npos) << h.value;
    }
  EXPECT_EQ(cookies, 3);
  // Signed in now: the login page sends the browser home.
  EXPECT_EQ(fetch(c, login).status, 302);
}

TEST_F(FakeServices, VendorMemberSignIn) {
  const auto& v = fake().settings()["accounts"]["vendor"];
  auto c = client(true);
  auto form = form_post(table_.vendor_base_url + "/login", "username=" + v["username"].get<std::string>() + "&password=nope&next=/");
  EXPECT_EQ(fetch(c, form).status, 200);
  form.body = "username=" + v["username"].get<std::string>() + "&password=" + v["password"].get<std::string>() + "&next=/";
  auto signed_in = fetch(c, form);
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/");
  nb::HttpRequest me;
  me.url = table_.vendor_base_url + "/api/me";
  auto profile = nlohmann::json::parse(fetch(c, me).body);
  EXPECT_EQ(profile["ok"], true);
  EXPECT_EQ(profile["profile"]["user_id"], v["userId"]);
  EXPECT_EQ(fetch(client(true), me).status, 401);
}

TEST_F(FakeServices, ChromeForTestingIndexAndArchive) {
  auto c = client();
  nb::HttpRequest index_request;
  index_request.url = table_.cft_index_url;
  auto index = nlohmann::json::parse(fetch(c, index_request, 8388608).body);
  ASSERT_EQ(index["builds"].size(), 1u);
  std::string url;
  for (const auto& d : index["builds"].begin().value()["downloads"]["chromedriver"])
    if (d["platform"] == "linux64") url = d["url"];
  ASSERT_TRUE(url.starts_with(table_.cft_download_origin + "/")) << url;
  nb::HttpRequest archive;
  archive.url = url;
  auto zip = fetch(c, archive, 41943040);
  EXPECT_EQ(zip.status, 200);
  EXPECT_TRUE(zip.body.starts_with("PK\x03\x04"));
  EXPECT_NE(zip.body.find("chromedriver-linux64/chromedriver"), std::string::npos);

  fake().scenario("cft-index", "oversized");
  auto big = c.send(index_request);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->declared_length(), 8388609u);
  fake().scenario("cft-index", "404");
  EXPECT_EQ(fetch(c, index_request).status, 404);
}

}  // namespace
