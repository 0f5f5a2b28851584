#include "nivra-legacy/stored_history.hpp"

#include <algorithm>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"

namespace nivra::legacy {

namespace {
std::unexpected<LedgerError> err(const LedgerError& e) { return std::unexpected(e); }
}  // namespace

std::vector<std::string> legacy_covered_keys(const LegacySnapshot& snapshot, std::string_view kind) {
  std::set<std::string> keys;
  for (const auto& state : snapshot.market_states)
    if (state.kind == kind) keys.insert(state.external_id);
  return {keys.begin(), keys.end()};
}

std::set<TradeKey> legacy_closed_trade_keys(const LegacySnapshot& snapshot) {
  std::set<TradeKey> keys;
  for (const auto& observation : snapshot.observations) {
    const bool trade_kind = observation.kind == "selling" || observation.kind == "inventory";
    const bool closed = observation.event_type == "canceled" || observation.event_type == "inspection_failed";
    if (trade_kind && closed) keys.emplace(observation.kind, observation.external_id);
  }
  for (const auto& candidate : snapshot.candidates)
    if (candidate.kind == "selling") keys.emplace(candidate.kind, candidate.external_id);
  return keys;
}

LedgerResult<std::optional<StoredHistory>> legacy_stored_history_build(const SourceHistoryFacts& source,
                                                                       const LegacySnapshot& snapshot,
                                                                       bool observations_present,
                                                                       bool candidates_present) {
  if (!source.has_history) return std::optional<StoredHistory>{};
  auto digest = legacy_snapshot_digest(snapshot);
  if (!digest) return err(digest.error());
  return legacy_stored_history_build(source, snapshot, *digest, observations_present, candidates_present);
}

LedgerResult<std::optional<StoredHistory>> legacy_stored_history_build(const SourceHistoryFacts& source,
                                                                       const LegacySnapshot& snapshot,
                                                                       std::string_view snapshot_digest,
                                                                       bool observations_present,
                                                                       bool candidates_present) {
  if (!source.has_history) return std::optional<StoredHistory>{};
  if (!(source.scope == snapshot.scope) || source.base_digest != snapshot_digest)
    return ledger_fail(kReconciliationFailed);
  StoredHistory history;
  history.protocol = 2;
  history.scope = snapshot.scope;
  history.fingerprint = source.fingerprint;
  history.base_digest = source.base_digest;
  history.observations_present = observations_present;
  history.candidates_present = candidates_present;
  history.covered_selling_keys = legacy_covered_keys(snapshot, "selling");
  history.covered_inventory_keys = legacy_covered_keys(snapshot, "inventory");
  return std::optional<StoredHistory>(std::move(history));
}

LedgerStatus legacy_stored_history_write(LegacyStore& store, const StoredHistory& history) {
  if (auto ok = ledger_store_identity_check(store); !ok) return ok;
  auto key = ledger_scope_key_checked(history.scope);
  if (!key) return err(key.error());
  auto body = ledger_encode_plain(history);
  if (!body) return err(body.error());
  if (body->size() > kLedgerBodyLimit) return ledger_fail(kLimitExceeded);
  auto inserted = ledger_exec(store.db(), "INSERT INTO legacy_stored_history VALUES(?1,?2,?3)",
                              {*key, *body, ledger_digest_hex(*body)});
  if (!inserted) return err(inserted.error());
  return {};
}

LedgerResult<std::optional<StoredHistory>> legacy_stored_history_read(LegacyStore& store, const LegacyScope& scope,
                                                                      const std::optional<ExpectedBase>& expected,
                                                                      const LegacySnapshot* snapshot) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  struct Row {
    std::optional<std::string> body;
    std::string digest;
  };
  auto row = ledger_query_one(
      store.db(),
      "SELECT CASE WHEN length(CAST(body AS BLOB))<=?2 THEN body END,body_digest FROM legacy_stored_history WHERE "
      "scope_key=?1",
      {*key, static_cast<std::int64_t>(kLedgerBodyLimit)}, [](const base::Stmt& s) -> base::Result<Row> {
        auto body = s.text_opt(0);
        if (!body) return std::unexpected(body.error());
        auto digest = s.text(1);
        if (!digest) return std::unexpected(digest.error());
        return Row{std::move(*body), std::move(*digest)};
      });
  if (!row) return err(row.error());
  if (!*row) return std::optional<StoredHistory>{};
  const Row& stored = **row;
  if (!stored.body || ledger_digest_hex(*stored.body) != stored.digest) return ledger_fail(kOutboxCorrupt);
  auto history = ledger_decode<StoredHistory>(*stored.body, kOutboxCorrupt);
  if (!history) return err(history.error());
  if (expected && snapshot) {
    const auto inventory = legacy_covered_keys(*snapshot, "inventory");
    const bool protocol_ok = (history->protocol == 1 && !history->covered_inventory_keys) ||
                             (history->protocol == 2 && history->covered_inventory_keys == inventory);
    auto digest = legacy_snapshot_digest(*snapshot);
    if (!digest) return err(digest.error());
    if (!protocol_ok || !(history->scope == scope) || !(history->scope == snapshot->scope) ||
        history->fingerprint != expected->fingerprint || history->base_digest != expected->digest ||
        history->base_digest != *digest || history->covered_selling_keys != legacy_covered_keys(*snapshot, "selling") ||
        !history->observations_present)
      return ledger_fail(kOutboxCorrupt);
  }
  return std::optional<StoredHistory>(std::move(*history));
}

}  // namespace nivra::legacy
