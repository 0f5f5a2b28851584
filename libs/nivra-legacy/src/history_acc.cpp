#include "nivra-legacy/history_acc.hpp"

#include <tuple>

namespace nivra::legacy {

namespace {

const base::RecordMember<HistorySpan> kSpan[] = {
    ledger_field<&HistorySpan::kind>("kind"),
    ledger_field<&HistorySpan::status>("status"),
    ledger_field<&HistorySpan::first>("first"),
    ledger_field<&HistorySpan::last>("last"),
};
const base::RecordMember<HistoryAcc> kAcc[] = {
    ledger_field<&HistoryAcc::spans>("spans"),
    ledger_field<&HistoryAcc::settled>("settled"),
};
const auto kSpanSpec = ledger_spec("HistorySpan", kSpan);
const auto kAccSpec = ledger_spec("HistoryAcc", kAcc);

}  // namespace

const base::RecordSpec<HistorySpan>& LedgerRecord<HistorySpan>::spec() { return kSpanSpec; }
const base::RecordSpec<HistoryAcc>& LedgerRecord<HistoryAcc>::spec() { return kAccSpec; }

base::JsonStatus LedgerValue<I64ListTriple>::read(base::JsonReader& reader, I64ListTriple& out) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != base::JsonEvent::kBeginArray)
    return base::json_fail(base::JsonErrorKind::kInvalidType, reader.token_offset(), "three integer lists");
  for (auto& list : out.lists) {
    auto peeked = reader.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == base::JsonEvent::kEndArray)
      return base::json_fail(base::JsonErrorKind::kInvalidLength, reader.token_offset(), "three integer lists");
    if (auto ok = ledger_read_value(reader, list); !ok) return ok;
  }
  event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != base::JsonEvent::kEndArray)
    return base::json_fail(base::JsonErrorKind::kTrailingCharacters, reader.token_offset(), "three integer lists");
  return {};
}

void LedgerValue<I64ListTriple>::write(base::JsonWriter& writer, const I64ListTriple& value) {
  writer.begin_array();
  for (const auto& list : value.lists) ledger_write_value(writer, list);
  writer.end_array();
}

bool history_acc_is_valid(const HistoryAcc& history) {
  for (std::size_t i = 0; i < history.spans.size(); ++i) {
    const auto& span = history.spans[i];
    if (span.first < 1 || span.last < span.first) return false;
    if (i > 0) {
      const auto& before = history.spans[i - 1];
      if (std::tie(before.kind, before.status) >= std::tie(span.kind, span.status)) return false;
    }
  }
  for (const auto& list : history.settled.lists)
    if (list.size() > 2 || (list.size() == 2 && list[0] >= list[1])) return false;
  return true;
}

}  // namespace nivra::legacy
