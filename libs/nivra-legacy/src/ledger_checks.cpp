#include "nivra-legacy/ledger_checks.hpp"

#include "nivra-base/hex.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/time_text.hpp"

namespace nivra::legacy {

LedgerStatus ledger_text_check(std::string_view text) {
  if (text.size() > 4096 || text.find('\0') != std::string_view::npos) return ledger_fail(kInvalidData);
  return {};
}

bool ledger_digest_text_invalid(std::string_view text) { return !base::is_lower_hex(text, 64); }

LedgerResult<std::string> ledger_date_text(std::string_view text) {
  if (text.size() == 10) {
    // Only the canonical form passes: the date printed again must give the same text.
    auto date = base::calendar_date_parse(text);
    if (!date) return ledger_fail(kInvalidData);
    auto again = base::calendar_date_text(*date);
    if (!again || *again != text) return ledger_fail(kInvalidData);
    return std::string(text);
  }
  auto instant = base::rfc3339_parse(text);
  if (!instant) return ledger_fail(kInvalidData);
  auto day = base::kst_text(*instant, base::KstForm::day);
  if (!day) return ledger_fail(kInvalidData);
  return *day;
}

std::optional<std::string> ledger_date_text_opt(std::string_view text) {
  auto day = ledger_date_text(text);
  if (!day) return std::nullopt;
  return std::move(*day);
}

std::string ledger_digest_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

TextFind ledger_text_list_find(std::span<const std::string> list, std::size_t from, std::string_view text) {
  for (std::size_t i = from; i < list.size(); ++i)
    if (list[i] == text) return {i, i + 1};
  return {std::nullopt, list.size()};
}

}  // namespace nivra::legacy
