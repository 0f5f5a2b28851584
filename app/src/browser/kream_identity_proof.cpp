#include "browser/kream_identity_proof.hpp"

#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_trace.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::app {

namespace {

using nlohmann::json;
using K = ChromeFailureKind;

constexpr auto kProofTimeout = std::chrono::seconds(15);

}  // namespace

base::Result<std::string> kream_me_path() {
  auto key = base::uuid_v4_text();
  if (!key) return chrome_fail(K::kTransport, "no randomness for the request key");
  return "/api/users/me?request_key=" + *key;
}

base::Result<std::uint64_t> kream_me_user_id(const json& reply) {
  const json* holder = &reply;
  if (reply.is_object() && reply.contains("user") && reply["user"].is_object()) holder = &reply["user"];
  if (!holder->is_object() || !holder->contains("id")) return chrome_fail(K::kInvalidResponse);
  const json& id = (*holder)["id"];
  if (id.is_number_unsigned() && id.get<std::uint64_t>() > 0) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  if (id.is_string()) {
    const std::string& text = id.get_ref<const std::string&>();
    if (text.empty() || text.size() > 20) return chrome_fail(K::kInvalidResponse);
    std::uint64_t v = 0;
    for (char ch : text) {
      if (ch < '0' || ch > '9') return chrome_fail(K::kInvalidResponse);
      const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
      if (v > (UINT64_MAX - d) / 10) return chrome_fail(K::kInvalidResponse);
      v = v * 10 + d;
    }
    if (v > 0) return v;
  }
  return chrome_fail(K::kInvalidResponse);
}

std::string kream_account_digest(const OriginTable& origins, std::uint64_t user_id) {
  return base::identity_digest_parts({"nivra-kream-account-v1", origins.api_origin, std::to_string(user_id)});
}

base::Result<KreamApiReply> kream_me_request(const OriginTable& origins, const BrowserCredential& credential,
                                             std::string_view path, std::uint64_t limit) {
  auto client = chrome_http_client_new(true, origins.ca_file);
  if (!client) return std::unexpected(client.error());
  base::HttpRequest request;
  request.url = origins.api_origin + std::string(path);
  request.timeout = kProofTimeout;
  auto headers = kream_request_headers(origins, credential);
  if (!headers) return std::unexpected(headers.error());
  request.headers = std::move(*headers);
  auto reply = client->send(request);
  if (!reply) return chrome_fail(K::kTransport, "the identity proof got no reply");
  kream_trace_write("native-me", "GET", path, std::to_string(reply->status()));
  KreamApiReply out;
  out.status = reply->status();
  if (auto after = reply->header("Retry-After")) out.retry_after = std::string(*after);
  if (out.status != 200) return out;
  auto body = http_body_read_capped(*reply, limit);
  if (!body) return std::unexpected(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace nivra::app
