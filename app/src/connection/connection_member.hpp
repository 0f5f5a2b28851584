#pragma once
// The member side of the sign-in: the vendor service's sign-in request, the
// identity request that proves the member session still holds and who the
// member is, and the member digests kept instead of the member's identity.
// Every failure is one of ten MEMBER_ codes (code only, no message); three of
// them are transient. Reply bodies are never kept or logged.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"
#include "nivra-base/http_client.hpp"

namespace nivra::app {

// Where and how the vendor service is reached. `base_url` is an https address
// of scheme and host without a trailing slash; it also enters the digests.
struct MemberSettings {
  std::string base_url;
  std::string ca_file;  // test CA; empty: the system's store
};

// The identity of a member session: present only while `member_hash` is.
struct MemberIdentity {
  std::string member_hash;       // 64 lowercase hex
  std::string member_name_hash;  // 64 lowercase hex
  std::int64_t verified_at = 0;  // epoch milliseconds
};

struct MemberSession {
  MemberSettings settings;
  std::optional<std::uint64_t> user_id;
  std::string username;  // trimmed; empty once cleared
  std::optional<std::string> member_hash;
  std::string member_name_hash;
  std::int64_t verified_at = 0;
  std::optional<nivra::base::HttpClient> client;  // holds the session cookies; none once cleared
  bool last_failure_timed_out = false;
  bool incomplete_profile = false;
};

// Forgets the member session: its client (and so its cookies), username, user id
// and identity.
void member_session_clear(MemberSession& session);
// Puts an identity the session held before back in place.
void member_session_identity_restore(MemberSession& session, const MemberIdentity& id);

// MEMBER_TRANSPORT, MEMBER_RATE_LIMITED and MEMBER_SERVER_UNAVAILABLE.
bool member_code_transient(std::string_view code);

// The member's identity when the session carries one.
std::optional<MemberIdentity> member_session_identity(const MemberSession& session);

// Lowercase hex SHA-256 of label, 0x00, base URL, 0x00, value.
std::string member_digest(std::string_view label, std::string_view base_url, std::string_view value);

// The input rules of the sign-in: trimmed username 1..256 bytes, password
// 1..4096 bytes, no control character in either. MEMBER_INVALID_INPUT else.
// Returns the trimmed username.
nivra::base::Result<std::string> member_login_input(std::string_view username, std::string_view password);

// Signs the member in (POST <base>/login as a form, a local redirect expected)
// and runs the first identity check. A new session with its identity, or the
// member failure code; nothing is sent when the input rules fail.
nivra::base::Result<MemberSession> member_login(const MemberSettings& settings, std::string_view username,
                                                std::string_view password);

// One identity check (GET <base>/api/me) on the session; stores and returns the
// identity. A final failure clears the session (client, username, user id)
// unless `keep_incomplete` and the reply only lacked the user id.
nivra::base::Result<MemberIdentity> member_me_fetch(MemberSession& session, bool keep_incomplete);

// member_me_fetch keeping incomplete profiles; a transient failure puts back
// the identity the session had; an incomplete profile then clears it.
nivra::base::Result<MemberIdentity> member_session_recheck(MemberSession& session);

}  // namespace nivra::app
