#pragma once
// The identity proof: the marketplace's own answer to GET "/api/users/me" says
// which marketplace account a browser credential belongs to. Here: the proof's
// path, its native request, the reading of the user id, and the account digest
// that names the account everywhere in the program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "browser/kream_request_headers.hpp"
#include "browser/origins.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

inline constexpr std::uint64_t kIdentityProofLimit = 65'536;

// "/api/users/me?request_key=" followed by a new random version-4 UUID (lowercase,
// hyphenated); CHROME_TRANSPORT when no randomness is to be had.
base::Result<std::string> kream_me_path();

// The user id of a proof reply: the "id" of the reply's "user" when that is an
// object (a "user" object without "id" fails even when the reply has one), else
// the reply's own "id". A JSON integer above 0, or a text of 1 to 20 ASCII digits
// (leading zeros allowed) whose value is above 0 and fits 64 bits; anything else
// is CHROME_INVALID_RESPONSE.
base::Result<std::uint64_t> kream_me_user_id(const nlohmann::json& reply);

// The account digest of a marketplace user: the identity digest of
// "nivra-kream-account-v1", the API origin and the id in decimal.
std::string kream_account_digest(const OriginTable& origins, std::uint64_t user_id);

// What the marketplace answered: the status, the body (read only for a 200, at
// most `limit` bytes) and the first Retry-After header.
struct KreamApiReply {
  int status = 0;
  std::string body;
  std::optional<std::string> retry_after;
};

// One native GET of `path` on the marketplace API origin with the credential's
// header set (15 s, no redirects), traced as "native-me". CHROME_TRANSPORT when
// the client cannot be built or the request gets no reply; the header set's and
// the capped body read's own failures pass unchanged.
base::Result<KreamApiReply> kream_me_request(const OriginTable& origins, const BrowserCredential& credential,
                                             std::string_view path, std::uint64_t limit = kIdentityProofLimit);

}  // namespace nivra::app
