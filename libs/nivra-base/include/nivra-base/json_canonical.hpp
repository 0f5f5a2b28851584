#pragma once
// Canonical re-read: stored bytes count only when writing what they decode to gives
// the same bytes back. The comparison streams (the re-written text is never held).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nivra-base/byte_sink.hpp"
#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_writer.hpp"

namespace nivra::base {

enum class CanonicalStatus : std::uint8_t {
  kEqual,         // decodes, and the writer reproduces the bytes exactly
  kNotCanonical,  // decodes, but the writer's bytes differ (spacing, order, escapes...)
  kInvalid,       // does not decode
};

// A sink that compares what is put through it with an expected text, piece by piece,
// and refuses the first piece that differs or runs past its end.
class ComparingSink final : public ByteSink {
 public:
  explicit ComparingSink(std::string_view expected) : expected_(expected) {}
  bool put(std::string_view bytes) override;
  // True when everything put so far matched and the whole expected text was put.
  bool equal() const { return !differs_ && pos_ == expected_.size(); }

 private:
  std::string_view expected_;
  std::size_t pos_ = 0;
  bool differs_ = false;
};

template <class T>
struct CanonicalRead {
  CanonicalStatus status;
  std::optional<T> value;  // set only for kEqual
};

// Decodes `stored` with `read` (std::string_view -> JsonResult<T>), writes the value
// again with `write` (void(JsonWriter&, const T&), compact layout unless `layout` says
// otherwise) and compares. A decoding failure is kInvalid and its detail is dropped.
template <class T, class Read, class Write>
CanonicalRead<T> json_read_canonical(std::string_view stored, Read&& read, Write&& write,
                                     JsonLayout layout = JsonLayout::kCompact) {
  JsonResult<T> decoded = read(stored);
  if (!decoded) return {CanonicalStatus::kInvalid, std::nullopt};
  ComparingSink sink(stored);
  JsonWriter writer(sink, layout);
  write(writer, *decoded);
  if (!writer.ok() || !sink.equal()) return {CanonicalStatus::kNotCanonical, std::nullopt};
  return {CanonicalStatus::kEqual, std::move(*decoded)};
}

// The check for generic values: the text as a tree sorted by name (duplicates refused,
// default policy) written compact, keys in byte order; or, with `pretty`, in the pretty
// layout with a final line feed.
CanonicalStatus json_tree_canonical(std::string_view stored, bool pretty = false);

}  // namespace nivra::base
