#include "nivra-legacy/compaction_records.hpp"

#include <algorithm>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/overlay_tables.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {

namespace {

using base::MemberPresence;

const base::RecordMember<CompactedScope> kScope[] = {
    ledger_field<&CompactedScope::version>("version"),
    ledger_field<&CompactedScope::compactions>("compactions"),
    ledger_field<&CompactedScope::pairs>("pairs"),
    ledger_field<&CompactedScope::pairs_digest>("pairsDigest"),
    ledger_field<&CompactedScope::batches>("batches"),
    ledger_field<&CompactedScope::pages_revision>("pagesRevision"),
    ledger_field<&CompactedScope::whole_receipts>("wholeReceipts"),
    ledger_field<&CompactedScope::whole_max_observed_at>("wholeMaxObservedAt", MemberPresence::kOptional),
};
const base::RecordMember<CompactedProducer> kProducer[] = {
    ledger_field<&CompactedProducer::event>("event"),
    ledger_field<&CompactedProducer::payload>("payload"),
};
const base::RecordMember<CompactedLatest> kLatest[] = {
    ledger_field<&CompactedLatest::event>("event"),
    ledger_defaulted<&CompactedLatest::row>("row"),
};
const base::RecordMember<CompactedTrade> kTrade[] = {
    ledger_field<&CompactedTrade::kind>("kind"),
    ledger_field<&CompactedTrade::external_id>("externalId"),
    ledger_field<&CompactedTrade::producers>("producers"),
    ledger_field<&CompactedTrade::latest_at>("latestAt"),
    ledger_field<&CompactedTrade::latest>("latest"),
    ledger_field<&CompactedTrade::history>("history"),
};
const auto kScopeSpec = ledger_spec("CompactedScope", kScope);
const auto kProducerSpec = ledger_spec("CompactedProducer", kProducer);
const auto kLatestSpec = ledger_spec("CompactedLatest", kLatest);
const auto kTradeSpec = ledger_spec("CompactedTrade", kTrade);

std::unexpected<LedgerError> reconciliation_failed() { return ledger_fail(kReconciliationFailed); }

// A stored body read strictly that writes back to exactly the same bytes.
template <class T>
LedgerResult<T> read_canonical_body(std::string_view body) {
  if (body.size() > kLedgerBodyLimit) return reconciliation_failed();
  T record{};
  if (!ledger_read_canonical(body, &record).ok) return reconciliation_failed();
  return record;
}

template <class T>
LedgerStatus put_record(base::StmtCache& statements, std::string_view scope_key, std::string_view record_key,
                        const T& record) {
  auto body = ledger_encode_plain(record);
  if (!body) return std::unexpected(body.error());
  return overlay_record_upsert(statements, scope_key, kCompactionKind, record_key, *body, ledger_digest_hex(*body));
}

}  // namespace

const base::RecordSpec<CompactedScope>& LedgerRecord<CompactedScope>::spec() { return kScopeSpec; }
const base::RecordSpec<CompactedProducer>& LedgerRecord<CompactedProducer>::spec() { return kProducerSpec; }
const base::RecordSpec<CompactedLatest>& LedgerRecord<CompactedLatest>::spec() { return kLatestSpec; }
const base::RecordSpec<CompactedTrade>& LedgerRecord<CompactedTrade>::spec() { return kTradeSpec; }

LedgerResult<CompactedScope> compacted_scope_read(std::string_view body) {
  return read_canonical_body<CompactedScope>(body);
}

bool compacted_latest_order_broken(std::span<const CompactedLatest> latest) {
  for (std::size_t i = 1; i < latest.size(); ++i)
    if (!(latest[i - 1].event < latest[i].event)) return true;
  return false;
}

void compacted_latest_events_collect(std::span<const CompactedLatest> latest, std::set<std::string>& events) {
  for (const auto& entry : latest) events.insert(entry.event);
}

LedgerStatus compacted_trade_check(std::string_view scope_key, const CompactedTrade& trade) {
  if (trade.kind != "inventory" && trade.kind != "selling") return reconciliation_failed();
  if (trade.external_id.empty() || trade.producers.empty() || trade.latest.empty() || trade.latest_at <= 0)
    return reconciliation_failed();
  for (std::size_t i = 1; i < trade.producers.size(); ++i)
    if (!(trade.producers[i - 1].event < trade.producers[i].event)) return reconciliation_failed();
  if (compacted_latest_order_broken(trade.latest)) return reconciliation_failed();
  const auto& spans = trade.history.spans;
  if (!history_acc_is_valid(trade.history) || spans.empty() ||
      std::ranges::max(spans, {}, &HistorySpan::last).last != trade.latest_at)
    return reconciliation_failed();
  if (!ledger_text_check(trade.external_id)) return reconciliation_failed();
  std::vector<std::string> events;
  events.reserve(trade.producers.size());
  for (const auto& producer : trade.producers) {
    if (ledger_digest_text_invalid(producer.event) || ledger_digest_text_invalid(producer.payload))
      return reconciliation_failed();
    auto event = overlay_row_digest(scope_key, trade.kind, trade.external_id, producer.payload);
    if (!event) return std::unexpected(event.error());
    if (*event != producer.event) return reconciliation_failed();
    events.push_back(producer.event);
  }
  for (const auto& entry : trade.latest) {
    const auto found = ledger_text_list_find(events, 0, entry.event);
    if (!found.index) return reconciliation_failed();
    if (!entry.row) continue;
    const auto& row = *entry.row;
    if (!ledger_reference_check(row)) return reconciliation_failed();
    if (row.kind != trade.kind || row.external_id != trade.external_id || row.observed_at != trade.latest_at)
      return reconciliation_failed();
    auto key = overlay_row_key(row);
    if (!key) return std::unexpected(key.error());
    if (*key != trade.producers[*found.index].payload) return reconciliation_failed();
  }
  return {};
}

LedgerResult<std::optional<CompactionState>> overlay_compaction_state_load(std::string_view scope_key,
                                                                           std::span<const CompactionRow> rows) {
  if (rows.empty()) return std::nullopt;
  std::optional<CompactedScope> scope;
  CompactionState state;
  for (const auto& row : rows) {
    if (row.record_key == kCompactionScopeKey) {
      if (scope) return reconciliation_failed();
      auto read = compacted_scope_read(row.body);
      if (!read) return std::unexpected(read.error());
      scope = std::move(*read);
      continue;
    }
    auto trade = read_canonical_body<CompactedTrade>(row.body);
    if (!trade) return std::unexpected(trade.error());
    if (row.record_key != ledger_string_pair_encode(trade->kind, trade->external_id)) return reconciliation_failed();
    if (auto ok = compacted_trade_check(scope_key, *trade); !ok) return std::unexpected(ok.error());
    state.pairs.emplace_back(row.record_key, ledger_digest_hex(row.body));
    state.trades.push_back(std::move(*trade));
  }
  if (!scope) return reconciliation_failed();
  std::ranges::stable_sort(state.pairs);
  if (scope->version != 1 || scope->pages_revision < 0 || scope->pairs != state.trades.size())
    return reconciliation_failed();
  auto digest = overlay_compaction_digest(state.pairs);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != scope->pairs_digest) return reconciliation_failed();
  state.scope = std::move(*scope);
  return std::optional<CompactionState>(std::move(state));
}

LedgerStatus compacted_scope_put(base::Db& db, std::string_view scope_key, const CompactedScope& scope) {
  base::StmtCache statements(db);
  return put_record(statements, scope_key, kCompactionScopeKey, scope);
}

LedgerStatus compacted_trade_put(base::Db& db, std::string_view scope_key, std::string_view record_key,
                                 const CompactedTrade& trade) {
  base::StmtCache statements(db);
  return put_record(statements, scope_key, record_key, trade);
}

LedgerStatus compacted_trade_put(base::StmtCache& statements, std::string_view scope_key, std::string_view record_key,
                                 const CompactedTrade& trade) {
  return put_record(statements, scope_key, record_key, trade);
}

LedgerResult<CompactionSummary> overlay_compaction_scope_summary(base::Db& db, std::string_view scope_key) {
  auto row = ledger_query_one(
      db, "SELECT body,body_digest FROM ledger_overlay_records WHERE scope_key=?1 AND kind=?2 AND record_key=?3",
      {scope_key, kCompactionKind, kCompactionScopeKey},
      [](const base::Stmt& s) -> base::Result<std::pair<std::optional<std::string>, std::string>> {
        auto body = s.text_opt(0);
        if (!body) return std::unexpected(body.error());
        auto digest = s.text(1);
        if (!digest) return std::unexpected(digest.error());
        return std::pair{std::move(*body), std::move(*digest)};
      });
  if (!row) return std::unexpected(row.error());
  if (!*row || !(*row)->first) return CompactionSummary{};
  const auto& [body, digest] = **row;
  if (ledger_digest_hex(*body) != digest) return reconciliation_failed();
  auto scope = compacted_scope_read(*body);
  if (!scope) return std::unexpected(scope.error());
  return CompactionSummary{scope->whole_receipts, scope->whole_max_observed_at};
}

}  // namespace nivra::legacy
