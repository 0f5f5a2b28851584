#include "connection/connection_member.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using Clock = std::chrono::steady_clock;
using nivra::base::Error;
using nivra::base::HttpResponse;

constexpr std::uint64_t kBodyCap = 65536;
constexpr std::size_t kPiece = 4096;
constexpr auto kRequestBudget = std::chrono::seconds(15);
constexpr std::string_view kUserAgent = "NIVRA-Stoneleaf/0.4 native-member";

auto fail(std::string_view code) { return std::unexpected(Error{std::string(code), {}}); }

bool is_timeout(const Error& e) { return e.code == nivra::base::kHttpTimedOut; }

// Reads the whole body within 65,536 bytes and 15 s from `started`.
nivra::base::Result<std::string> member_body_read(HttpResponse& reply, Clock::time_point started) {
  if (auto declared = reply.declared_length(); declared && *declared > kBodyCap) return fail("MEMBER_BODY_TOO_LARGE");
  const auto deadline = started + kRequestBudget;
  std::string body;
  for (;;) {
    if (Clock::now() > deadline) return fail("MEMBER_TRANSPORT");
    const std::size_t room = static_cast<std::size_t>(kBodyCap + 1 - body.size());
    auto piece = reply.read_some(std::min(kPiece, room), deadline);
    if (!piece) return fail("MEMBER_TRANSPORT");
    if (Clock::now() > deadline) return fail("MEMBER_TRANSPORT");
    if (piece->empty()) return body;
    body += *piece;
    if (body.size() > kBodyCap) return fail("MEMBER_BODY_TOO_LARGE");
  }
}

bool local_redirect(std::string_view location) {
  if (location.empty() || location.size() > 2048 || location[0] != '/') return false;
  if (location.size() > 1 && location[1] == '/') return false;
  for (unsigned char c : location)
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  return true;
}

std::string form_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

nivra::base::Result<nivra::base::HttpClient> session_client(const MemberSettings& settings) {
  nivra::base::HttpClientOptions options;
  options.cookies = true;
  options.user_agent = std::string(kUserAgent);
  options.max_redirects = 0;
  options.ca_file = settings.ca_file;
  auto client = nivra::base::HttpClient::create(options);
  if (!client) return fail("MEMBER_TRANSPORT");
  return client;
}

// The identity request; sets the session's marks and user id, returns the identity.
nivra::base::Result<MemberIdentity> member_me_request(MemberSession& session) {
  session.last_failure_timed_out = false;
  session.incomplete_profile = false;
  if (!session.client) return fail("MEMBER_SESSION_REVOKED");
  const auto started = Clock::now();
  nivra::base::HttpRequest request;
  request.method = "GET";
  request.url = session.settings.base_url + "/api/me";
  request.timeout = kRequestBudget;
  auto reply = session.client->send(request);
  if (!reply) {
    if (is_timeout(reply.error())) {
      session.last_failure_timed_out = true;
      return fail("MEMBER_TRANSPORT");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestBudget - (Clock::now() - started));
    request.timeout = std::max(left, std::chrono::milliseconds(1000));
    reply = session.client->send(request);
    if (!reply) {
      session.last_failure_timed_out = is_timeout(reply.error());
      return fail("MEMBER_TRANSPORT");
    }
  }
  const int status = reply->status();
  if (status == 401 || status == 403) return fail("MEMBER_AUTH_REJECTED");
  if (status == 429) return fail("MEMBER_RATE_LIMITED");
  if (status >= 500 && status <= 599) return fail("MEMBER_SERVER_UNAVAILABLE");
  if (status >= 300 && status <= 399) return fail("MEMBER_REDIRECT_REJECTED");
  if (status != 200) return fail("MEMBER_INVALID_RESPONSE");
  auto body = member_body_read(*reply, started);
  if (!body) return std::unexpected(body.error());
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("MEMBER_INVALID_RESPONSE");
  auto ok = doc.find("ok");
  auto profile = doc.find("profile");
  if (ok == doc.end() || !ok->is_boolean() || !ok->get<bool>() || profile == doc.end() || !profile->is_object())
    return fail("MEMBER_INVALID_RESPONSE");
  auto id = profile->find("user_id");
  auto name = profile->find("username");
  const bool name_ok = name != profile->end() && name->is_string();
  if ((id == profile->end() || id->is_null()) && name_ok && name->get<std::string>() == session.username)
    session.incomplete_profile = true;
  // A JSON integer from 1 to 2^64-1 (a lexeme like 12.0 or 1e3 is not one).
  std::uint64_t user_id = 0;
  if (id == profile->end() || !name_ok) return fail("MEMBER_INVALID_RESPONSE");
  if (id->is_number_unsigned())
    user_id = id->get<std::uint64_t>();
  else if (id->is_number_integer() && id->get<std::int64_t>() > 0)
    user_id = static_cast<std::uint64_t>(id->get<std::int64_t>());
  if (user_id == 0) return fail("MEMBER_INVALID_RESPONSE");
  if (name->get<std::string>() != session.username) return fail("MEMBER_IDENTITY_CHANGED");
  if (session.user_id && *session.user_id != user_id) return fail("MEMBER_IDENTITY_CHANGED");
  session.user_id = user_id;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (now < 0) return fail("MEMBER_TRANSPORT");
  return MemberIdentity{member_digest("nivra-member-v1", session.settings.base_url, std::to_string(user_id)),
                        member_digest("nivra-member-name-v1", session.settings.base_url, session.username),
                        static_cast<std::int64_t>(now)};
}

}  // namespace

void member_session_clear(MemberSession& session) {
  session.client.reset();
  session.username.clear();
  session.user_id.reset();
  session.member_hash.reset();
}

void member_session_identity_restore(MemberSession& session, const MemberIdentity& id) {
  session.member_hash = id.member_hash;
  session.member_name_hash = id.member_name_hash;
  session.verified_at = id.verified_at;
}

bool member_code_transient(std::string_view code) {
  return code == "MEMBER_TRANSPORT" || code == "MEMBER_RATE_LIMITED" || code == "MEMBER_SERVER_UNAVAILABLE";
}

std::optional<MemberIdentity> member_session_identity(const MemberSession& session) {
  if (!session.member_hash) return std::nullopt;
  return MemberIdentity{*session.member_hash, session.member_name_hash, session.verified_at};
}

std::string member_digest(std::string_view label, std::string_view base_url, std::string_view value) {
  return nivra::base::nul_tagged_digest(label, {base_url, value});
}

nivra::base::Result<std::string> member_login_input(std::string_view username, std::string_view password) {
  const std::string_view trimmed = nivra::base::trim_white_space(username);
  if (trimmed.empty() || trimmed.size() > 256 || password.empty() || password.size() > 4096 ||
      !nivra::base::char_count(trimmed) || !nivra::base::char_count(password) ||
      !nivra::base::free_of_controls(trimmed) || !nivra::base::free_of_controls(password))
    return fail("MEMBER_INVALID_INPUT");
  return std::string(trimmed);
}

nivra::base::Result<MemberSession> member_login(const MemberSettings& settings, std::string_view username,
                                                std::string_view password) {
  auto name = member_login_input(username, password);
  if (!name) return std::unexpected(name.error());
  auto client = session_client(settings);
  if (!client) return std::unexpected(client.error());
  const auto started = Clock::now();
  nivra::base::HttpRequest request;
  request.method = "POST";
  request.url = settings.base_url + "/login";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = "username=" + form_escape(*name) + "&password=" + form_escape(password) + "&next=%2F";
  request.timeout = kRequestBudget;
  auto reply = client->send(request);
  if (!reply) return fail("MEMBER_TRANSPORT");
  const int status = reply->status();
  if (status == 429) return fail("MEMBER_RATE_LIMITED");
  if (status >= 500 && status <= 599) return fail("MEMBER_SERVER_UNAVAILABLE");
  if (status != 301 && status != 302 && status != 303) return fail("MEMBER_AUTH_REJECTED");
  auto location = reply->header("Location");
  if (!location || !local_redirect(*location)) return fail("MEMBER_REDIRECT_REJECTED");
  if (auto body = member_body_read(*reply, started); !body) return std::unexpected(body.error());
  MemberSession session;
  session.settings = settings;
  session.username = *name;
  session.client = std::move(*client);
  if (auto id = member_me_fetch(session, false); !id) return std::unexpected(id.error());
  return session;
}

nivra::base::Result<MemberIdentity> member_me_fetch(MemberSession& session, bool keep_incomplete) {
  session.member_hash.reset();
  auto id = member_me_request(session);
  if (id) {
    member_session_identity_restore(session, *id);
    return id;
  }
  if (member_code_transient(id.error().code)) return id;
  if (!(keep_incomplete && session.incomplete_profile)) member_session_clear(session);
  return id;
}

nivra::base::Result<MemberIdentity> member_session_recheck(MemberSession& session) {
  const std::optional<MemberIdentity> before = member_session_identity(session);
  auto id = member_me_fetch(session, true);
  if (id) return id;
  if (member_code_transient(id.error().code) && !session.incomplete_profile) {
    if (before) member_session_identity_restore(session, *before);
    return id;
  }
  if (session.incomplete_profile) member_session_clear(session);
  return id;
}

}  // namespace nivra::app
