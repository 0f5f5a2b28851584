#include "nivra-legacy/attention_question_map.hpp"

#include <algorithm>

namespace nivra::legacy {

base::JsonStatus LedgerValue<AttentionQuestionMap>::read(base::JsonReader& reader, AttentionQuestionMap& out) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != base::JsonEvent::kBeginObject)
    return base::json_fail(base::JsonErrorKind::kInvalidType, reader.token_offset(), "an attention question map");
  out.entries.clear();
  while (true) {
    event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event == base::JsonEvent::kEndObject) return {};
    const std::size_t at = reader.token_offset();
    std::string name(reader.text());
    std::optional<CancelAttention> reason;
    if (auto ok = ledger_read_value(reader, reason); !ok) return ok;
    if (out.entries.size() == kAttentionQuestionMapMaxEntries)
      return base::json_fail(base::JsonErrorKind::kLimitExceeded, at, "LIMIT_EXCEEDED");
    if (std::ranges::any_of(out.entries, [&](const auto& entry) { return entry.first == name; }))
      return base::json_fail(base::JsonErrorKind::kDuplicateKey, at, "duplicate question reference");
    out.entries.emplace_back(std::move(name), reason);
  }
}

LedgerResult<AttentionQuestionMap> attention_question_map_read(std::string_view text) {
  if (text.size() > kAttentionQuestionMapMaxBytes) return ledger_fail(kLimitExceeded);
  auto map = ledger_read_text<AttentionQuestionMap>(text);
  if (!map) return ledger_fail(map.error().kind == base::JsonErrorKind::kLimitExceeded ? kLimitExceeded : kInvalidData);
  return std::move(*map);
}

}  // namespace nivra::legacy
