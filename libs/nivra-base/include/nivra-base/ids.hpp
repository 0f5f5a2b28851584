#pragma once
// Identifier texts: UUID forms and checks, random ids and tokens, decimal ids,
// the workspace rule and the stored-identifier rule. Randomness comes from a
// RandomSource so tests can script it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` with random bytes; false when the source failed (nothing usable).
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom, OpenSSL RAND_bytes as fallback).
// Safe to use from any thread; lives for the whole process.
RandomSource& os_random();

using Uuid = std::array<std::uint8_t, 16>;

// Reads a UUID in any of the usual notations: 32 hex digits, hyphenated 8-4-4-4-12,
// the hyphenated form in braces, or "urn:uuid:" + hyphenated; hex digits in either
// case. nullopt for anything else.
std::optional<Uuid> uuid_parse(std::string_view text);

// The canonical form: 36 characters, lowercase hex, hyphens after digits 8, 12, 16, 20.
std::string uuid_text(const Uuid& uuid);

struct UuidRule {
  bool allow_nil = false;   // the all-zero UUID passes only when set
  bool require_v4 = false;  // version nibble 4 and the RFC 4122 variant required when set
};

// True when `text` is exactly the canonical form of a UUID that `rule` accepts;
// upper-case digits, braces, URNs and the 32-digit form give false.
bool uuid_text_canonical(std::string_view text, UuidRule rule = {});

// A new random version-4 UUID; nullopt when the random source fails.
std::optional<Uuid> uuid_v4_new(RandomSource& random = os_random());
std::optional<std::string> uuid_v4_text(RandomSource& random = os_random());

// 32 lowercase hex digits from 16 random bytes; nullopt when the source fails.
std::optional<std::string> random_hex32(RandomSource& random = os_random());
// 64 lowercase hex digits: two new version-4 UUIDs written without hyphens.
std::optional<std::string> token_hex64_from_uuids(RandomSource& random = os_random());
// `count` characters from A-Z, a-z and 0-9, each equally likely.
std::optional<std::string> random_alnum(std::size_t count, RandomSource& random = os_random());

struct DecimalIdRule {
  bool allow_zero = false;
};
// A decimal id: 1 to 20 ASCII digits, no sign, no leading zero ("0" only when
// zero is allowed), and the value fits the type. nullopt otherwise.
std::optional<std::uint64_t> decimal_id_u64(std::string_view text, DecimalIdRule rule = {});
std::optional<std::int64_t> decimal_id_i64(std::string_view text, DecimalIdRule rule = {});

// The three workspaces, byte-exact: "lab-main", "lab-alt" and "lab-stress".
bool workspace_known(std::string_view workspace);
// The shared workspace check: INVALID_WORKSPACE "시험 작업공간을 확인해 주세요." for any other text.
Status workspace_check(std::string_view workspace);

// Stored identifier and label texts: 1 to 256 bytes, no NUL byte and no "://"
// (two slashes, or a colon and one slash, pass).
bool identifier_text_valid(std::string_view text);

}  // namespace nivra::base
