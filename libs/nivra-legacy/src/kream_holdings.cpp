#include "nivra-legacy/kream_holdings.hpp"

#include <limits>

#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_classify.hpp"

namespace nivra::legacy {

LedgerResult<std::string> ledger_epoch_text(std::int64_t seconds) {
  auto text = overlay_time_text(seconds);
  if (!text) return ledger_fail(kReconciliationFailed);
  return std::move(*text);
}

LedgerResult<std::optional<std::int64_t>> overlay_whole_max_observed_at(LegacyStore& store,
                                                                        std::string_view scope_key) {
  auto summary = overlay_compaction_scope_summary(store.db(), scope_key);
  if (!summary) return std::unexpected(summary.error());
  auto stored = ledger_query_one(
      store.db(),
      "SELECT max(json_extract(j.value,'$.observedAt')) FROM ledger_overlay_whole_receipts w, "
      "json_each(w.request_body,'$.rows') j WHERE w.scope_key=?1",
      {scope_key}, [](const base::Stmt& s) { return s.i64_opt(0); });
  if (!stored) return std::unexpected(stored.error());
  std::optional<std::int64_t> newest = summary->whole_max_observed_at;
  if (*stored && **stored && (!newest || ***stored > *newest)) newest = ***stored;
  return newest;
}

LedgerResult<std::optional<std::string>> kream_whole_synced_at(LegacyStore& store, const LegacyScope& scope) {
  auto table = overlay_whole_table_exists(store);
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::optional<std::string>{};
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto stored = ledger_query_i64(store.db(), "SELECT count(*) FROM ledger_overlay_whole_receipts WHERE scope_key=?1",
                                 {*key});
  if (!stored) return std::unexpected(stored.error());
  auto summary = overlay_compaction_scope_summary(store.db(), *key);
  if (!summary) return std::unexpected(summary.error());
  const std::int64_t u = stored->value_or(0);
  if (summary->whole_receipts > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return ledger_fail(kReconciliationFailed);
  std::int64_t total = 0;
  if (__builtin_add_overflow(u, static_cast<std::int64_t>(summary->whole_receipts), &total))
    return ledger_fail(kReconciliationFailed);
  auto active_only = ledger_query_i64(store.db(),
                                      "SELECT EXISTS(SELECT 1 FROM ledger_overlay_whole_receipts WHERE scope_key=?1 "
                                      "AND instr(request_body,'\"activeOnly\":true')>0)",
                                      {*key});
  if (!active_only) return std::unexpected(active_only.error());
  if (total < 2 && active_only->value_or(0) == 0) return std::optional<std::string>{};
  auto newest = overlay_whole_max_observed_at(store, *key);
  if (!newest) return std::unexpected(newest.error());
  auto text = ledger_epoch_text(newest->value_or(0));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace nivra::legacy
