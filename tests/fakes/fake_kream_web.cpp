// The marketplace web host (sign-in pages, session cookies, the catalogue's
// search, product and inventory pages) and the Naver sign-in stand-in.
#include <regex>

#include "fake_peers_shared.hpp"

namespace nivra::fakes::peers {
namespace {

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

}  // namespace

std::string kream_token() {
  std::lock_guard lock(g_state.mutex);
  return g_state.token_generation == 0 ? std::string(kKreamToken)
                                       : std::string(kKreamToken) + "-r" + std::to_string(g_state.token_generation);
}

void set_kream_cookies(httplib::Response& res) {
  // Lasting cookies, as the marketplace's are: they survive a browser restart on the same profile.
  std::string attrs = std::string("; Domain=") + kWebHost + "; Path=/; Max-Age=86400; Secure; HttpOnly";
  res.set_header("Set-Cookie", "_token.local.p-2=" + kream_token() + attrs);
  res.set_header("Set-Cookie", std::string("_refresh_token.local.p-2=") + kKreamRefresh + attrs);
  res.set_header("Set-Cookie", std::string("webDid=") + kKreamDeviceId + attrs);
}

void serve_web(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // A page load with an access token from before a rotation gets the current one,
  // as the marketplace's pages renew theirs.
  const std::string presented = cookie_value(req, "_token.local.p-2");
  bool signed_in = presented == kream_token();
  if (!signed_in && presented.starts_with(kKreamToken)) {
    signed_in = true;
    set_kream_cookies(res);
  }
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

}  // namespace nivra::fakes::peers
