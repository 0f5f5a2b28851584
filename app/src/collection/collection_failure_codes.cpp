#include "collection/collection_failure_codes.hpp"

#include <algorithm>
#include <string>

namespace nivra::app {

namespace {

constexpr std::array<std::string_view, 6> kPassingSigninFailures = {
    "MEMBER_TRANSPORT",       "MEMBER_RATE_LIMITED", "MEMBER_SERVER_UNAVAILABLE",
    "CHROME_DOWNLOAD_FAILED", "CHROME_DRIVER_START", "CHROME_DRIVER_UNAVAILABLE"};

}  // namespace

bool collection_code_known(std::string_view code) {
  return std::binary_search(kCollectionCodes.begin(), kCollectionCodes.end(), code);
}

base::Error collection_stage_error(std::string_view code) {
  return base::Error{std::string(code), std::string(kCollectionStageMessage)};
}

base::Error collection_binding_cancelled() {
  return base::Error{std::string(kCollectionCancelled), std::string(kCollectionBindingMessage)};
}

std::string_view collection_outcome_code(const base::Error& error) {
  return error.code == kCollectionCancelled ? kCollectionCancelled : kCollectionStorageUncertain;
}

std::optional<std::string_view> collection_signin_failure_passing(std::string_view code) {
  for (auto passing : kPassingSigninFailures)
    if (passing == code) return passing;
  return std::nullopt;
}

}  // namespace nivra::app
