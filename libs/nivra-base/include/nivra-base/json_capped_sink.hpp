#pragma once
// Sinks with a byte cap, for bodies whose size the format bounds: a capped buffer that
// keeps the bytes, and a counting sink that only measures them.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nivra-base/byte_sink.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/json_writer.hpp"

namespace nivra::base {

// Appends pieces to its own buffer while the total stays at or below `cap`: a piece
// that brings the buffer to exactly the cap is taken; one that would pass it is refused
// whole, leaves the buffer as it was and marks the sink overflowed. Overflow is sticky:
// every later piece is refused too.
class CappedSink final : public ByteSink {
 public:
  explicit CappedSink(std::size_t cap) : cap_(cap) {}
  bool put(std::string_view bytes) override;
  // Grows the buffer ahead of a large piece, never past the cap, so a body that ends
  // near its cap is not copied into a doubled buffer for its last few bytes.
  std::string* append_target(std::size_t size) override;

  bool overflowed() const { return overflowed_; }
  std::size_t cap() const { return cap_; }
  const std::string& bytes() const { return buffer_; }
  std::string take() { return std::move(buffer_); }

 private:
  std::string buffer_;
  std::size_t cap_;
  bool overflowed_ = false;
};

// Counts the bytes put through it without keeping them. Refuses (and marks itself
// overflowed, stickily) a piece that would take the count past `cap` or past what
// size_t holds, so a measure never wraps.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(std::size_t cap = std::numeric_limits<std::size_t>::max()) : cap_(cap) {}
  bool put(std::string_view bytes) override;

  std::size_t count() const { return count_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t count_ = 0;
  std::size_t cap_;
  bool overflowed_ = false;
};

// How a capped encoding ended. Overflow wins over any failure of the writer, since the
// writer's failure is then only the refused piece seen from above.
enum class CappedOutcome : std::uint8_t { kOk, kLimitExceeded, kInvalid };

// kLimitExceeded when the sink overflowed; else kInvalid when the writer failed or the
// bytes are not UTF-8; else kOk.
CappedOutcome capped_outcome(const CappedSink& sink, bool writer_ok);

// Writes one value under a byte cap: `write` gets a compact JsonWriter over a fresh
// CappedSink and writes the value (it may also write nothing and return false to report
// a failure of its own). Returns the bytes, `on_limit` when the cap was passed, or
// `on_invalid` for any other failure, the caller's codes and messages as they are.
template <class Write>
Result<std::string> json_encode_capped(std::size_t cap, Write&& write, Error on_limit,
                                       Error on_invalid) {
  CappedSink sink(cap);
  JsonWriter writer(sink);
  bool callback_ok = true;
  if constexpr (std::is_same_v<decltype(write(writer)), bool>)
    callback_ok = write(writer);
  else
    write(writer);
  switch (capped_outcome(sink, writer.ok() && callback_ok)) {
    case CappedOutcome::kOk: return sink.take();
    case CappedOutcome::kLimitExceeded: return std::unexpected(std::move(on_limit));
    case CappedOutcome::kInvalid: break;
  }
  return std::unexpected(std::move(on_invalid));
}

}  // namespace nivra::base
