#include "collection/collection_failure_codes.hpp"

#include <algorithm>
#include <string>

#include "connection/connection_relogin_retry.hpp"

namespace nivra::app {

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
  // The connection's sign-in phases hold the one list of passing codes.
  if (!connection_relogin_passing_code(std::string(code))) return std::nullopt;
  return code;
}

}  // namespace nivra::app
