// nivra-fake-peers: the local stand-in for every outside service the program talks
// to, for tests only. One TLS server answers all fake host names (*.localhost,
// chosen by the Host header) with a certificate from a CA made at start; a plain
// control server on loopback picks scenarios and hands out the request log.
//
// Usage: nivra-fake-peers <state dir> [--driver <chromedriver path>]
// The image host serves the catalogue's product images made at start (101 PNG
// 900x600, 102 JPEG 300x200, 103 WebP 120x80); scenarios "image-full" and
// "image-variant" (the "?type=m" resized variant) set a status ("404", "429",
// "503") for those. Its /probe/ paths answer fixed statuses, types and sizes
// (an empty type goes out as text/plain: the server library fills it in).
//
// Prints one line of JSON (ports, CA file, certificate pin, origins, test accounts)
// on stdout and writes it to <state dir>/settings.json. Runs until stdin closes, so
// it ends with the test that started it.
#include <httplib.h>
#include <png.h>
#include <zip.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "fake_kream_sessions.hpp"
#include "test_ca.hpp"
#include "test_images.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The fake hosts. Each production host of the origin table has one here.
constexpr const char* kWebHost = "kream.localhost";
constexpr const char* kApiHost = "api.kream.localhost";
constexpr const char* kImageHost = "kream-phinf.localhost";
constexpr const char* kNaverHost = "nid.naver.localhost";
constexpr const char* kVendorHost = "vendor.localhost";
constexpr const char* kCftIndexHost = "googlechromelabs.localhost";
constexpr const char* kCftDownloadHost = "storage.googleapis.localhost";
constexpr const char* kProbeHost = "probe.localhost";  // generic endpoints for client tests
const std::vector<std::string> kDiscordHosts = {"discord.localhost", "discordapp.localhost",
                                                "ptb.discord.localhost", "canary.discord.localhost"};
constexpr const char* kCftIndexPath = "/chrome-for-testing/latest-patch-versions-per-build-with-downloads.json";

// Test accounts the fake services accept.
constexpr const char* kKreamEmail = "seller@example.com";
constexpr const char* kKreamPassword = "correct horse 1";
constexpr std::uint64_t kKreamUserId = 4242;
constexpr const char* kKreamToken = "test-access-token-4242";
constexpr const char* kKreamRefresh = "test-refresh-token-4242";
constexpr const char* kKreamDeviceId = "test-device-0001";
constexpr const char* kVendorUser = "member01";
constexpr const char* kVendorPassword = "member-password";
constexpr std::uint64_t kVendorUserId = 77;
constexpr const char* kVendorSession = "vendor-session-77";

struct State {
  std::mutex mutex;
  std::condition_variable released_cv;
  std::uint64_t release_count = 0;
  bool stopping = false;
  json log = json::array();
  std::map<std::string, std::string> scenarios;
  int port = 0;
  fs::path dir;
  fs::path driver = "/usr/bin/chromedriver";
  std::string driver_version;  // filled on first use

  std::string scenario(const std::string& service) {
    std::lock_guard lock(mutex);
    auto it = scenarios.find(service);
    return it == scenarios.end() ? "default" : it->second;
  }
  std::string origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(port); }

  // Blocks a handler until the control port releases stalls, the server stops, or
  // a minute passes; what a stalled peer looks like to the client.
  void stall() {
    std::unique_lock lock(mutex);
    auto seen = release_count;
    released_cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping || release_count != seen; });
  }
};

State g_state;

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

std::string target_of(const httplib::Request& req) {
  std::string target = req.path;
  if (!req.params.empty()) {
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    target += "?" + query;
  }
  return target;
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  std::string all = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find(';', pos);
    std::string part = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

void html(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content("<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body>" + body + "</body></html>",
                  "text/html; charset=utf-8");
}

// ---- probe.localhost: generic endpoints for the HTTP client's own tests ----
void serve_probe(const httplib::Request& req, httplib::Response& res) {
  std::smatch m;
  const std::string& path = req.path;
  if (path == "/echo") {
    json headers = json::array();
    for (const auto& [k, v] : req.headers) headers.push_back({k, v});
    res.set_content(json{{"method", req.method}, {"target", target_of(req)}, {"headers", headers}, {"body", req.body}}.dump(),
                    "application/json");
  } else if (std::regex_match(path, m, std::regex("/status/([0-9]{3})"))) {
    res.status = std::stoi(m[1]);
    if (req.has_param("location")) res.set_header("Location", req.get_param_value("location"));
    res.set_header("X-Probe", "first");
    res.set_header("x-probe", "second");
    res.set_content("status " + m[1].str(), "text/plain");
  } else if (std::regex_match(path, m, std::regex("/bytes/([0-9]+)"))) {
    res.set_content(std::string(std::stoull(m[1]), 'a'), "application/octet-stream");
  } else if (std::regex_match(path, m, std::regex("/chunked/([0-9]+)"))) {
    auto total = std::stoull(m[1]);
    res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::string piece(std::min<std::size_t>(1000, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  } else if (path == "/stall-headers") {
    g_state.stall();
    res.status = 204;
  } else if (path == "/stall-body") {
    res.set_content_provider(100, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      g_state.stall();
      return false;
    });
  } else if (path == "/cookie/set") {
    for (const auto& [k, v] : req.params) res.set_header("Set-Cookie", k + "=" + v + "; Path=/");
    res.set_content("set", "text/plain");
  } else if (path == "/cookie/echo") {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  } else {
    res.status = 404;
  }
}

// ---- the marketplace web host ----
void set_kream_cookies(httplib::Response& res) {
  // Lasting cookies, as the marketplace's are: they survive a browser restart on the same profile.
  std::string attrs = std::string("; Domain=") + kWebHost + "; Path=/; Max-Age=86400; Secure; HttpOnly";
  res.set_header("Set-Cookie", std::string("_token.local.p-2=") + kKreamToken + attrs);
  res.set_header("Set-Cookie", std::string("_refresh_token.local.p-2=") + kKreamRefresh + attrs);
  res.set_header("Set-Cookie", std::string("webDid=") + kKreamDeviceId + attrs);
}

// ---- the marketplace catalogue: search, product and inventory pages ----
// Pages carry their data as the marketplace's do: a flat Nuxt payload (a JSON array
// whose objects point at other elements by index) in a __NUXT_DATA__ script, product
// records as stringified JSON inside it, and product card links with image URLs.
struct FakeSize {
  std::string label;
  std::uint64_t option_id;  // 0: the product page does not show it
  std::uint64_t inventory_option_id;
};
struct FakeProduct {
  std::uint64_t id;
  std::string name_ko, name_en, brand, model;
  std::vector<FakeSize> sizes;
};
const std::vector<FakeProduct>& catalogue() {
  static const std::vector<FakeProduct> products = {
      {101, "나이키 덩크 로우 레트로 화이트 블랙", "Nike Dunk Low Retro White Black", "Nike", "DD1391-100",
       {{"250", 0, 5250}, {"260", 5260, 5260}, {"270", 0, 5270}}},
      {102, "조던 1 레트로 하이 OG 시카고", "Jordan 1 Retro High OG Chicago", "Jordan", "DZ5485-612",
       {{"260", 6260, 6260}, {"270", 6270, 6270}}},
      {103, "아디다스 삼바 OG 클라우드 화이트", "Adidas Samba OG Cloud White", "Adidas", "B75806",
       {{"240", 7240, 7240}, {"250", 7250, 7250}}},
  };
  return products;
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string image_url(std::uint64_t id) {
  return g_state.origin(kImageHost) + "/images/products/" + std::to_string(id) + ".png?type=l";
}

// ---- the image host ----

struct ProductImages {
  std::string png;   // 101
  std::string jpeg;  // 102
  std::string webp;  // 103
};

// A smooth RGB picture, so every codec has something to encode.
std::vector<unsigned char> picture(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = 128;
    }
  return rgb;
}

std::string make_png(int width, int height) {
  auto rgb = picture(width, height);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string make_jpeg(int width, int height) { return nivra::fakes::test_jpeg(picture(width, height), width, height, 3); }

std::string make_webp(int width, int height) { return nivra::fakes::test_webp(picture(width, height), width, height, 3); }

const ProductImages& product_images() {
  static const ProductImages images{make_png(900, 600), make_jpeg(300, 200), make_webp(120, 80)};
  return images;
}

void serve_image(const httplib::Request& req, httplib::Response& res) {
  std::smatch m;
  const std::string& path = req.path;
  const ProductImages& images = product_images();
  if (std::regex_match(path, m, std::regex("/images/products/([0-9]+)\\.png"))) {
    const bool variant = req.get_param_value("type") == "m";
    const std::string scenario = g_state.scenario(variant ? "image-variant" : "image-full");
    if (std::regex_match(scenario, std::regex("[0-9]{3}"))) return void(res.status = std::stoi(scenario));
    const std::string id = m[1];
    if (id == "101") return res.set_content(images.png, "image/png");
    if (id == "102") return res.set_content(images.jpeg, "image/jpeg");
    if (id == "103") return res.set_content(images.webp, "image/webp");
  } else if (std::regex_match(path, m, std::regex("/probe/status/([0-9]{3})"))) {
    res.status = std::stoi(m[1]);
    return res.set_content(images.png, "image/png");
  } else if (path == "/probe/png" || path == "/probe/gif") {
    // "type" names the Content-Type; two names stand for values a query cannot carry.
    std::string type = req.get_param_value("type");
    if (type == "mixed-case") type = "IMAGE/Png ; charset=binary";
    if (type == "non-ascii") type = "image/png\xC3\xA9";
    return res.set_content(path == "/probe/png" ? images.png : std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14),
                           type);
  } else if (std::regex_match(path, m, std::regex("/probe/(size|chunked)/([0-9]+)"))) {
    const auto total = std::stoull(m[2]);
    if (m[1] == "size") return res.set_content(std::string(total, 'a'), "image/png");
    return res.set_chunked_content_provider("image/png", [total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::string piece(std::min<std::size_t>(65536, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  }
  res.status = 404;
}

void nuxt_page(httplib::Response& res, const std::string& title, const std::string& body, const json& payload) {
  std::string data = payload.dump();
  html(res, title, body + "<script type=\"application/json\" id=\"__NUXT_DATA__\" data-ssr=\"true\">" + data +
                       "</script>");
}

void serve_search(const httplib::Request& req, httplib::Response& res) {
  const std::string keyword = lower_ascii(req.get_param_value("keyword"));
  std::vector<const FakeProduct*> hits;
  for (const auto& p : catalogue())
    if (!keyword.empty() && (lower_ascii(p.name_ko).find(keyword) != std::string::npos ||
                             lower_ascii(p.name_en).find(keyword) != std::string::npos ||
                             lower_ascii(p.model).find(keyword) != std::string::npos))
      hits.push_back(&p);
  // [reactive marker, {data}, {products}, [record indexes], record strings...]
  json payload = json::array({json::array({"ShallowReactive", 1}), {{"data", 2}}, {{"products", 3}}});
  json list = json::array();
  for (std::size_t i = 0; i < hits.size(); ++i) list.push_back(4 + i);
  payload.push_back(list);
  std::string cards;
  for (const FakeProduct* p : hits) {
    payload.push_back(json{{"product_id", p->id}, {"brand_name", p->brand}, {"product_name_ko", p->name_ko},
                           {"product_name_en", p->name_en}, {"product_style_code", p->model}}.dump());
    const std::string id = std::to_string(p->id);
    cards += "<div class=\"product_card\" data-sdui-id=\"product_card/" + id + "\"><a href=\"/products/" + id +
             "\"><img alt=\"\" src=\"" + image_url(p->id) + "\"><p>" + p->name_ko + "</p></a></div>";
  }
  nuxt_page(res, "검색 | KREAM", "<main class=\"search\">" + cards + "</main>", payload);
}

const FakeProduct* product_of(const std::string& id_text) {
  for (const auto& p : catalogue())
    if (std::to_string(p.id) == id_text) return &p;
  return nullptr;
}

// The option objects of a product as payload elements; `inventory` shows every id.
json product_payload(const FakeProduct& p, bool inventory) {
  json payload = json::array({json::array({"ShallowReactive", 1}), {{"data", 2}}, p.id});
  if (!inventory)
    for (const auto& s : p.sizes)
      payload.push_back(json{{"key", s.label}, {"name", s.label}, {"name_display", s.label}}.dump());
  for (std::size_t i = 0; i < p.sizes.size(); ++i) {
    const auto& s = p.sizes[i];
    const std::uint64_t id = inventory ? s.inventory_option_id : s.option_id;
    if (id == 0) continue;
    // The option's product id points at element 2; its label is a string element.
    payload.push_back(s.label);
    const std::size_t label = payload.size() - 1;
    json option{{"id", id}, {"key", label}, {"name", label}, {"name_display", label}, {"product_id", 2},
                {"display_order", i}};
    payload.push_back(inventory ? json{{"product_option", option}, {"quantity", 1}} : option);
  }
  return payload;
}

void serve_web(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  bool signed_in = cookie_value(req, "_token.local.p-2") == kKreamToken;
  if (path == "/") {
    html(res, "KREAM", signed_in ? "<main id=\"home\">홈</main>" : "<main id=\"home\">홈 <a href=\"/login\">로그인</a></main>");
  } else if (path == "/login" && req.method == "GET") {
    if (signed_in) return res.set_redirect("/", 302);
    std::string scenario = g_state.scenario("web-login");
    std::string naver = g_state.origin(kNaverHost) + "/oauth2.0/authorize?response_type=code&client_id=kream-test&state=s1";
    if (scenario == "bad-naver-target") naver = g_state.origin("elsewhere.localhost") + "/oauth2.0/authorize";
    std::string link = scenario == "no-naver-link" ? "" : "<a class=\"naver\" href=\"" + naver + "\">네이버로 로그인</a>";
    html(res, "로그인 | KREAM", "<div class=\"login\">" + link + " <a href=\"/login/email\">이메일로 로그인</a></div>");
  } else if (path == "/login/email" && req.method == "GET") {
    if (signed_in) return res.set_redirect("/", 302);
    std::string scenario = g_state.scenario("email-login");
    std::string email_input = scenario == "text-input" ? "<input type=\"text\" placeholder=\"이메일\" name=\"email\">"
                                                       : "<input type=\"email\" name=\"email\">";
    std::string disabled = scenario == "disabled-button" ? " disabled" : "";
    // The page's script binds its inputs as soon as it runs, keeping typed values in a
    // property of its own, as script-driven forms do; "unbound" is a page whose script
    // never ran.
    std::string script = scenario == "unbound" ? "" :
        "<script>for(const i of document.querySelectorAll('form.login-area input')){i._value=i.value;"
        "i.addEventListener('input',()=>{i._value=i.value;});}</script>";
    html(res, "이메일 로그인 | KREAM",
         "<form class=\"login-area\" method=\"post\" action=\"/login/email\">" + email_input +
             "<input type=\"password\" name=\"password\"><button class=\"btn\" type=\"submit\"" + disabled +
             ">로그인</button></form>" + script);
  } else if (path == "/login/email" && req.method == "POST") {
    // The submission's reply never comes (until released): the click's outcome is unknown.
    if (g_state.scenario("email-login") == "stall-submit") g_state.stall();
    if (req.get_param_value("email") == kKreamEmail && req.get_param_value("password") == kKreamPassword) {
      set_kream_cookies(res);
      return res.set_redirect("/", 303);
    }
    html(res, "이메일 로그인 | KREAM", "<p class=\"error\">이메일 또는 비밀번호를 확인해 주세요.</p>");
  } else if (path == "/login/naver/callback") {
    set_kream_cookies(res);
    res.set_redirect("/", 302);
  } else if ((path == "/search" || path.starts_with("/products/")) && g_state.scenario("web-catalogue") == "429") {
    res.status = 429;
    res.set_header("Retry-After", "2");
    html(res, "KREAM", "<p>잠시 후 다시 시도해 주세요.</p>");
  } else if (path.starts_with("/inventory/") && g_state.scenario("web-catalogue") == "login-redirect") {
    res.set_redirect("/login", 302);  // as for a signed-out visitor
  } else if (path == "/search") {
    serve_search(req, res);
  } else if (path.starts_with("/products/") && product_of(path.substr(10))) {
    const FakeProduct& p = *product_of(path.substr(10));
    nuxt_page(res, p.name_ko + " | KREAM", "<main class=\"product\">" + p.name_ko + "</main>", product_payload(p, false));
  } else if (path.starts_with("/inventory/") && product_of(path.substr(11))) {
    if (!signed_in) return res.set_redirect("/login", 302);
    const FakeProduct& p = *product_of(path.substr(11));
    nuxt_page(res, "보관 판매 | KREAM", "<main class=\"inventory\"></main>", product_payload(p, true));
  } else if (path.starts_with("/my/") || path.starts_with("/products/") || path.starts_with("/inventory/")) {
    if (!signed_in) return res.set_redirect("/login", 302);
    html(res, "KREAM", "<main>" + path + "</main>");
  } else {
    res.status = 404;
  }
}

// ---- the Naver sign-in stand-in: one button that plays the user ----
void serve_naver(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/oauth2.0/authorize") {
    html(res, "NAVER", "<form method=\"post\" action=\"/oauth2.0/approve\"><button id=\"approve\" type=\"submit\">로그인</button></form>");
  } else if (req.path == "/oauth2.0/approve") {
    res.set_redirect(g_state.origin(kWebHost) + "/login/naver/callback?code=c1", 302);
  } else {
    res.status = 404;
  }
}

// ---- the marketplace API host ----
void serve_api(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", g_state.origin(kWebHost));
  res.set_header("Access-Control-Expose-Headers", "Retry-After");
  res.set_header("Vary", "Origin");
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET");
    res.set_header("Access-Control-Allow-Headers",
                   "authorization, x-kream-api-version, x-kream-web-build-version, "
                   "x-kream-web-request-secret, x-kream-client-datetime, x-kream-device-id");
    res.set_header("Access-Control-Max-Age", "0");
    return;
  }
  if (req.path != "/api/users/me" || req.method != "GET") {
    res.status = 404;
    return;
  }
  if (req.get_param_value("request_key").empty()) {
    res.status = 400;
    return;
  }
  bool authorized = req.get_header_value("Authorization") == std::string("Bearer ") + kKreamToken &&
                    req.get_header_value("X-Kream-Device-Id") == std::string("web;") + kKreamDeviceId;
  std::string scenario = g_state.scenario("api-me");
  if (scenario == "default" && !authorized) {
    const std::uint64_t extra = nivra::fakes::fake_kream_extra_session_user(
        req.get_header_value("Authorization"), req.get_header_value("X-Kream-Device-Id"), kKreamDeviceId, kKreamUserId);
    if (extra != 0) return res.set_content(json{{"user", {{"id", extra}}}}.dump(), "application/json");
    scenario = "401";
  }
  std::smatch m;
  std::string id = std::to_string(kKreamUserId);
  if (scenario == "default") {
    res.set_content(json{{"user", {{"id", kKreamUserId}}}}.dump(), "application/json");
  } else if (scenario == "other-account") {
    // Signed in, but to another marketplace account than before.
    if (!authorized) return void(res.status = 401);
    res.set_content(R"({"user":{"id":5151}})", "application/json");
  } else if (scenario == "id-text") {
    res.set_content(R"({"user":{"id":")" + id + R"("}})", "application/json");
  } else if (scenario == "root-id") {
    res.set_content(R"({"id":)" + id + "}", "application/json");
  } else if (scenario == "not-json") {
    res.set_content("<html>maintenance</html>", "text/html");
  } else if (scenario == "429") {
    res.status = 429;
    res.set_header("Retry-After", "7");
    res.set_content("{}", "application/json");
  } else if (scenario == "302") {
    res.set_redirect(g_state.origin(kWebHost) + "/login", 302);
  } else if (std::regex_match(scenario, m, std::regex("[45][0-9]{2}"))) {
    res.status = std::stoi(scenario);
    res.set_content("{}", "application/json");
  } else if (std::regex_match(scenario, m, std::regex("size-([0-9]+)"))) {
    // A valid reply padded with blanks to exactly the asked size.
    std::string body = json{{"user", {{"id", kKreamUserId}}}}.dump();
    body.resize(std::max<std::size_t>(body.size(), std::stoull(m[1])), ' ');
    res.set_content(body, "application/json");
  } else {
    res.status = 500;
  }
}

// ---- the vendor service's member sign-in ----
void serve_vendor(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/login" && req.method == "POST") {
    std::string scenario = g_state.scenario("vendor-login");
    if (scenario == "429") return void(res.status = 429);
    if (scenario == "503") return void(res.status = 503);
    if (req.get_param_value("username") != kVendorUser || req.get_param_value("password") != kVendorPassword ||
        req.get_param_value("next") != "/") {
      html(res, "login", "<p>invalid</p>");
      return;
    }
    res.set_header("Set-Cookie", std::string("session=") + kVendorSession + "; Path=/; Secure; HttpOnly");
    res.set_redirect(scenario == "redirect-external" ? "//elsewhere.localhost/" : "/", 303);
  } else if (req.path == "/api/me" && req.method == "GET") {
    if (cookie_value(req, "session") != kVendorSession) return void(res.status = 401);
    std::string scenario = g_state.scenario("vendor-me");
    json profile{{"user_id", kVendorUserId}, {"username", kVendorUser}};
    if (scenario == "incomplete") profile.erase("user_id");
    if (scenario == "other-user") profile["username"] = "member02";
    std::string body = json{{"ok", true}, {"profile", profile}}.dump();
    if (scenario == "oversized") body.resize(65537, ' ');
    res.set_content(body, "application/json");
  } else {
    res.status = 404;
  }
}

// ---- Chrome for Testing: version index and driver archive ----
std::string driver_version() {
  std::lock_guard lock(g_state.mutex);
  if (g_state.driver_version.empty()) {
    std::string cmd = "'" + g_state.driver.string() + "' --version 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256] = {};
      std::string out;
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
      std::smatch m;
      if (std::regex_search(out, m, std::regex("([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)"))) g_state.driver_version = m[1];
    }
  }
  return g_state.driver_version;
}

// Zips the driver as the one regular entry the archive should hold (or under a
// climbing name for the unsafe variant); made once per variant and kept.
fs::path driver_archive(const std::string& variant) {
  fs::path out = g_state.dir / ("chromedriver-" + variant + ".zip");
  std::lock_guard lock(g_state.mutex);
  if (fs::exists(out)) return out;
  fs::path tmp = out;
  tmp += ".tmp";
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return {};
  std::string entry = variant == "dotdot" ? "../chromedriver" : "chromedriver-linux64/chromedriver";
  if (variant != "dotdot") zip_dir_add(z, "chromedriver-linux64/", ZIP_FL_ENC_UTF_8);
  zip_source_t* src = zip_source_file(z, g_state.driver.c_str(), 0, -1);
  zip_int64_t index = src ? zip_file_add(z, entry.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (src) zip_source_free(src);
    zip_discard(z);
    return {};
  }
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  if (zip_close(z) != 0) return {};
  fs::rename(tmp, out);
  return out;
}

void serve_cft_index(const httplib::Request& req, httplib::Response& res) {
  if (req.path != kCftIndexPath) return void(res.status = 404);
  std::string scenario = g_state.scenario("cft-index");
  if (scenario == "404") return void(res.status = 404);
  std::string version = driver_version();
  std::string build = version.substr(0, version.rfind('.'));
  std::string variant = g_state.scenario("cft-archive");
  std::string base = g_state.origin(kCftDownloadHost) + "/chrome-for-testing-public/" + version;
  json drivers = json::array({{{"platform", "mac-arm64"}, {"url", base + "/mac-arm64/chromedriver-mac-arm64.zip"}}});
  if (scenario != "no-linux64")
    drivers.push_back({{"platform", "linux64"}, {"url", base + "/linux64/chromedriver-linux64.zip?variant=" + variant}});
  json index{{"timestamp", "2026-01-01T00:00:00.000Z"},
             {"builds", {{build, {{"version", version}, {"revision", "1"}, {"downloads", {{"chromedriver", drivers}}}}}}}};
  std::string body = index.dump();
  if (scenario == "malformed") body.pop_back();
  if (scenario == "oversized") body.resize(8388609, ' ');
  res.set_content(body, "application/json");
}

void serve_cft_download(const httplib::Request& req, httplib::Response& res) {
  std::string variant = req.get_param_value("variant");
  if (!req.path.ends_with("/linux64/chromedriver-linux64.zip") || variant == "404") return void(res.status = 404);
  fs::path zip = driver_archive(variant == "dotdot" ? "dotdot" : "plain");
  std::ifstream in(zip, std::ios::binary);
  if (zip.empty() || !in) return void(res.status = 500);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  res.set_content(std::move(bytes), "application/zip");
}

void serve_discord(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST" && req.path.find("/webhooks/") != std::string::npos) {
    res.status = g_state.scenario("discord") == "default" ? 204 : std::stoi(g_state.scenario("discord"));
    return;
  }
  res.status = 404;
}

void dispatch(const httplib::Request& req, httplib::Response& res) {
  std::string host = host_of(req);
  {
    json headers = json::object();
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = v;  // a repeated name keeps its last value
    }
    std::lock_guard lock(g_state.mutex);
    g_state.log.push_back({{"host", host}, {"method", req.method}, {"target", target_of(req)}, {"headers", headers}, {"body", req.body}});
  }
  if (host == kProbeHost) return serve_probe(req, res);
  if (host == kWebHost) return serve_web(req, res);
  if (host == kNaverHost) return serve_naver(req, res);
  if (host == kApiHost) return serve_api(req, res);
  if (host == kVendorHost) return serve_vendor(req, res);
  if (host == kCftIndexHost) return serve_cft_index(req, res);
  if (host == kCftDownloadHost) return serve_cft_download(req, res);
  if (host == kImageHost) return serve_image(req, res);
  for (const auto& h : kDiscordHosts)
    if (host == h) return serve_discord(req, res);
  res.status = 421;  // a host this server does not serve
}

void route_all(httplib::Server& server) {
  auto handler = [](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

void route_control(httplib::Server& control) {
  control.Get("/log", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    res.set_content(g_state.log.dump(), "application/json");
  });
  control.Delete("/log", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    g_state.log = json::array();
    res.status = 204;
  });
  // PUT /scenario/<service> with the scenario name as the body; "default" resets.
  control.Put("/scenario/([a-z0-9-]+)", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    g_state.scenarios[req.matches[1]] = req.body;
    res.status = 204;
  });
  control.Post("/release", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(g_state.mutex);
      ++g_state.release_count;
    }
    g_state.released_cv.notify_all();
    res.status = 204;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nivra-fake-peers <state dir> [--driver <path>]\n";
    return 2;
  }
  g_state.dir = argv[1];
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]) == "--driver") g_state.driver = argv[i + 1];
  std::error_code ec;
  fs::create_directories(g_state.dir, ec);

  std::vector<std::string> names = {kWebHost, kApiHost, kImageHost, kNaverHost, kVendorHost,
                                    kCftIndexHost, kCftDownloadHost, kProbeHost};
  names.insert(names.end(), kDiscordHosts.begin(), kDiscordHosts.end());
  nivra::fakes::TestCertificates certs;
  std::string error;
  if (!nivra::fakes::make_test_certificates(names, certs, error)) {
    std::cerr << "nivra-fake-peers: " << error << "\n";
    return 1;
  }
  fs::path ca_file = g_state.dir / "ca.pem";
  if (!nivra::fakes::write_pem(ca_file, certs.ca.get())) {
    std::cerr << "nivra-fake-peers: cannot write " << ca_file << "\n";
    return 1;
  }

  httplib::SSLServer tls(certs.server.get(), certs.server_key.get());
  httplib::Server control;
  if (!tls.is_valid()) {
    std::cerr << "nivra-fake-peers: TLS server setup failed\n";
    return 1;
  }
  route_all(tls);
  route_control(control);
  g_state.port = tls.bind_to_any_port("127.0.0.1");
  int control_port = control.bind_to_any_port("127.0.0.1");
  if (g_state.port <= 0 || control_port <= 0) {
    std::cerr << "nivra-fake-peers: cannot bind\n";
    return 1;
  }
  std::thread tls_thread([&] { tls.listen_after_bind(); });
  std::thread control_thread([&] { control.listen_after_bind(); });
  // stop() is a no-op until a server's accept loop runs, so a starter that closes
  // stdin at once would leave a loop that never ends: report only once both run.
  while (!tls.is_running() || !control.is_running()) std::this_thread::yield();

  json discord = json::array();
  for (const auto& h : kDiscordHosts) discord.push_back(g_state.origin(h));
  json settings{
      {"tlsPort", g_state.port},
      {"controlPort", control_port},
      {"caFile", fs::absolute(ca_file).string()},
      {"spkiPin", certs.spki_pin},
      {"origins",
       {{"web", g_state.origin(kWebHost)},
        {"api", g_state.origin(kApiHost)},
        {"image", g_state.origin(kImageHost)},
        {"naver", g_state.origin(kNaverHost)},
        {"vendor", g_state.origin(kVendorHost)},
        {"cftIndex", g_state.origin(kCftIndexHost) + kCftIndexPath},
        {"cftDownload", g_state.origin(kCftDownloadHost)},
        {"discord", discord}}},
      {"probe", g_state.origin(kProbeHost)},
      {"accounts",
       {{"kream", {{"email", kKreamEmail}, {"password", kKreamPassword}, {"userId", kKreamUserId},
                   {"token", kKreamToken}, {"deviceId", kKreamDeviceId}}},
        {"vendor", {{"username", kVendorUser}, {"password", kVendorPassword}, {"userId", kVendorUserId}}}}}};
  {
    std::ofstream out(g_state.dir / "settings.json");
    out << settings.dump() << "\n";
  }
  std::cout << settings.dump() << std::endl;

  // Live until the starter closes our stdin (or dies).
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  {
    std::lock_guard lock(g_state.mutex);
    g_state.stopping = true;
  }
  g_state.released_cv.notify_all();
  tls.stop();
  control.stop();
  tls_thread.join();
  control_thread.join();
  return 0;
}
