#pragma once
// The enumerated member values of the ledger records: fixed spellings, compared exactly,
// read as the spelling or as {"spelling":null}, written as the spelling. The ordinal is
// the spelling's position.
#include <cstdint>
#include <string_view>

#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

// `question` of AttentionQuestion.
enum class CancelAttention : std::uint8_t { kMisdelivery, kReasonUnknown };
// `action` of the manual ledger's local unit command.
enum class LocalUnitAction : std::uint8_t { kKeepQuestions, kClearInspectionMark };
// `kind` of a creation reference.
enum class CreationKind : std::uint8_t { kImport, kInitial };
// `kind` of a manual action and of a manual effect.
enum class ManualActionKind : std::uint8_t {
  kKeepUnitQuestions,
  kDeleteUnitForAttention,
  kClearInspectionMark,
  kResolveReviewLink,
};
// `policy` of the trade evidence of an initial-inventory creation proof.
enum class CreationEvidencePolicy : std::uint8_t { kInventoryCurrentBindHistoryV2 };

template <>
struct LedgerEnum<CancelAttention> {
  static constexpr std::string_view kSpellings[] = {"misdelivery", "reason_unknown"};
};
template <>
struct LedgerEnum<LocalUnitAction> {
  static constexpr std::string_view kSpellings[] = {"keepQuestions", "clearInspectionMark"};
};
template <>
struct LedgerEnum<CreationKind> {
  static constexpr std::string_view kSpellings[] = {"import", "initial"};
};
template <>
struct LedgerEnum<ManualActionKind> {
  static constexpr std::string_view kSpellings[] = {"keepUnitQuestions", "deleteUnitForAttention",
                                                    "clearInspectionMark", "resolveReviewLink"};
};
template <>
struct LedgerEnum<CreationEvidencePolicy> {
  static constexpr std::string_view kSpellings[] = {"inventoryCurrentBindHistoryV2"};
};

}  // namespace nivra::legacy
