#include "nivra-base/json_capped_sink.hpp"

#include <algorithm>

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

std::string* CappedSink::append_target(std::size_t size) {
  if (overflowed_ || size > cap_ - buffer_.size()) return nullptr;
  const std::size_t needed = buffer_.size() + size;
  if (needed > buffer_.capacity())
    buffer_.reserve(std::min(cap_, std::max(needed + needed / 4, buffer_.capacity() * 2)));
  return &buffer_;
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
