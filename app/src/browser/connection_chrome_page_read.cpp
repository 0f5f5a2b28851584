#include "browser/connection_chrome_page_read.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_request_headers.hpp"
#include "browser/kream_trace.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {
namespace {

constexpr auto kPageFetchTimeout = std::chrono::seconds(20);

// The host as a JavaScript regular-expression literal piece.
std::string regex_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}/").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool has_control(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

}  // namespace

std::string page_read_script(const OriginTable& origins) {
  return "const done=arguments[arguments.length-1],url=arguments[0],headers=arguments[1],limit=arguments[2];"
         "if(!/^https:\\/\\/([a-z0-9-]+\\.)*" + regex_escaped(origins.web_host) + "(\\/|$)/.test(location.href)||"
         "!['interactive','complete'].includes(document.readyState)){done({sent:false});return;}"
         "const controller=new AbortController(),timer=setTimeout(()=>controller.abort(),12000);"
         "fetch(url,{method:'GET',headers,credentials:'omit',redirect:'manual',signal:controller.signal})"
         ".then(async r=>{const retryAfter=r.headers.get('Retry-After');const text=await r.text();clearTimeout(timer);"
         "done({sent:true,status:r.status,retryAfter,body:text.length>limit?null:text});})"
         ".catch(()=>{clearTimeout(timer);done({sent:true,status:0,retryAfter:null,body:null});});";
}

std::uint64_t page_read_reply_cap(std::uint64_t limit) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (limit > kMax / 6) return kMax;
  std::uint64_t six = limit * 6;
  return six > kMax - 4096 ? kMax : six + 4096;
}

base::Result<PageFetchReply> webdriver_page_fetch(const ChromeSession& session, std::string_view url,
                                                  const std::vector<base::HttpHeader>& prepared, std::uint64_t limit,
                                                  const OriginTable& origins) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& h : prepared)
    if (has_control(h.value) || has_control(h.name))
      return chrome_fail(ChromeFailureKind::kTransport, "a prepared header cannot be sent");
  for (const auto& h : prepared) {
    std::string name = base::ascii_lower(h.name);
    if (name != "authorization" && !name.starts_with("x-kream-")) continue;
    if (!kream_header_value_plain(h.value))
      return chrome_fail(ChromeFailureKind::kInvalidResponse, "a marketplace header value is not plain ASCII");
    headers[name] = h.value;
  }
  auto path = webdriver_session_path(session, "/execute/async");
  if (!path) return std::unexpected(path.error());

  nlohmann::json body{{"script", page_read_script(origins)},
                      {"args", nlohmann::json::array({std::string(url), headers, limit})}};
  const base::HttpRequest request = webdriver_script_request(session, *path, body.dump(), kPageFetchTimeout);
  auto reply = session.driver_client().send(request);
  if (!reply) return chrome_fail(ChromeFailureKind::kTransport, "driver request failed: " + reply.error().code);
  if (reply->status() < 200 || reply->status() > 299)
    return chrome_fail(ChromeFailureKind::kDriverProtocol, "driver status " + std::to_string(reply->status()));
  auto bytes = http_body_read_capped(*reply, page_read_reply_cap(limit));
  if (!bytes) return std::unexpected(bytes.error());

  auto protocol = [](std::string why) { return chrome_fail(ChromeFailureKind::kDriverProtocol, std::move(why)); };
  auto tree = base::json_tree_parse(*bytes, base::DuplicateKeys::kLastWins);
  if (!tree || !tree->is_object()) return protocol("driver reply is not a JSON object");
  auto value = tree->find("value");
  if (value == tree->end() || !value->is_object()) return protocol("the script's result is not an object");
  auto sent = value->find("sent");
  if (sent == value->end() || !sent->is_boolean() || !sent->get<bool>())
    return chrome_fail(ChromeFailureKind::kPageNotKream, "the tab is not on a loaded marketplace page");
  auto status = value->find("status");
  if (status == value->end() || !status->is_number_unsigned() || status->get<std::uint64_t>() > 599)
    return protocol("the script's status is not 0-599");
  PageFetchReply result;
  result.status = static_cast<unsigned>(status->get<std::uint64_t>());
  if (auto r = value->find("retryAfter"); r != value->end() && r->is_string()) result.retry_after = r->get<std::string>();
  if (auto b = value->find("body"); b != value->end() && b->is_string()) result.body = b->get<std::string>();

  std::string_view traced = url;
  while (!origins.api_origin.empty() && traced.starts_with(origins.api_origin)) traced.remove_prefix(origins.api_origin.size());
  kream_trace_write("page", "GET", traced, std::to_string(result.status));
  return result;
}

}  // namespace nivra::app
