#pragma once
// A headless browser on the fake marketplace's home page, signed in through
// cookies put in by WebDriver, with the recorded-key gate and its own me-reply
// cache: what the credential checks' and the bracketed reads' tests share.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/browser_capture.hpp"
#include "browser/chrome_launch.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_identity_proof.hpp"
#include "connection/connection.hpp"
#include "fake_peers_process.hpp"
#include "market_read/connection_chrome_read.hpp"
#include "support/chrome_test_support.hpp"

namespace nivra::app::testing {

inline const std::string kKey(64, 'a');
inline std::string hex(char c) { return std::string(64, c); }

// A headless browser on the fake marketplace's home page, signed in as the
// fake's seller through cookies put in by WebDriver; the bound user is the seller.
struct SignedInBrowser {
  testing::TempDir dir;
  OriginTable origins;
  std::unique_ptr<ChromeSession> session;
  std::shared_ptr<ConnectionState> state;
  std::optional<MemberIdentity> member = MemberIdentity{hex('m'), hex('n'), 1000};
  nlohmann::json account = fakes::shared_fake_peers().settings()["accounts"]["kream"];
  base::FakeMonotonicClock mono;
  MeReplyCache cache{mono};
  std::string trace_file;

  SignedInBrowser() {
    trace_file = (dir.path / "trace.log").string();
    ::setenv("NIVRA_KREAM_TRACE_FILE", trace_file.c_str(), 1);
    origins = *origin_table_from_settings_file(fakes::shared_fake_peers().settings_file());
    auto s = chrome_launch(dir.path / "connection", "kream-main", {}, testing::headless_options(origins));
    if (!s) throw std::runtime_error("no browser: " + s.error().code);
    session = std::move(*s);
    state = connection_state_new(dir.path / "connection", dir.path / "market.sqlite3", false);
    state->status.lock_any()->generation = 3;
    nlohmann::json body{{"url", origins.web_origin + "/"}};
    if (!webdriver_session_command(*session, "POST", "/url", &body, {})) throw std::runtime_error("no page");
    sign_in(account["token"].get<std::string>());
    session->set_bound_user_id(account["userId"].get<std::uint64_t>());
  }
  ~SignedInBrowser() { ::unsetenv("NIVRA_KREAM_TRACE_FILE"); }

  void set_cookie(const std::string& name, const std::string& value, std::optional<std::int64_t> expiry = {}) {
    nlohmann::json cookie{{"name", name}, {"value", value}, {"domain", origins.web_domain}, {"path", "/"}};
    if (expiry) cookie["expiry"] = *expiry;
    nlohmann::json body{{"cookie", cookie}};
    if (!webdriver_session_command(*session, "POST", "/cookie", &body, {})) throw std::runtime_error("no cookie");
  }
  void sign_in(std::string_view token, std::optional<std::int64_t> expiry = {}) {
    set_cookie("_token.local.p-2", std::string(token), expiry);
    set_cookie("webDid", account["deviceId"].get<std::string>());
  }
  RecordedKeySource source() { return {state, [this] { return member; }, 3, *member, ReadGateKey{kKey, 3}}; }
  CredentialReader reader() {
    CredentialReader r{*session, origins, read_gate_recorded(source())};
    r.cache = &cache;
    return r;
  }
  // The read's context: the seller's account on this browser with `credential`.
  ReadIdentity context(const std::string& credential) {
    return {kKey, 3, kream_account_digest(origins, account["userId"].get<std::uint64_t>()), session->driver_hash(),
            credential, 0};
  }
  std::string credential_now() { return browser_capture(*session, origins, {})->digest; }
  void bind(const ReadIdentity& read) {
    if (!chrome_session_bind_identity(*session, {read.account_digest, read.driver_digest, read.credential_digest, 1}))
      throw std::runtime_error("not bound");
  }
  static int proofs() {
    int n = 0;
    for (const auto& r : fakes::shared_fake_peers().log())
      if (r["host"] == "api.kream.localhost" && r["method"] == "GET" &&
          r["target"].get<std::string>().starts_with("/api/users/me?request_key="))
        ++n;
    return n;
  }
  int trace_lines(std::string_view channel) const {
    std::ifstream in(trace_file);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find(" " + std::string(channel) + " ") != std::string::npos) ++n;
    return n;
  }
};


}  // namespace nivra::app::testing
