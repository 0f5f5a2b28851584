#include "nivra-base/json_capped_sink.hpp"

#include "nivra-base/json_escape.hpp"

namespace nivra::base {

bool CappedSink::put(std::string_view bytes) {
  if (overflowed_ || bytes.size() > cap_ - buffer_.size()) {
    overflowed_ = true;
    return false;
  }
  buffer_.append(bytes);
  return true;
}

bool CountingSink::put(std::string_view bytes) {
  if (overflowed_ || bytes.size() > cap_ - count_) {
    overflowed_ = true;
    return false;
  }
  count_ += bytes.size();
  return true;
}

CappedOutcome capped_outcome(const CappedSink& sink, bool writer_ok) {
  if (sink.overflowed()) return CappedOutcome::kLimitExceeded;
  if (!writer_ok || !utf8_valid(sink.bytes())) return CappedOutcome::kInvalid;
  return CappedOutcome::kOk;
}

}  // namespace nivra::base
