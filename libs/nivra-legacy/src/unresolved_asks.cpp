#include "nivra-legacy/unresolved_asks.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_whole_summary.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {

namespace {

bool names_ask(const LedgerReference& ref) { return ref.role == "order" || ref.role == "ask"; }

}  // namespace

std::optional<AskKey> unresolved_ask_id_parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto kind = text.substr(0, colon);
  const auto id = text.substr(colon + 1);
  if (kind != "selling" && kind != "inventory") return std::nullopt;
  if (id.empty() || id.size() > 20 || id[0] == '0' ||
      !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return AskKey{std::string(kind), std::string(id)};
}

LedgerResult<UnresolvedAskMap> kream_unresolved_asks(base::Db& db, const LegacyScope& scope,
                                                     const std::map<AskKey, LedgerObservation>& latest) {
  auto table = ledger_query_i64(
      db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='ledger_overlay_whole_receipts')");
  if (!table) return std::unexpected(table.error());
  UnresolvedAskMap map;
  if (table->value_or(0) == 0) return map;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto summaries = overlay_whole_receipts_scan(db, *key, [](std::string_view result) -> LedgerResult<std::int64_t> {
    auto receipt = ledger_decode<LedgerWholeReceipt>(result);
    if (!receipt) return std::unexpected(receipt.error());
    return receipt->overlay_revision;
  });
  if (!summaries) return std::unexpected(summaries.error());
  const std::size_t window = overlay_whole_keep_window(*summaries);
  std::set<std::string, std::less<>> in_window;
  for (std::size_t i = 0; i < window; ++i) in_window.insert((*summaries)[i].receipt_id);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& summary : *summaries) {
    if (!summary.has_unresolved_ask_ids || !in_window.contains(summary.receipt_id)) continue;
    auto row = ledger_query_one(
        db, "SELECT request_body,request_digest FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND receipt_id=?2",
        {*key, summary.receipt_id}, [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
          auto body = s.text(0);
          auto digest = s.text(1);
          if (!body || !digest) return std::unexpected(ledger_error_storage());
          return std::pair{std::move(*body), std::move(*digest)};
        });
    if (!row) return std::unexpected(row.error());
    if (!*row) return ledger_fail(kStorageError);
    kept.push_back(std::move(**row));
  }
  for (const auto& [body, digest] : kept) {
    if (body.size() > kLedgerBodyLimit || ledger_digest_hex(body) != digest) return ledger_fail(kReconciliationFailed);
    if (body.find("\"unresolvedAskIds\"") == std::string::npos) continue;
    auto only = ledger_decode<UnresolvedOnly>(body, kReconciliationFailed);
    if (!only) return std::unexpected(only.error());
    if (!(only->scope == scope) || !only->unresolved_observed_at) return ledger_fail(kReconciliationFailed);
    const std::int64_t at = *only->unresolved_observed_at;
    for (const auto& id : only->unresolved_ask_ids) {
      auto ask = unresolved_ask_id_parse(id);
      if (!ask) return ledger_fail(kReconciliationFailed);
      auto [entry, added] = map.emplace(std::move(*ask), at);
      if (!added) entry->second = std::max(entry->second, at);
    }
  }
  for (const auto& [trade, row] : latest)
    for (const auto& ref : row.references) {
      if (!names_ask(ref)) continue;
      auto found = map.find(AskKey{row.kind, ref.value});
      if (found != map.end() && found->second < row.observed_at) map.erase(found);
    }
  return map;
}

std::optional<AskKey> kream_unresolved_ref_find(const LedgerObservation& row, const UnresolvedAskMap& map) {
  for (const auto& ref : row.references) {
    if (!names_ask(ref)) continue;
    AskKey key{row.kind, ref.value};
    if (map.contains(key)) return key;
  }
  return std::nullopt;
}

}  // namespace nivra::legacy
