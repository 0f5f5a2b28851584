#include "browser/connection_chrome.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "browser/kream_trace.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {
namespace {

constexpr std::size_t kTraceScriptChars = 40;

bool element_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

}  // namespace

bool chrome_gate_passes(const ChromeGate& gate) noexcept {
  if (!gate) return true;
  try {
    return gate();
  } catch (...) {
    return false;
  }
}

base::Result<std::string> http_body_read_capped(base::HttpResponse& reply, std::uint64_t cap, const ChromeGate& gate) {
  base::BodyReadPolicy policy;
  policy.cap = cap;
  if (gate) policy.gate = [&gate] { return chrome_gate_passes(gate); };
  policy.too_large = chrome_error(ChromeFailureKind::kBodyTooLarge, "reply body over its cap");
  policy.transport = chrome_error(ChromeFailureKind::kTransport, "reply body read failed or took too long");
  policy.cancelled = chrome_error(ChromeFailureKind::kCancelled, "the work was cancelled while reading");
  return base::read_body_capped(reply, policy);
}

std::chrono::seconds webdriver_command_timeout(std::string_view method, std::string_view path,
                                               const std::optional<std::string>& session_id) {
  using std::chrono::seconds;
  if (method != "POST") return seconds(3);
  if (path == "/session") return seconds(20);
  if (!session_id) return seconds(3);
  std::string prefix = "/session/" + *session_id;
  if (!path.starts_with(prefix)) return seconds(3);
  std::string_view rest = path.substr(prefix.size());
  if (rest == "/url") return seconds(20);
  if (rest == "/execute/sync") return seconds(10);
  constexpr std::string_view kElement = "/element/", kClick = "/click";
  if (rest.starts_with(kElement) && rest.ends_with(kClick) && rest.size() > kElement.size() + kClick.size() &&
      element_id_valid(rest.substr(kElement.size(), rest.size() - kElement.size() - kClick.size())))
    return seconds(20);
  return seconds(3);
}

std::string webdriver_trace_path(std::string_view path) {
  std::string out;
  int seen = 0;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (!segment.empty()) {
      if (seen >= 2) out.append(out.empty() ? "" : "/").append(segment);
      ++seen;
    }
    pos = end + 1;
  }
  return "/" + out;
}

std::string webdriver_trace_subject_of(const nlohmann::json* body) {
  if (body == nullptr || !body->is_object()) return {};
  if (auto it = body->find("script"); it != body->end() && it->is_string())
    return webdriver_trace_subject(base::prefix_chars(it->get_ref<const std::string&>(), kTraceScriptChars));
  if (auto it = body->find("url"); it != body->end() && it->is_string())
    return webdriver_trace_subject(it->get_ref<const std::string&>());
  return {};
}

namespace {

std::mutex& navigation_mutex() {
  static std::mutex m;
  return m;
}
WebDriverNavigationObserver& navigation_observer() {
  static WebDriverNavigationObserver observer;
  return observer;
}

// The target of a navigation request: the "url" text of a POST to ".../url".
std::optional<std::string> navigation_target(std::string_view method, std::string_view path,
                                             const nlohmann::json* body) {
  if (method != "POST" || webdriver_trace_path(path) != "/url" || body == nullptr || !body->is_object())
    return std::nullopt;
  auto url = body->find("url");
  if (url == body->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

void navigation_notify(const std::string& url) {
  WebDriverNavigationObserver observer;
  {
    std::lock_guard lock(navigation_mutex());
    observer = navigation_observer();
  }
  if (observer) observer(url);
}

}  // namespace

void webdriver_navigation_observer_set(WebDriverNavigationObserver observer) {
  std::lock_guard lock(navigation_mutex());
  navigation_observer() = std::move(observer);
}

base::Result<nlohmann::json> webdriver_command(const ChromeSession& session, std::string_view method,
                                               std::string_view path, const nlohmann::json* body,
                                               const ChromeGate& gate, std::optional<std::chrono::seconds> min_timeout) {
  if (session.closed()) return chrome_fail(ChromeFailureKind::kSessionRevoked, "the browser session is closed");
  if (!chrome_gate_passes(gate)) return chrome_fail(ChromeFailureKind::kCancelled, "cancelled before sending");
  kream_trace_write("wd", method, webdriver_trace_path(path), webdriver_trace_subject_of(body));

  auto timeout = webdriver_command_timeout(method, path, session.session_id());
  if (method == "GET" && min_timeout && *min_timeout > timeout) timeout = *min_timeout;
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = session.driver_base_url() + std::string(path);
  request.timeout = timeout;
  if (body != nullptr) {
    request.body = body->dump();
    request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  }
  auto reply = session.driver_client().send(request);
  if (auto target = navigation_target(method, path, body)) navigation_notify(*target);
  if (!reply) return chrome_fail(ChromeFailureKind::kDriverUnavailable, "driver request failed: " + reply.error().code);
  if (!chrome_gate_passes(gate)) return chrome_fail(ChromeFailureKind::kCancelled, "cancelled after the reply arrived");
  if (reply->status() < 200 || reply->status() > 299)
    return chrome_fail(ChromeFailureKind::kDriverProtocol, "driver status " + std::to_string(reply->status()));
  auto bytes = http_body_read_capped(*reply, kDriverReplyCap, gate);
  if (!bytes) return std::unexpected(bytes.error());
  auto tree = base::json_tree_parse(*bytes, base::DuplicateKeys::kLastWins);
  if (!tree || !tree->is_object())
    return chrome_fail(ChromeFailureKind::kDriverProtocol, "driver reply is not a JSON object");
  auto value = tree->find("value");
  if (value == tree->end()) return chrome_fail(ChromeFailureKind::kDriverProtocol, "driver reply has no value");
  if (value->is_object() && value->contains("error"))
    return chrome_fail(ChromeFailureKind::kDriverProtocol, "driver error: " + (*value)["error"].dump());
  return std::move(*value);
}

base::Result<nlohmann::json> webdriver_session_command(const ChromeSession& session, std::string_view method,
                                                       std::string_view suffix, const nlohmann::json* body,
                                                       const ChromeGate& gate,
                                                       std::optional<std::chrono::seconds> min_timeout) {
  auto path = webdriver_session_path(session, suffix);
  if (!path) return std::unexpected(path.error());
  return webdriver_command(session, method, *path, body, gate, min_timeout);
}

base::Result<base::HttpClient> chrome_http_client_new(bool remote, const std::string& ca_file,
                                                      std::function<int()> driver_socket) {
  base::HttpClientOptions options;
  options.open_socket = std::move(driver_socket);
  options.connect_timeout = std::chrono::seconds(5);
  options.max_redirects = 0;
  if (remote) options.ca_file = ca_file;
  auto client = base::HttpClient::create(std::move(options));
  if (!client) return chrome_fail(ChromeFailureKind::kTransport, "cannot build an HTTP client");
  return std::move(*client);
}

}  // namespace nivra::app
