#pragma once
// Marketplace sessions the fake API knows besides the seller's first one: the
// same seller after the marketplace rotated the access token, and another
// seller. Tests put these tokens into the browser's cookies; the fake's
// GET /api/users/me answers the user id a session belongs to.
#include <cstdint>
#include <string_view>

namespace nivra::fakes {

inline constexpr std::string_view kRotatedKreamToken = "test-access-token-4242-rotated";
inline constexpr std::string_view kOtherKreamToken = "test-access-token-5151";
inline constexpr std::uint64_t kOtherKreamUserId = 5151;

// The user id of `authorization` with the device header `device` ("web;" and the
// device id), when it is one of the sessions above; 0 otherwise.
inline std::uint64_t fake_kream_extra_session_user(std::string_view authorization, std::string_view device,
                                                   std::string_view device_id, std::uint64_t seller_id) {
  if (!device.starts_with("web;") || device.substr(4) != device_id || !authorization.starts_with("Bearer "))
    return 0;
  const std::string_view token = authorization.substr(7);
  if (token == kRotatedKreamToken) return seller_id;
  if (token == kOtherKreamToken) return kOtherKreamUserId;
  return 0;
}

}  // namespace nivra::fakes
