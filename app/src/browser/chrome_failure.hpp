#pragma once
// The failure kinds of the controlled browser and its driver transport. Every
// operation on the browser fails with a base::Error whose code is one of these
// kinds' code texts, so callers test kinds with chrome_failure_kind and pass the
// error on unchanged. The order of the kinds is fixed: it is their byte value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::app {

enum class ChromeFailureKind : std::uint8_t {
  kCancelled = 0,
  kUnsupportedPlatform,
  kNotFound,
  kVersionInvalid,
  kMetadataInvalid,
  kDownloadFailed,
  kBodyTooLarge,
  kArchiveInvalid,
  kCacheInvalid,
  kStorage,
  kDriverStart,
  kDriverUnavailable,
  kDriverProtocol,
  kLoginRequired,
  kPageNotKream,
  kAuthRejected,
  kIdentityChanged,
  kInvalidResponse,
  kTransport,
  kRateLimited,
  kServerUnavailable,
  kSessionRevoked,
  kLoginInputInvalid,
  kLoginPageChanged,
  kLoginFormUnavailable,
  kLoginSubmissionUnknown,
  kLoginAlreadySubmitted,
};

inline constexpr std::size_t kChromeFailureKindCount = 27;

// The code text of a kind ("CHROME_CANCELLED", ...).
std::string_view chrome_failure_code(ChromeFailureKind kind);

// The kind whose code text an error carries; none for any other code.
std::optional<ChromeFailureKind> chrome_failure_kind(const base::Error& error);

// An error of that kind. `detail` is an English diagnostic for logs (it never
// holds secrets); the user-facing wording belongs to the front end's table.
base::Error chrome_error(ChromeFailureKind kind, std::string detail = {});
inline std::unexpected<base::Error> chrome_fail(ChromeFailureKind kind, std::string detail = {}) {
  return std::unexpected(chrome_error(kind, std::move(detail)));
}

}  // namespace nivra::app
