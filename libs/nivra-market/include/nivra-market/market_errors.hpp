#pragma once
// Market errors with their own message table, the checks every market store operation
// makes on its scope, the scope key and the digest function of the market records.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"
#include "nivra-base/json_reader.hpp"

namespace nivra::market {

// A market error: the code as raised and the Korean message the market table gives it
// (codes outside the table take its last message). The cause of a STORAGE_ERROR or an
// INVALID_DATA is never kept.
using MarketError = base::Error;
template <class T>
using MarketResult = std::expected<T, MarketError>;
using MarketStatus = std::expected<void, MarketError>;

MarketError market_error_new(std::string_view code);
inline std::unexpected<MarketError> market_fail(std::string_view code) {
  return std::unexpected<MarketError>(market_error_new(code));
}

// The failures of storage and of the JSON reader or writer become these two codes; what
// caused them is dropped.
MarketError market_store_error_storage(const base::Error& failure);
MarketError market_error_invalid_data(const base::JsonError& failure);

inline constexpr std::string_view kInvalidData = "INVALID_DATA";
inline constexpr std::string_view kScopeMismatch = "SCOPE_MISMATCH";
inline constexpr std::string_view kTradeEvidenceInvalid = "TRADE_EVIDENCE_INVALID";
inline constexpr std::string_view kTradeWorkroomLimit = "TRADE_WORKROOM_LIMIT";
inline constexpr std::string_view kTraversalEvidenceInvalid = "TRAVERSAL_EVIDENCE_INVALID";

struct MarketScope {
  std::string workspace;
  std::string owner_hash;
  std::string member_hash;
  std::string account_hash;
  std::string driver_hash;
  std::string credential_hash;
  std::uint64_t generation = 0;
  friend bool operator==(const MarketScope&, const MarketScope&) = default;
};

// The identity of the current marketplace session.
struct MarketBinding {
  std::string owner_hash;
  std::string member_hash;
  std::string account_hash;
  std::string driver_hash;
  std::string credential_hash;
  bool bound = false;
};

inline constexpr std::uint64_t kScopeGenerationMax = 9'007'199'254'740'991;  // 2^53 - 1

// INVALID_DATA unless the workspace is 1 to 80 bytes of A-Z a-z 0-9 "-" "_", the
// generation is 1 to 2^53 - 1 and the five digests are 64 lower-case hex digits.
MarketStatus market_scope_check(const MarketScope& scope);
// SHA-256 hex of ["workspace","ownerHash","memberHash","accountHash"] (driver,
// credential and generation take no part), or the scope check's error.
MarketResult<std::string> market_scope_key(const MarketScope& scope);
// SHA-256 hex of the scope's compact JSON text (all seven members).
std::string market_scope_digest(const MarketScope& scope);
// The store's bound scope must equal `scope` (SCOPE_MISMATCH), which must be valid.
MarketStatus market_scope_bound_check(const std::optional<MarketScope>& bound, const MarketScope& scope);
// The scope's five digests must equal a bound session's (SCOPE_MISMATCH).
MarketStatus market_binding_check(const MarketScope& scope, const MarketBinding& binding);
// The scope check, the bound-scope test, then the session's binding at this moment:
// work that talks to the marketplace repeats it around every marketplace step.
MarketStatus market_session_scope_check(const std::optional<MarketScope>& bound, const MarketScope& scope,
                                        const std::function<MarketBinding()>& session);
// Binds `slot` to a copy of `scope` when the binding check passes; else leaves it.
MarketStatus market_scope_bind(std::optional<MarketScope>& slot, const MarketScope& scope,
                               const MarketBinding& binding);

std::string market_digest_hex(std::string_view bytes);
// 1 to 256 bytes, no NUL byte, no "://"; else INVALID_DATA.
MarketStatus market_id_text_check(std::string_view text);
bool market_text_is_url_like(std::string_view text);
// True unless 1 to 40 bytes, a lower-case letter first, then lower-case letters,
// digits and "_".
bool market_token_invalid(std::string_view text);
// 1 to 2,000 bytes, at most 500 characters, no NUL byte, no "://"; else INVALID_DATA.
MarketStatus market_long_text_check(std::string_view text);

}  // namespace nivra::market
