#include "market_read/request_step.hpp"

namespace nivra::app {

using K = ChromeFailureKind;

std::optional<StatusClass> read_status_class(int status) {
  if (status == 200) return std::nullopt;
  if (status == 0) return StatusClass{K::kTransport, ReadClass::kConnectionLost};
  if (status == 401) return StatusClass{K::kAuthRejected, ReadClass::k401};
  if (status == 403) return StatusClass{K::kAuthRejected, ReadClass::k403};
  if (status == 429) return StatusClass{K::kRateLimited, ReadClass::k429};
  if (status >= 500 && status <= 599) return StatusClass{K::kServerUnavailable, ReadClass::k5xx};
  if (status >= 201 && status <= 299) return StatusClass{K::kInvalidResponse, ReadClass::k2xxUnexpected};
  if (status >= 300 && status <= 399) return StatusClass{K::kInvalidResponse, ReadClass::k3xxRedirect};
  if (status >= 400 && status <= 499) return StatusClass{K::kInvalidResponse, ReadClass::kOther4xx};
  return StatusClass{K::kInvalidResponse, ReadClass::kOtherStatus};
}

bool read_is_counted(const ReadScope& scope, bool collection_active) {
  return scope.collection && collection_active && !scope.work_flow && !scope.bid_read;
}

ReadPacing read_pacing_choose(const ReadScope& scope, bool collection_active, std::uint8_t pace,
                              std::uint64_t session_pace) {
  using std::chrono::seconds;
  if (!scope.work_flow && !collection_active && !scope.bid_read) return {ReadPacing::Mark::kSearch, seconds(2)};
  if (pace == 2 && read_is_counted(scope, collection_active))
    return {ReadPacing::Mark::kRequest, seconds(static_cast<seconds::rep>(session_pace))};
  if (scope.work_flow && !collection_active && !scope.bid_read) return {ReadPacing::Mark::kRequest, seconds(2)};
  return {ReadPacing::Mark::kRequest, pace == 2 ? seconds(10) : seconds(2)};
}

}  // namespace nivra::app
