#include "nivra-base/ids.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <limits>

namespace nivra::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

class OsRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Kernels without getrandom: OpenSSL seeds itself from /dev/urandom.
        std::span<std::uint8_t> rest = out.subspan(done);
        return RAND_bytes(rest.data(), static_cast<int>(rest.size())) == 1;
      }
    }
    return true;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens exactly where the hyphenated form has them
// when `hyphenated` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  Uuid out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return out;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

bool is_v4(const Uuid& u) { return (u[6] >> 4) == 4 && (u[8] & 0xC0) == 0x80; }

}  // namespace

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

std::optional<Uuid> uuid_parse(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return parse_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

std::string uuid_text(const Uuid& uuid) {
  std::string hex = hex_of(uuid);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

bool uuid_text_canonical(std::string_view text, UuidRule rule) {
  auto uuid = parse_digits(text, true);
  if (!uuid || uuid_text(*uuid) != text) return false;
  if (!rule.allow_nil && *uuid == Uuid{}) return false;
  if (rule.require_v4 && !is_v4(*uuid)) return false;
  return true;
}

std::optional<Uuid> uuid_v4_new(RandomSource& random) {
  Uuid u{};
  if (!random.fill(u)) return std::nullopt;
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3F) | 0x80);
  return u;
}

std::optional<std::string> uuid_v4_text(RandomSource& random) {
  auto u = uuid_v4_new(random);
  if (!u) return std::nullopt;
  return uuid_text(*u);
}

std::optional<std::string> random_hex32(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (!random.fill(bytes)) return std::nullopt;
  return hex_of(bytes);
}

std::optional<std::string> token_hex64_from_uuids(RandomSource& random) {
  auto a = uuid_v4_new(random);
  auto b = uuid_v4_new(random);
  if (!a || !b) return std::nullopt;
  return hex_of(*a) + hex_of(*b);
}

std::optional<std::string> random_alnum(std::size_t count, RandomSource& random) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes from 248 up are drawn again, so each of the 62 characters is equally likely.
  constexpr std::uint8_t kLimit = 248;
  std::string out;
  out.reserve(count);
  std::array<std::uint8_t, 32> pool{};
  while (out.size() < count) {
    if (!random.fill(pool)) return std::nullopt;
    for (auto b : pool) {
      if (b < kLimit && out.size() < count) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

std::optional<std::uint64_t> decimal_id_u64(std::string_view text, DecimalIdRule rule) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text[0] == '0' && (text.size() > 1 || !rule.allow_zero)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> decimal_id_i64(std::string_view text, DecimalIdRule rule) {
  auto v = decimal_id_u64(text, rule);
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

bool workspace_known(std::string_view workspace) {
  return workspace == "lab-main" || workspace == "lab-alt" || workspace == "lab-stress";
}

Status workspace_check(std::string_view workspace) {
  if (!workspace_known(workspace)) return fail("INVALID_WORKSPACE", "시험 작업공간을 확인해 주세요.");
  return {};
}

bool identifier_text_valid(std::string_view text) {
  return !text.empty() && text.size() <= 256 && text.find('\0') == std::string_view::npos &&
         text.find("://") == std::string_view::npos;
}

}  // namespace nivra::base
