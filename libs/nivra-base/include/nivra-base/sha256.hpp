#pragma once
// SHA-256 digests and the byte layouts the program hashes.
//
// Every stored digest is the lowercase hexadecimal SHA-256 of bytes laid out in one
// of a few ways, and each layout is spelled out here so that no caller re-derives it:
//   plain          the bytes as they are (a stored body, a record's compact JSON);
//   domain digest  the compact JSON array ["tag", e1, e2, ...], streamed;
//   NUL-tagged     tag, then 0x00 and a text for each text; no lengths, no terminator;
//   framed fields  lengths and integers as 8-byte numbers in the byte order the
//                  format names, presence bytes before optional fields.
// Byte order is always an argument; there is no default.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nivra-base/byte_sink.hpp"

struct evp_md_ctx_st;

namespace nivra::base {

// A streaming SHA-256 computation. As a ByteSink it takes every piece (put never
// refuses), so any writer can stream straight into a digest without a buffer.
// Each finish_* call ends the computation and leaves the builder empty, ready for
// a new digest. Not thread-safe; move-only.
// The crypto library fails here only when it cannot allocate; that surfaces as
// std::bad_alloc like any other allocation failure.
class Sha256Builder final : public ByteSink {
 public:
  Sha256Builder();
  ~Sha256Builder() override;
  Sha256Builder(Sha256Builder&& other) noexcept;
  Sha256Builder& operator=(Sha256Builder&& other) noexcept;
  Sha256Builder(const Sha256Builder&) = delete;
  Sha256Builder& operator=(const Sha256Builder&) = delete;

  // An independent builder holding the same bytes fed so far: a digest over a shared
  // prefix is taken once and continued along several paths.
  Sha256Builder clone() const;

  // Feeds the bytes unchanged. Always returns true.
  bool put(std::string_view bytes) override;

  // One byte, e.g. the 0x00 after a format tag.
  void put_byte(std::uint8_t value);
  // An unsigned or a two's-complement signed 64-bit value as 8 bytes in `order`.
  void put_u64(std::uint64_t value, std::endian order);
  void put_i64(std::int64_t value, std::endian order);
  // A framed field: the byte length as an unsigned 64-bit number in `order`, then the bytes.
  void put_framed(std::string_view bytes, std::endian order);
  // The presence byte of an optional field: 1 when present, 0 when absent.
  void put_presence(bool present);
  // An optional field: byte 0 when absent, else byte 1 followed by the field.
  void put_optional_framed(std::optional<std::string_view> bytes, std::endian order);
  void put_optional_i64(std::optional<std::int64_t> value, std::endian order);
  // The tag's bytes, then for each text a 0x00 byte and the text's bytes.
  // Nothing after the last text; with no texts only the tag is fed.
  void put_nul_tagged(std::string_view tag, std::initializer_list<std::string_view> texts);

  // The 32 digest bytes.
  std::string finish_bytes();
  // The digest as 64 lowercase hexadecimal digits.
  std::string finish_hex();
  // The first 8 digest bytes as 16 lowercase hexadecimal digits (short fingerprints).
  std::string finish_fingerprint16();
  // The first 8 digest bytes read as an unsigned big-endian number.
  std::uint64_t finish_prefix_u64_be();

 private:
  void flush();

  evp_md_ctx_st* ctx_;
  // Writers put many pieces of a few bytes; they are gathered here so the digest
  // update runs on large blocks.
  std::array<char, 4096> pending_{};
  std::size_t pending_size_ = 0;
};

// One-shot plain digests of `bytes`: 64 lowercase hex digits, or the 32 raw bytes.
std::string sha256_hex(std::string_view bytes);
std::string sha256_bytes(std::string_view bytes);

// NUL-tagged digest: SHA-256 hex of the tag, then 0x00 and each text in order.
// A missing text passed as empty gives the same digest as an empty one.
std::string nul_tagged_digest(std::string_view tag, std::initializer_list<std::string_view> texts);

// Length-prefixed parts: SHA-256 hex over, for each part in order, its byte length as
// an unsigned 64-bit number in `order` followed by its bytes. No tag or separator is
// added; an empty list hashes no bytes at all.
std::string length_prefixed_digest(std::span<const std::string_view> parts, std::endian order);
std::string length_prefixed_digest(std::initializer_list<std::string_view> parts, std::endian order);

// The identity digest of a marketplace account, browser credential or driver session:
// length-prefixed parts with big-endian lengths. Callers put a versioned tag first.
std::string identity_digest_parts(std::span<const std::string_view> parts);
std::string identity_digest_parts(std::initializer_list<std::string_view> parts);

// Writes one element of a domain array as compact JSON into the sink; returns false when
// the element cannot be written or the sink refuses a piece. The JSON writer of the
// caller's records goes inside such a callback.
using JsonElementWriter = std::function<bool(ByteSink&)>;

// Element writers for the common scalar elements. json_element_text keeps a view of
// `text`: the text must outlive the writer. Text that is not valid UTF-8 fails to write.
JsonElementWriter json_element_text(std::string_view text);
JsonElementWriter json_element_i64(std::int64_t value);
JsonElementWriter json_element_u64(std::uint64_t value);
JsonElementWriter json_element_bool(bool value);
JsonElementWriter json_element_null();

// Streams the compact JSON array ["tag",e1,e2,...] into `sink`: '[', the tag as a JSON
// string, then ',' and each element as its writer writes it, then ']'. Returns false
// when the tag is not valid UTF-8, an element writer fails or the sink refuses a piece;
// the sink may then hold part of the array.
bool write_domain_array(ByteSink& sink, std::string_view tag, std::span<const JsonElementWriter> elements);

// Domain digest: the SHA-256 hex of that array, or empty when it could not be written.
std::optional<std::string> domain_digest(std::string_view tag, std::span<const JsonElementWriter> elements);
std::optional<std::string> domain_digest(std::string_view tag, std::initializer_list<JsonElementWriter> elements);

}  // namespace nivra::base
