#include "connection/connection_chrome_login.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser/browser_capture.hpp"
#include "browser/chrome_failure.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_identity_proof.hpp"
#include "browser/kream_request_headers.hpp"
#include "browser/kream_trace.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using K = ChromeFailureKind;
template <class T>
using R = base::Result<T>;

constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr std::string_view kMarkerFile = "nivra-account-v1";
constexpr std::size_t kMaxElements = 32;
constexpr std::size_t kMaxCookies = 512;
constexpr auto kMarkerWindow = std::chrono::seconds(180);
constexpr std::string_view kProbeScript =
    "const e=arguments[0],r=e.getBoundingClientRect(),s=getComputedStyle(e);return "
    "{displayed:r.width>0&&r.height>0&&s.display!=='none'&&s.visibility==='visible',text:e.tagName==='INPUT'?'':"
    "e.innerText,type:e.tagName==='INPUT'?e.type:(e.getAttribute('type')||''),placeholder:e.getAttribute('"
    "placeholder')||'',classDisabled:e.classList.contains('disabled')||e.getAttribute('aria-disabled')==='true',"
    "href:e.tagName==='A'?e.href:''};";
constexpr std::string_view kBindingScript =
    "const e=arguments[0];return "
    "!!e&&(Object.getOwnPropertySymbols(e).length>0||Object.prototype.hasOwnProperty.call(e,'_value'));";
constexpr std::string_view kClearScript =
    "arguments[0].value='';arguments[0].dispatchEvent(new Event('input',{bubbles:true}));return null;";
constexpr std::string_view kLengthScript = "const e=arguments[0];return !!e&&e.value.length===arguments[1];";

const std::vector<std::string_view> kEmailSelectors = {"form.login-area input[type=email]", "input[type=email]",
                                                       "input[placeholder*=\"이메일\"]",
                                                       "input[placeholder*=\"kream\"]"};
const std::vector<std::string_view> kPasswordSelectors = {"form.login-area input[type=password]",
                                                          "input[type=password]",
                                                          "input[placeholder*=\"비밀번호\"]"};
const std::vector<std::string_view> kButtonSelectors = {"form.login-area button.btn", "form button.btn", "button.btn"};

auto fail(K kind) { return chrome_fail(kind); }
bool is(const base::Error& e, K kind) { return chrome_failure_kind(e) == kind; }

// What every step here is given: the session, the marketplace hosts, and the
// test that says the operation was cancelled.
struct Ctx {
  ChromeSession& session;
  const OriginTable& origins;
  std::function<bool()> cancelled;
  const LoginWaits& waits;
  bool stop() const { return cancelled && cancelled(); }
  // The clock of the steps' own waits (form, binding, credential polls).
  Clock::time_point now() const { return waits.clock->now(); }
  void sleep(std::chrono::milliseconds d) const {
    if (waits.sleep)
      waits.sleep(d);
    else
      std::this_thread::sleep_for(d);
  }
  ChromeGate gate() const {
    return [this] { return !stop(); };
  }
};

std::string authority_of(std::string_view origin) {
  return std::string(origin.starts_with("https://") ? origin.substr(8) : origin);
}

bool kream_page_url_is(const OriginTable& o, std::string_view text, std::string_view path) {
  auto url = market_url_parse(text);
  return url && url->authority == o.web_host && url->path == path && !url->query && !url->fragment;
}

bool naver_authorize_url_is(const OriginTable& o, std::string_view text) {
  auto url = market_url_parse(text);
  return url && url->authority == authority_of(o.naver_origin) && url->path == "/oauth2.0/authorize" &&
         !url->fragment;
}

// --- driver requests ---

struct ElementReply {
  bool stale = false;
  json value;
};

// One driver request with the raw status: a 404 "stale element reference" is
// `stale`, not a failure.
R<ElementReply> element_command(const Ctx& c, std::string_view method, const std::string& path, const json* body) {
  if (c.stop()) return fail(K::kCancelled);
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = c.session.driver_base_url() + path;
  request.timeout = webdriver_command_timeout(method, path, c.session.session_id());
  if (body != nullptr) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  kream_trace_write("wd", method, webdriver_trace_path(path), webdriver_trace_subject_of(body));
  auto reply = c.session.driver_client().send(request);
  if (!reply) return fail(K::kDriverUnavailable);
  auto text = http_body_read_capped(*reply, kDriverReplyCap, c.gate());
  if (!text) return std::unexpected(text.error());
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("value")) return fail(K::kDriverProtocol);
  const json& value = doc["value"];
  if (reply->status() == 200) {
    if (value.is_object() && value.contains("error")) return fail(K::kDriverProtocol);
    if (c.stop()) return fail(K::kCancelled);
    return ElementReply{false, value};
  }
  if (reply->status() == 404 && base::json_tree_text(value, "error") == "stale element reference")
    return ElementReply{true, {}};
  return fail(K::kDriverProtocol);
}

bool element_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char ch : id)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
          ch == '.' || ch == '_'))
      return false;
  return true;
}

R<std::string> element_path(const ChromeSession& s, std::string_view id, std::string_view suffix) {
  if (!element_id_ok(id)) return fail(K::kDriverProtocol);
  return webdriver_session_path(s, "/element/" + std::string(id) + "/" + std::string(suffix));
}

json element_ref(std::string_view id) { return json{{std::string(kElementKey), std::string(id)}}; }

// POST with Connection: close; only the status decides.
base::Status post_close(const Ctx& c, const std::string& path, const json& body) {
  if (c.stop()) return fail(K::kCancelled);
  base::HttpRequest request;
  request.method = "POST";
  request.url = c.session.driver_base_url() + path;
  request.timeout = webdriver_command_timeout("POST", path, c.session.session_id());
  request.connection_close = true;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  kream_trace_write("wd", "POST", webdriver_trace_path(path), webdriver_trace_subject_of(&body));
  auto reply = c.session.driver_client().send(request);
  if (!reply) return fail(K::kDriverUnavailable);
  if (c.stop()) return fail(K::kCancelled);
  if (reply->status() != 200) return fail(K::kDriverProtocol);
  return {};
}

base::Status element_post(const Ctx& c, std::string_view id, std::string_view suffix, const json& body) {
  if (c.stop()) return fail(K::kCancelled);
  auto path = element_path(c.session, id, suffix);
  if (!path) return std::unexpected(path.error());
  return post_close(c, *path, body);
}

R<json> session_command(const Ctx& c, std::string_view method, std::string_view suffix, const json* body) {
  return webdriver_session_command(c.session, method, suffix, body, c.gate());
}

// The sleep of the waits: 20 ms slices with a cancellation check before each.
base::Status pause(const Ctx& c, int slices) {
  for (int i = 0; i < slices; ++i) {
    if (c.stop()) return fail(K::kCancelled);
    c.sleep(std::chrono::milliseconds(20));
  }
  return {};
}

base::Status page_check(const Ctx& c, std::string_view path) {
  if (c.stop()) return fail(K::kCancelled);
  if (c.session.closed()) return fail(K::kSessionRevoked);
  auto url = session_command(c, "GET", "/url", nullptr);
  if (!url) return std::unexpected(url.error());
  if (!url->is_string() || !kream_page_url_is(c.origins, url->get<std::string>(), path))
    return fail(K::kLoginPageChanged);
  if (c.stop()) return fail(K::kCancelled);
  return {};
}

base::Status page_open(const Ctx& c, std::string_view path) {
  if (c.session.closed()) return fail(K::kSessionRevoked);
  const json body = {{"url", c.origins.web_origin + std::string(path)}};
  if (auto opened = session_command(c, "POST", "/url", &body); !opened) return std::unexpected(opened.error());
  return page_check(c, path);
}

// Element references of one search, repeats dropped.
R<std::vector<std::string>> elements_find(const Ctx& c, std::string_view selector) {
  auto path = webdriver_session_path(c.session, "/elements");
  if (!path) return std::unexpected(path.error());
  const json body = {{"using", "css selector"}, {"value", std::string(selector)}};
  auto reply = element_command(c, "POST", *path, &body);
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> ids;
  if (reply->stale) return ids;
  if (!reply->value.is_array() || reply->value.size() > kMaxElements) return fail(K::kDriverProtocol);
  for (const json& ref : reply->value) {
    if (!ref.is_object() || !ref.contains(kElementKey) || !ref[std::string(kElementKey)].is_string())
      return fail(K::kDriverProtocol);
    std::string id = ref[std::string(kElementKey)];
    if (auto ok = element_path(c.session, id, "enabled"); !ok) return std::unexpected(ok.error());
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

R<ElementReply> run_script(const Ctx& c, std::string_view script, json args) {
  auto path = webdriver_session_path(c.session, "/execute/sync");
  if (!path) return std::unexpected(path.error());
  const json body = {{"script", std::string(script)}, {"args", std::move(args)}};
  return element_command(c, "POST", *path, &body);
}

// The probe of one element; none when it is gone or disabled.
R<std::optional<json>> element_probe(const Ctx& c, const std::string& id) {
  auto enabled_path = element_path(c.session, id, "enabled");
  if (!enabled_path) return std::unexpected(enabled_path.error());
  auto enabled = element_command(c, "GET", *enabled_path, nullptr);
  if (!enabled) return std::unexpected(enabled.error());
  if (enabled->stale || enabled->value != true) return std::optional<json>();
  auto probe = run_script(c, kProbeScript, json::array({element_ref(id)}));
  if (!probe) return std::unexpected(probe.error());
  if (probe->stale || base::json_tree_bool(probe->value, "displayed") != true)
    return std::optional<json>();
  return std::optional<json>(probe->value);
}

R<bool> element_usable(const Ctx& c, const std::string& id, std::string_view kind) {
  auto probe = element_probe(c, id);
  if (!probe) return std::unexpected(probe.error());
  if (!*probe) return false;
  const json& p = **probe;
  auto text = [&](const char* key) { return base::json_tree_text(p, key).value_or(""); };
  if (kind == "password") return text("type") == "password";
  if (kind == "button")
    return base::json_tree_bool(p, "classDisabled") != true && base::trim_white_space(text("text")) == "로그인";
  if (kind == "email") {
    if (text("type") == "email") return true;
    const std::string placeholder = text("placeholder");
    return text("type") == "text" && (placeholder.find("이메일") != std::string::npos ||
                                      base::ascii_lower(placeholder).find("kream") != std::string::npos);
  }
  return false;
}

R<std::string> element_find(const Ctx& c, const std::vector<std::string_view>& selectors, std::string_view kind) {
  const auto start = c.now();
  auto over = [&] { return c.now() - start > std::chrono::seconds(7) + std::chrono::milliseconds(999); };
  for (;;) {
    if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
    for (std::string_view selector : selectors) {
      auto ids = elements_find(c, selector);
      if (!ids) return std::unexpected(ids.error());
      for (const std::string& id : *ids) {
        auto usable = element_usable(c, id, kind);
        if (!usable) return std::unexpected(usable.error());
        if (*usable) return id;
        if (over()) return fail(K::kLoginFormUnavailable);
      }
    }
    if (over()) return fail(K::kLoginFormUnavailable);
    if (auto ok = pause(c, 5); !ok) return std::unexpected(ok.error());
  }
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char ch : text) {
    if ((ch & 0xC0) == 0x80) continue;
    n += ch >= 0xF0 ? 2 : 1;
  }
  return n;
}

R<bool> field_length_is(const Ctx& c, const std::string& id, std::size_t length) {
  if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
  if (c.session.closed()) return fail(K::kSessionRevoked);
  auto reply = run_script(c, kLengthScript, json::array({element_ref(id), length}));
  if (!reply) return std::unexpected(reply.error());
  if (reply->stale) return false;
  if (!reply->value.is_boolean()) return fail(K::kDriverProtocol);
  return reply->value.get<bool>();
}

R<std::string> field_fill(const Ctx& c, std::string id, std::string_view kind, std::string_view value) {
  const auto& selectors = kind == "password" ? kPasswordSelectors : kEmailSelectors;
  const auto start = c.now();
  if (c.session.closed()) return fail(K::kSessionRevoked);
  for (;;) {
    if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
    auto bound = run_script(c, kBindingScript, json::array({element_ref(id)}));
    if (!bound) return std::unexpected(bound.error());
    if (bound->stale) {
      auto again = element_find(c, selectors, kind);
      if (!again) return std::unexpected(again.error());
      id = *again;
    } else if (bound->value == true) {
      break;
    } else if (bound->value != false) {
      return fail(K::kDriverProtocol);
    }
    const auto elapsed = c.now() - start;
    if (elapsed >= std::chrono::seconds(10)) break;
    if (c.stop()) return fail(K::kCancelled);
    c.sleep(std::min(std::chrono::milliseconds(50),
                     std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(10) - elapsed)));
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto again = element_find(c, selectors, kind);
      if (!again) return std::unexpected(again.error());
      id = *again;
    }
    if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
    auto script_path = webdriver_session_path(c.session, "/execute/sync");
    if (!script_path) return std::unexpected(script_path.error());
    if (auto ok = post_close(c, *script_path, {{"script", std::string(kClearScript)}, {"args", {element_ref(id)}}});
        !ok)
      return std::unexpected(ok.error());
    if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
    auto fresh = element_find(c, selectors, kind);
    if (!fresh) return std::unexpected(fresh.error());
    id = *fresh;
    if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
    if (auto ok = element_post(c, id, "value", {{"text", std::string(value)}}); !ok) return std::unexpected(ok.error());
    if (auto ok = pause(c, 10); !ok) return std::unexpected(ok.error());
    auto typed = field_length_is(c, id, utf16_length(value));
    if (!typed) return std::unexpected(typed.error());
    if (*typed) return id;
  }
  return fail(K::kLoginFormUnavailable);
}

// --- the browser credential ---

R<BrowserCredential> browser_capture(const Ctx& c) { return app::browser_capture(c.session, c.origins, c.gate()); }

// --- the identity check ---

struct EventSink {
  ConnectionState* state = nullptr;
  std::uint64_t ticket = 0;
};

R<KreamAccountIdentity> identity_check(const Ctx& c, const BrowserCredential& first, const EventSink& events) {
  auto path = kream_me_path();
  if (!path) return std::unexpected(path.error());
  auto reply = kream_me_request(c.origins, first, *path);
  if (!reply) return std::unexpected(reply.error());
  const int status = reply->status;
  if (status == 401 || status == 403) {
    if (events.state != nullptr)
      connection_event_record(*events.state, events.ticket,
                              status == 401 ? ConnectionStage::identity_unauthorized
                                            : ConnectionStage::identity_forbidden,
                              std::string("CHROME_AUTH_REJECTED"));
    return fail(K::kAuthRejected);
  }
  if (status == 429) return fail(K::kRateLimited);
  if (status >= 500 && status <= 599) return fail(K::kServerUnavailable);
  if (status != 200) return fail(K::kInvalidResponse);
  json doc = json::parse(reply->body, nullptr, false);
  if (doc.is_discarded()) return fail(K::kInvalidResponse);
  auto user_id = kream_me_user_id(doc);
  if (!user_id) return std::unexpected(user_id.error());
  auto second = browser_capture(c);
  if (!second) return std::unexpected(second.error());
  const auto bound = c.session.bound_user_id();
  if (second->digest != first.digest || (bound && *bound != *user_id)) return fail(K::kIdentityChanged);
  c.session.set_bound_user_id(*user_id);
  auto now = unix_time_ms_now();
  if (!now) return fail(K::kTransport);
  return KreamAccountIdentity{kream_account_digest(c.origins, *user_id), c.session.driver_hash(), first.digest, *now};
}

// ok, CHROME_LOGIN_REQUIRED (login or Naver page) or CHROME_LOGIN_PAGE_CHANGED.
base::Status current_url_checked(const Ctx& c) {
  if (c.session.closed() || !c.session.session_id()) return fail(K::kSessionRevoked);
  auto url = session_command(c, "GET", "/url", nullptr);
  if (!url) return std::unexpected(url.error());
  if (!url->is_string() || url->get<std::string>().size() > 8192) return fail(K::kDriverProtocol);
  auto parsed = market_url_parse(url->get<std::string>());
  if (!parsed) return fail(K::kLoginPageChanged);
  if (parsed->authority == c.origins.web_host)
    return parsed->path == "/login" || parsed->path.starts_with("/login/") ? fail(K::kLoginRequired)
                                                                           : base::Status{};
  if (parsed->authority == authority_of(c.origins.naver_origin)) return fail(K::kLoginRequired);
  return fail(K::kLoginPageChanged);
}

}  // namespace

std::optional<std::string> profile_account_marker_read(const fs::path& profile_dir) {
  const fs::path file = profile_dir / std::string(kMarkerFile);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 64) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text(64, '\0');
  if (!in.read(text.data(), 64)) return std::nullopt;
  for (char ch : text)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  return text;
}

namespace {

void marker_write(const fs::path& profile_dir, std::string_view digest) {
  if (digest.size() != 64) return;
  std::error_code ec;
  if (!fs::is_directory(profile_dir, ec)) return;
  const fs::path file = profile_dir / std::string(kMarkerFile);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  // The temporary file is never followed if something planted a link there.
  const fs::path temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, digest.data(), digest.size()) == static_cast<ssize_t>(digest.size());
  ::close(fd);
  if (written) fs::rename(temp, file, ec);
}

enum class Compare { same, different, unknown };

Compare account_compare(const ChromeSession& s, std::string_view account_hash) {
  if (!s.profile_name()) return Compare::unknown;
  auto marker = profile_account_marker_read(s.profile_dir());
  if (!marker) return Compare::unknown;
  return *marker == account_hash ? Compare::same : Compare::different;
}

void account_forget(ChromeSession& s) {
  s.set_bound_user_id(std::nullopt);
  s.forget_identity();
}

// Deletes the marketplace's stale login cookies; the count (0 on any failure
// but cancellation).
R<int> stale_login_cookies_clear(const Ctx& c) {
  if (c.stop()) return fail(K::kCancelled);
  if (c.session.closed()) return fail(K::kSessionRevoked);
  auto cookies = session_command(c, "GET", "/cookie", nullptr);
  if (!cookies) return is(cookies.error(), K::kCancelled) ? R<int>(std::unexpected(cookies.error())) : R<int>(0);
  if (!cookies->is_array() || cookies->size() > kMaxCookies) return 0;
  int count = 0;
  for (const json& cookie : *cookies) {
    if (!cookie.is_object() || !cookie.contains("name") || !cookie["name"].is_string()) continue;
    const std::string name = cookie["name"];
    const std::string domain =
        cookie.contains("domain") && cookie["domain"].is_string() ? cookie["domain"].get<std::string>() : c.origins.web_domain;
    if (!(name.starts_with("_token.") || name.starts_with("_refresh_token.")) || !market_cookie_domain(c.origins, domain) ||
        name.size() > 128 || !element_id_ok(name))
      continue;
    if (c.stop()) return fail(K::kCancelled);
    auto deleted = session_command(c, "DELETE", "/cookie/" + name, nullptr);
    if (!deleted) return is(deleted.error(), K::kCancelled) ? R<int>(std::unexpected(deleted.error())) : R<int>(0);
    ++count;
  }
  kream_trace_write("login", "-", "stale-cookies-cleared", std::to_string(count));
  return count;
}

base::Status identity_changed_reset(const Ctx& c) {
  account_forget(c.session);
  auto cleared = stale_login_cookies_clear(c);
  if (!cleared && is(cleared.error(), K::kCancelled)) return fail(K::kCancelled);
  return fail(K::kIdentityChanged);
}

// Waits up to about 4 s for a credential, then checks its account: the
// identity, or login-needed (flag 1: nobody signed in; flag 0: not a usable page).
struct Probe {
  std::optional<KreamAccountIdentity> identity;
  int login_needed = -1;
};

R<Probe> reuse_probe(const Ctx& c) {
  const auto start = c.now();
  for (;;) {
    if (c.stop()) return fail(K::kCancelled);
    if (auto ok = current_url_checked(c); !ok)
      return is(ok.error(), K::kCancelled) ? R<Probe>(std::unexpected(ok.error())) : R<Probe>(Probe{{}, 0});
    auto capture = browser_capture(c);
    if (capture) break;
    if (is(capture.error(), K::kCancelled)) return std::unexpected(capture.error());
    if (c.now() - start >= std::chrono::seconds(4)) return Probe{{}, 1};
    if (auto ok = pause(c, 5); !ok) return std::unexpected(ok.error());
  }
  auto run = [&]() -> R<KreamAccountIdentity> {
    if (c.session.login_submitted() && !c.session.bound_user_id())
      if (auto ok = current_url_checked(c); !ok) return std::unexpected(ok.error());
    auto first = browser_capture(c);
    if (!first) return std::unexpected(first.error());
    return identity_check(c, *first, {});
  };
  auto identity = run();
  if (identity) return Probe{*identity, -1};
  if (is(identity.error(), K::kLoginRequired) || is(identity.error(), K::kPageNotKream) ||
      is(identity.error(), K::kAuthRejected))
    return Probe{{}, 1};
  return std::unexpected(identity.error());
}

bool login_input_ok(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && base::char_count(text) && base::free_of_controls(text);
}

// The e-mail form filled; the submit button's id. `reached` tells whether the
// e-mail field was found.
R<std::string> email_login_signin(const Ctx& c, std::string_view email, std::string_view password,
                                  ConnectionEventRecorder& recorder, bool& reached) {
  recorder.record(ConnectionStage::login_page);
  if (auto ok = page_open(c, "/login/email"); !ok) return std::unexpected(ok.error());
  recorder.record(ConnectionStage::email_field);
  auto email_field = element_find(c, kEmailSelectors, "email");
  if (!email_field) return std::unexpected(email_field.error());
  reached = true;
  auto email_filled = field_fill(c, *email_field, "email", email);
  if (!email_filled) return std::unexpected(email_filled.error());
  recorder.record(ConnectionStage::password_field);
  auto password_field = element_find(c, kPasswordSelectors, "password");
  if (!password_field) return std::unexpected(password_field.error());
  auto password_filled = field_fill(c, *password_field, "password", password);
  if (!password_filled) return std::unexpected(password_filled.error());
  recorder.record(ConnectionStage::submit_button);
  auto button = element_find(c, kButtonSelectors, "button");
  if (!button) return std::unexpected(button.error());
  for (auto [id, value] : {std::pair{*email_filled, email}, std::pair{*password_filled, password}}) {
    auto typed = field_length_is(c, id, utf16_length(value));
    if (!typed) return std::unexpected(typed.error());
    if (!*typed) return fail(K::kLoginFormUnavailable);
  }
  auto usable = element_usable(c, *button, "button");
  if (!usable) return std::unexpected(usable.error());
  if (!*usable) return fail(K::kLoginFormUnavailable);
  if (auto ok = page_check(c, "/login/email"); !ok) return std::unexpected(ok.error());
  return *button;
}

R<int> login_click(const Ctx& c, std::string_view email, std::string_view password,
                   ConnectionEventRecorder& recorder) {
  if (c.stop()) return fail(K::kCancelled);
  if (c.session.closed() || !c.session.session_id()) return fail(K::kSessionRevoked);
  if (c.session.login_submitted()) return fail(K::kLoginAlreadySubmitted);
  if (!login_input_ok(email, 320) || !login_input_ok(password, 4096)) return fail(K::kLoginInputInvalid);
  c.session.forget_identity();
  bool reached = false;
  auto button = email_login_signin(c, email, password, recorder, reached);
  if (!button) {
    const base::Error u = button.error();
    if (!(is(u, K::kLoginPageChanged) || is(u, K::kLoginFormUnavailable)) || reached) return std::unexpected(u);
    auto probe = reuse_probe(c);
    if (!probe) return std::unexpected(probe.error());
    if (probe->login_needed == 0) return std::unexpected(u);
    if (probe->identity) {
      switch (account_compare(c.session, probe->identity->account_hash)) {
        case Compare::same: return 2;
        case Compare::different: return std::unexpected(identity_changed_reset(c).error());
        case Compare::unknown: break;
      }
    }
    account_forget(c.session);
    auto cleared = stale_login_cookies_clear(c);
    if (!cleared) return std::unexpected(cleared.error());
    if (*cleared == 0) return std::unexpected(u);
    reached = false;
    button = email_login_signin(c, email, password, recorder, reached);
    if (!button) return std::unexpected(button.error());
  }
  recorder.record(ConnectionStage::submit_once);
  if (c.stop()) return fail(K::kCancelled);
  if (c.session.login_submitted()) return fail(K::kLoginAlreadySubmitted);
  c.session.set_login_submitted();
  auto clicked = element_post(c, *button, "click", json::object());
  if (!clicked) return is(clicked.error(), K::kCancelled) ? R<int>(std::unexpected(clicked.error()))
                                                          : R<int>(fail(K::kLoginSubmissionUnknown));
  c.session.set_marker_deadline(Clock::now() + kMarkerWindow);
  return 0;
}

bool naver_login_label_is(std::string_view text) {
  const std::string_view t = base::trim_white_space(text);
  return t == "네이버 로그인" || t == "네이버로 로그인";
}

// The one-shot click of a submitting element.
base::Status click_once(const Ctx& c, const std::string& id) {
  if (c.stop()) return fail(K::kCancelled);
  if (c.session.login_submitted()) return fail(K::kLoginAlreadySubmitted);
  c.session.set_login_submitted();
  auto clicked = element_post(c, id, "click", json::object());
  if (!clicked && !is(clicked.error(), K::kCancelled)) return fail(K::kLoginSubmissionUnknown);
  return clicked;
}

// Opens the login page for the user, reusing a session of the profile's own
// account: outcome 1 (left to the user) or 2 (already signed in).
R<int> login_open(const Ctx& c) {
  if (c.stop()) return fail(K::kCancelled);
  if (c.session.closed() || !c.session.session_id()) return fail(K::kSessionRevoked);
  if (c.session.login_submitted()) return fail(K::kLoginAlreadySubmitted);
  c.session.forget_identity();
  auto opened = page_open(c, "/login");
  if (!opened && !is(opened.error(), K::kLoginPageChanged)) return std::unexpected(opened.error());
  if (!opened) {
    // Sent elsewhere: a marketplace session may exist. Wait for its credential.
    const auto start = c.now();
    bool signed_out = false;
    for (;;) {
      if (c.stop()) return fail(K::kCancelled);
      if (auto ok = current_url_checked(c); !ok)
        return is(ok.error(), K::kCancelled) ? R<int>(std::unexpected(ok.error())) : R<int>(fail(K::kLoginPageChanged));
      auto capture = browser_capture(c);
      if (capture) break;
      if (is(capture.error(), K::kCancelled)) return std::unexpected(capture.error());
      if (c.now() - start > std::chrono::seconds(3) + std::chrono::milliseconds(999)) {
        signed_out = true;
        break;
      }
      if (auto ok = pause(c, 5); !ok) return std::unexpected(ok.error());
    }
    if (!signed_out) {
      auto identity = [&]() -> R<KreamAccountIdentity> {
        if (c.session.login_submitted() && !c.session.bound_user_id())
          if (auto ok = current_url_checked(c); !ok) return std::unexpected(ok.error());
        auto first = browser_capture(c);
        if (!first) return std::unexpected(first.error());
        return identity_check(c, *first, {});
      }();
      if (identity) {
        switch (account_compare(c.session, identity->account_hash)) {
          case Compare::same: return 2;
          case Compare::different: return std::unexpected(identity_changed_reset(c).error());
          case Compare::unknown: break;
        }
      } else if (!is(identity.error(), K::kLoginRequired) && !is(identity.error(), K::kPageNotKream) &&
                 !is(identity.error(), K::kAuthRejected)) {
        return std::unexpected(identity.error());
      }
    }
    account_forget(c.session);
    auto cleared = stale_login_cookies_clear(c);
    if (!cleared) return std::unexpected(cleared.error());
    if (*cleared == 0) return fail(K::kLoginPageChanged);
    if (auto again = page_open(c, "/login"); !again) return std::unexpected(again.error());
  }
  // The Naver link: an enabled, shown <a> to the authorize page with its label.
  auto ids = elements_find(c, "a[href^=\"" + c.origins.naver_origin + "/oauth2.0/authorize\"]");
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    if (auto ok = page_check(c, "/login"); !ok) return std::unexpected(ok.error());
    auto probe = element_probe(c, id);
    if (!probe) return std::unexpected(probe.error());
    if (!*probe) continue;
    const json& p = **probe;
    if (!p.contains("text") || !p["text"].is_string() || !naver_login_label_is(p["text"].get<std::string>()) ||
        !p.contains("href") || !p["href"].is_string() ||
        !naver_authorize_url_is(c.origins, p["href"].get<std::string>()))
      continue;
    if (auto ok = page_check(c, "/login"); !ok) return std::unexpected(ok.error());
    if (auto ok = click_once(c, id); !ok) return std::unexpected(ok.error());
    c.session.set_marker_deadline(Clock::now() + kMarkerWindow);
    return 1;
  }
  if (auto ok = page_check(c, "/login"); !ok) return std::unexpected(ok.error());
  c.session.set_login_submitted();
  c.session.set_marker_deadline(Clock::now() + kMarkerWindow);
  return 1;
}

R<KreamAccountIdentity> reuse_check(const Ctx& c, ConnectionState& state, std::uint64_t ticket) {
  c.session.forget_identity();
  auto run = [&]() -> R<KreamAccountIdentity> {
    if (c.session.login_submitted() && !c.session.bound_user_id())
      if (auto ok = current_url_checked(c); !ok) return std::unexpected(ok.error());
    auto first = browser_capture(c);
    if (!first) return std::unexpected(first.error());
    return identity_check(c, *first, EventSink{&state, ticket});
  };
  auto identity = run();
  if (!identity) {
    auto kind = chrome_failure_kind(identity.error());
    if (kind == K::kCancelled || kind == K::kDriverUnavailable || kind == K::kDriverProtocol ||
        kind == K::kAuthRejected || kind == K::kIdentityChanged || kind == K::kInvalidResponse ||
        kind == K::kSessionRevoked)
      chrome_session_close(c.session);
    return identity;
  }
  if (auto bound = chrome_session_bind_identity(c.session, *identity); !bound) return std::unexpected(bound.error());
  const auto deadline = c.session.marker_deadline();
  c.session.set_marker_deadline(std::nullopt);
  if (deadline && Clock::now() <= *deadline && c.session.profile_name())
    marker_write(c.session.profile_dir(), identity->account_hash);
  return identity;
}

// The page after a login left to the user.
base::Status capture_after_login(const Ctx& c) {
  auto url = session_command(c, "GET", "/url", nullptr);
  if (!url) return std::unexpected(url.error());
  auto parsed = url->is_string() ? market_url_parse(url->get<std::string>()) : std::nullopt;
  if (parsed && ((parsed->authority == c.origins.web_host &&
                  (parsed->path == "/login" || parsed->path.starts_with("/login/"))) ||
                 parsed->authority == authority_of(c.origins.naver_origin))) {
    c.session.forget_identity();
    return fail(K::kLoginRequired);
  }
  if (!parsed || parsed->authority != c.origins.web_host) return fail(K::kLoginPageChanged);
  auto captured = browser_capture(c);
  if (!captured) return std::unexpected(captured.error());
  return {};
}

// The marketplace's answer to a wrong e-mail or password, compared with all white
// space removed so "확인해 주세요" and "확인해주세요" both match.
constexpr std::string_view kLoginRefusalText = "이메일또는비밀번호를확인해주세요";
constexpr std::string_view kPageTextScript =
    "return document.readyState === 'complete' && document.body ? document.body.innerText.slice(0, 20000) : null;";

R<bool> login_refused(const Ctx& c) {
  if (!c.session.login_submitted() || c.session.bound_user_id()) return false;
  auto on_page = page_check(c, "/login/email");
  if (!on_page) return is(on_page.error(), K::kLoginPageChanged) ? R<bool>(false) : R<bool>(std::unexpected(on_page.error()));
  auto text = run_script(c, kPageTextScript, json::array());
  if (!text) return std::unexpected(text.error());
  if (text->stale || !text->value.is_string()) return false;
  std::string squeezed;
  for (char ch : text->value.get<std::string>())
    if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') squeezed.push_back(ch);
  if (squeezed.find(kLoginRefusalText) == std::string::npos) return false;
  // The credential check of the same page found no sign-in; the answer shown is a refusal.
  if (auto credential = browser_capture(c); credential || !is(credential.error(), K::kLoginRequired)) return false;
  c.session.clear_login_submitted();
  c.session.set_marker_deadline(std::nullopt);
  kream_trace_write("login", "-", "submission-refused", "-");
  return true;
}

}  // namespace

MarketLoginSteps market_login_steps(const std::shared_ptr<ConnectionState>& owner, LoginWaits given) {
  std::weak_ptr<ConnectionState> weak = owner;
  auto waits = std::make_shared<const LoginWaits>(std::move(given));
  MarketLoginSteps steps;
  steps.login_click = [weak, waits](ChromeSession& session, std::uint64_t ticket, std::string_view email,
                             std::string_view password, ConnectionEventRecorder& recorder) -> R<int> {
    auto state = weak.lock();
    if (!state) return fail(K::kCancelled);
    Ctx c{session, state->launch_options.origins, [&] { return !connection_ticket_current(*state, ticket); }, *waits};
    return login_click(c, email, password, recorder);
  };
  steps.reuse_check = [weak, waits](ChromeSession& session, std::uint64_t ticket) -> R<KreamAccountIdentity> {
    auto state = weak.lock();
    if (!state) return fail(K::kCancelled);
    Ctx c{session, state->launch_options.origins, [&] { return !connection_ticket_current(*state, ticket); }, *waits};
    return reuse_check(c, *state, ticket);
  };
  steps.login_open = [weak, waits](ChromeSession& session, std::uint64_t ticket, ConnectionEventRecorder&) -> R<int> {
    auto state = weak.lock();
    if (!state) return fail(K::kCancelled);
    Ctx c{session, state->launch_options.origins, [&] { return !connection_ticket_current(*state, ticket); }, *waits};
    return login_open(c);
  };
  steps.capture_after_login = [weak, waits](ChromeSession& session) -> base::Status {
    auto state = weak.lock();
    if (!state) return fail(K::kCancelled);
    Ctx c{session, state->launch_options.origins, {}, *waits};
    return capture_after_login(c);
  };
  steps.login_refused = [weak, waits](ChromeSession& session) -> R<bool> {
    auto state = weak.lock();
    if (!state) return fail(K::kCancelled);
    Ctx c{session, state->launch_options.origins, {}, *waits};
    return login_refused(c);
  };
  return steps;
}

bool market_url_is_page(const OriginTable& origins, std::string_view url, std::string_view path) {
  return kream_page_url_is(origins, url, path);
}

bool market_url_is_naver_authorize(const OriginTable& origins, std::string_view url) {
  return naver_authorize_url_is(origins, url);
}

}  // namespace nivra::app
