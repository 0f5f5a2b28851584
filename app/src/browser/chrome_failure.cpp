#include "browser/chrome_failure.hpp"

#include <array>

namespace nivra::app {
namespace {

constexpr std::array<std::string_view, kChromeFailureKindCount> kCodes = {
    "CHROME_CANCELLED",
    "CHROME_UNSUPPORTED_PLATFORM",
    "CHROME_NOT_FOUND",
    "CHROME_VERSION_INVALID",
    "CHROME_METADATA_INVALID",
    "CHROME_DOWNLOAD_FAILED",
    "CHROME_BODY_TOO_LARGE",
    "CHROME_ARCHIVE_INVALID",
    "CHROME_CACHE_INVALID",
    "CHROME_STORAGE",
    "CHROME_DRIVER_START",
    "CHROME_DRIVER_UNAVAILABLE",
    "CHROME_DRIVER_PROTOCOL",
    "CHROME_LOGIN_REQUIRED",
    "CHROME_PAGE_NOT_KREAM",
    "CHROME_AUTH_REJECTED",
    "CHROME_IDENTITY_CHANGED",
    "CHROME_INVALID_RESPONSE",
    "CHROME_TRANSPORT",
    "CHROME_RATE_LIMITED",
    "CHROME_SERVER_UNAVAILABLE",
    "CHROME_SESSION_REVOKED",
    "CHROME_LOGIN_INPUT_INVALID",
    "CHROME_LOGIN_PAGE_CHANGED",
    "CHROME_LOGIN_FORM_UNAVAILABLE",
    "CHROME_LOGIN_SUBMISSION_UNKNOWN",
    "CHROME_LOGIN_ALREADY_SUBMITTED",
};

}  // namespace

std::string_view chrome_failure_code(ChromeFailureKind kind) {
  return kCodes[static_cast<std::size_t>(kind)];
}

std::optional<ChromeFailureKind> chrome_failure_kind(const base::Error& error) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == error.code) return static_cast<ChromeFailureKind>(i);
  return std::nullopt;
}

base::Error chrome_error(ChromeFailureKind kind, std::string detail) {
  return base::Error{std::string(chrome_failure_code(kind)), std::move(detail)};
}

}  // namespace nivra::app
