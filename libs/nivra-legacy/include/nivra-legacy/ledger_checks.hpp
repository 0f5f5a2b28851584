#pragma once
// The ledger's shared value checks. Each is a pure function of its input, reports with
// a ledger error and never repairs what it is given.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

// At most 4,096 bytes and no NUL byte; INVALID_DATA otherwise.
LedgerStatus ledger_text_check(std::string_view text);

// True unless exactly 64 bytes of "0"-"9" and "a"-"f"; callers choose the code.
bool ledger_digest_text_invalid(std::string_view text);

// The calendar day: a canonical "YYYY-MM-DD" gives itself; an RFC 3339 date-time gives
// its day in Korean Standard Time; anything else is INVALID_DATA.
LedgerResult<std::string> ledger_date_text(std::string_view text);
std::optional<std::string> ledger_date_text_opt(std::string_view text);

// 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string ledger_digest_hex(std::string_view bytes);

// The next text at or after `from` equal to `text` and the position after it; none
// (and the end position) when there is none.
struct TextFind {
  std::optional<std::size_t> index;
  std::size_t next = 0;
};
TextFind ledger_text_list_find(std::span<const std::string> list, std::size_t from, std::string_view text);

}  // namespace nivra::legacy
