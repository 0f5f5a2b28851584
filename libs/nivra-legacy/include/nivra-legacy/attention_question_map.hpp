#pragma once
// The attention question map an older edition kept in the `attention_ref` column of its
// units: one JSON object whose member names are question references and whose values
// are the reason ("misdelivery", "reason_unknown", their one-member object form, or
// null). Read into a list of (reference, reason) pairs in member order; the source
// reader checks each reference and sorts the unit's questions itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-legacy/ledger_enums.hpp"
#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

inline constexpr std::size_t kAttentionQuestionMapMaxEntries = 128;
inline constexpr std::size_t kAttentionQuestionMapMaxBytes = 131'072;

struct AttentionQuestionMap {
  std::vector<std::pair<std::string, std::optional<CancelAttention>>> entries;
  friend bool operator==(const AttentionQuestionMap&, const AttentionQuestionMap&) = default;
};

// The reader: after each member's name and value, a member past the 128th fails with
// kLimitExceeded ("LIMIT_EXCEEDED"), then a name seen before with kDuplicateKey
// ("duplicate question reference").
template <>
struct LedgerValue<AttentionQuestionMap> {
  static base::JsonStatus read(base::JsonReader& reader, AttentionQuestionMap& out);
};

// A whole `attention_ref` map text: over 131,072 bytes LIMIT_EXCEEDED before it is
// read; the entry limit LIMIT_EXCEEDED; any other failure INVALID_DATA.
LedgerResult<AttentionQuestionMap> attention_question_map_read(std::string_view text);

}  // namespace nivra::legacy
