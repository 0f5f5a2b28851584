// The vendor service: member sign-in and the member's profile.
#include "fake_peers_shared.hpp"

namespace nivra::fakes::peers {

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

}  // namespace nivra::fakes::peers
