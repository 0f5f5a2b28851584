#include "nivra-base/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

#include "nivra-base/hex.hpp"
#include "nivra-base/json_escape.hpp"

namespace nivra::base {

namespace {

// Fetched once: an implicit fetch on every init would cost a provider lookup per digest.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

std::array<char, 8> u64_bytes(std::uint64_t value, std::endian order) {
  std::array<char, 8> out{};
  for (int i = 0; i < 8; ++i) {
    auto byte = static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
    out[order == std::endian::little ? i : 7 - i] = byte;
  }
  return out;
}

// Writes a decimal integer as one piece.
template <class Int>
bool write_integer(ByteSink& sink, Int value) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc{}) return false;
  return sink.put(std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
}

}  // namespace

Sha256Builder::Sha256Builder() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  try {
    start(ctx_);
  } catch (...) {
    EVP_MD_CTX_free(ctx_);
    throw;
  }
}

Sha256Builder::~Sha256Builder() { EVP_MD_CTX_free(ctx_); }

Sha256Builder::Sha256Builder(Sha256Builder&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      pending_(other.pending_),
      pending_size_(std::exchange(other.pending_size_, 0)) {}

Sha256Builder& Sha256Builder::operator=(Sha256Builder&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    pending_ = other.pending_;
    pending_size_ = std::exchange(other.pending_size_, 0);
  }
  return *this;
}

Sha256Builder Sha256Builder::clone() const {
  Sha256Builder copy;
  if (EVP_MD_CTX_copy_ex(copy.ctx_, ctx_) != 1) throw std::bad_alloc();
  copy.pending_ = pending_;
  copy.pending_size_ = pending_size_;
  return copy;
}

// SHA-256 updates cannot fail on an initialised context.
void Sha256Builder::flush() {
  if (pending_size_ > 0) EVP_DigestUpdate(ctx_, pending_.data(), pending_size_);
  pending_size_ = 0;
}

bool Sha256Builder::put(std::string_view bytes) {
  if (bytes.size() <= pending_.size() - pending_size_) {
    std::memcpy(pending_.data() + pending_size_, bytes.data(), bytes.size());
    pending_size_ += bytes.size();
    return true;
  }
  flush();
  if (bytes.size() >= pending_.size()) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
  } else {
    std::memcpy(pending_.data(), bytes.data(), bytes.size());
    pending_size_ = bytes.size();
  }
  return true;
}

void Sha256Builder::put_byte(std::uint8_t value) {
  char c = static_cast<char>(value);
  put(std::string_view(&c, 1));
}

void Sha256Builder::put_u64(std::uint64_t value, std::endian order) {
  auto bytes = u64_bytes(value, order);
  put(std::string_view(bytes.data(), bytes.size()));
}

void Sha256Builder::put_i64(std::int64_t value, std::endian order) {
  put_u64(static_cast<std::uint64_t>(value), order);
}

void Sha256Builder::put_framed(std::string_view bytes, std::endian order) {
  put_u64(bytes.size(), order);
  put(bytes);
}

void Sha256Builder::put_presence(bool present) { put_byte(present ? 1 : 0); }

void Sha256Builder::put_optional_framed(std::optional<std::string_view> bytes, std::endian order) {
  put_presence(bytes.has_value());
  if (bytes) put_framed(*bytes, order);
}

void Sha256Builder::put_optional_i64(std::optional<std::int64_t> value, std::endian order) {
  put_presence(value.has_value());
  if (value) put_i64(*value, order);
}

void Sha256Builder::put_nul_tagged(std::string_view tag, std::initializer_list<std::string_view> texts) {
  put(tag);
  for (std::string_view text : texts) {
    put_byte(0);
    put(text);
  }
}

std::string Sha256Builder::finish_bytes() {
  flush();
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
    throw std::bad_alloc();
  start(ctx_);
  return out;
}

std::string Sha256Builder::finish_hex() { return hex_lower(finish_bytes()); }

std::string Sha256Builder::finish_fingerprint16() { return hex_lower(finish_bytes().substr(0, 8)); }

std::uint64_t Sha256Builder::finish_prefix_u64_be() {
  std::string digest = finish_bytes();
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(digest[i]);
  return value;
}

namespace {
// One builder per thread for the one-shot digests: a builder starts afresh after each
// finish, so reusing it saves a context allocation and set-up for every short digest.
// Should finishing fail, the builder is replaced so no half-used context is reused.
template <class Finish>
std::string one_shot(std::string_view bytes, Finish&& finish) {
  thread_local Sha256Builder builder;
  try {
    builder.put(bytes);
    return finish(builder);
  } catch (...) {
    builder = Sha256Builder();
    throw;
  }
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return one_shot(bytes, [](Sha256Builder& b) { return b.finish_hex(); });
}

std::string sha256_bytes(std::string_view bytes) {
  return one_shot(bytes, [](Sha256Builder& b) { return b.finish_bytes(); });
}

std::string nul_tagged_digest(std::string_view tag, std::initializer_list<std::string_view> texts) {
  Sha256Builder b;
  b.put_nul_tagged(tag, texts);
  return b.finish_hex();
}

std::string length_prefixed_digest(std::span<const std::string_view> parts, std::endian order) {
  Sha256Builder b;
  for (std::string_view part : parts) b.put_framed(part, order);
  return b.finish_hex();
}

std::string length_prefixed_digest(std::initializer_list<std::string_view> parts, std::endian order) {
  return length_prefixed_digest(std::span<const std::string_view>(parts.begin(), parts.size()), order);
}

std::string identity_digest_parts(std::span<const std::string_view> parts) {
  return length_prefixed_digest(parts, std::endian::big);
}

std::string identity_digest_parts(std::initializer_list<std::string_view> parts) {
  return length_prefixed_digest(parts, std::endian::big);
}

JsonElementWriter json_element_text(std::string_view text) {
  return [text](ByteSink& sink) { return json_write_string(sink, text); };
}

JsonElementWriter json_element_i64(std::int64_t value) {
  return [value](ByteSink& sink) { return write_integer(sink, value); };
}

JsonElementWriter json_element_u64(std::uint64_t value) {
  return [value](ByteSink& sink) { return write_integer(sink, value); };
}

JsonElementWriter json_element_bool(bool value) {
  return [value](ByteSink& sink) { return sink.put(value ? "true" : "false"); };
}

JsonElementWriter json_element_null() {
  return [](ByteSink& sink) { return sink.put("null"); };
}

bool write_domain_array(ByteSink& sink, std::string_view tag, std::span<const JsonElementWriter> elements) {
  if (!sink.put("[") || !json_write_string(sink, tag)) return false;
  for (const auto& element : elements) {
    if (!sink.put(",") || !element || !element(sink)) return false;
  }
  return sink.put("]");
}

std::optional<std::string> domain_digest(std::string_view tag, std::span<const JsonElementWriter> elements) {
  Sha256Builder b;
  if (!write_domain_array(b, tag, elements)) return std::nullopt;
  return b.finish_hex();
}

std::optional<std::string> domain_digest(std::string_view tag, std::initializer_list<JsonElementWriter> elements) {
  return domain_digest(tag, std::span<const JsonElementWriter>(elements.begin(), elements.size()));
}

}  // namespace nivra::base
