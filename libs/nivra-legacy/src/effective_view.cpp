#include "nivra-legacy/effective_view.hpp"

#include <algorithm>
#include <limits>
#include <ranges>
#include <tuple>

#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/overlay_batch_records.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "nivra-legacy/stored_rows.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}
std::unexpected<LedgerError> reconciliation_failed() { return ledger_fail(kReconciliationFailed); }

class UnavailableManualLinks final : public ManualLinkSource {
 public:
  LedgerResult<std::vector<ExternalRef>> links(LegacyStore&, const LegacyScope&, const OverlayScopeView&,
                                               const std::map<std::string, LedgerObservation>&,
                                               const std::set<std::string>&,
                                               const std::map<TradeKey, TradeLatest>&) override {
    return ledger_fail(kBackupInvalid);
  }
};

constexpr std::string_view kIdentityRows =
    "SELECT scope_key,workspace,owner_hash,account_hash FROM ledger_overlay_scopes\n"
    "         WHERE scope_key=?1 OR (workspace=?2 AND owner_hash=?3 AND account_hash=?4)\n"
    "         UNION ALL SELECT scope_key,workspace,owner_hash,account_hash FROM legacy_scopes\n"
    "         WHERE scope_key=?1 OR (workspace=?2 AND owner_hash=?3 AND account_hash=?4)";
constexpr std::string_view kPresence =
    "SELECT EXISTS(SELECT 1 FROM ledger_overlay_records WHERE scope_key=?1),\n"
    "         EXISTS(SELECT 1 FROM ledger_overlay_records WHERE scope_key=?1\n"
    "            AND kind IN ('observations','tradeEvidence')),\n"
    "         EXISTS(SELECT 1 FROM ledger_overlay_batches WHERE scope_key=?1)";
constexpr std::int64_t kBatchReadLimit = 100'000;
constexpr std::size_t kBatchBodyLimit = 64'000'000;
constexpr std::size_t kCacheEntries = 900;
constexpr std::size_t kCacheBytes = 64'000'000;

// Per-thread decode cache of stored batches, keyed by the texts' identity.
struct DecodeCache {
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, DecodedBatch> entries;
  std::size_t bytes = 0;
};
DecodeCache& decode_cache() {
  thread_local DecodeCache cache;
  return cache;
}

// Steps 2 to 4: the scope's stored identity, the presence of its overlay data and its
// whole-listing receipts hold together. Any failure is the builder's to replace.
LedgerStatus stored_scope_consistent(LegacyStore& store, const LegacyScope& scope, const OverlayScopeRead& read,
                                     InitialLinkStore& initial) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  base::Db& db = store.db();
  auto rows = ledger_query_rows(db, kIdentityRows, {*key, scope.workspace, scope.owner_hash, scope.account_hash},
                                [](const base::Stmt& s) -> base::Result<std::array<std::string, 4>> {
                                  std::array<std::string, 4> out;
                                  for (int i = 0; i < 4; ++i) {
                                    auto text = s.text(i);
                                    if (!text) return std::unexpected(text.error());
                                    out[static_cast<std::size_t>(i)] = std::move(*text);
                                  }
                                  return out;
                                });
  if (!rows) return err(rows.error());
  for (const auto& row : *rows)
    if (row != std::array<std::string, 4>{*key, scope.workspace, scope.owner_hash, scope.account_hash})
      return reconciliation_failed();
  auto presence = overlay_presence_flags(store, *key);
  if (!presence) return err(presence.error());
  if (!read.view) {
    if (presence->records || presence->batches) return reconciliation_failed();
  } else if (presence->evidence) {
    return {};
  } else if (presence->batches) {
    return reconciliation_failed();
  } else if (presence->records) {
    auto only = overlay_initial_links_only(store, scope, *read.view, initial);
    if (!only) return err(only.error());
    if (!*only) return reconciliation_failed();
  }
  auto whole = overlay_whole_table_exists(store);
  if (!whole) return err(whole.error());
  if (!*whole) return {};
  auto receipts = ledger_query_rows(
      db, "SELECT request_body,request_digest FROM ledger_overlay_whole_receipts WHERE scope_key=?", {*key},
      [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
        auto body = s.text(0);
        auto digest = s.text(1);
        if (!body || !digest) return std::unexpected(ledger_error_storage());
        return std::pair{std::move(*body), std::move(*digest)};
      });
  if (!receipts) return err(receipts.error());
  for (const auto& [body, digest] : *receipts) {
    if (body.size() > kLedgerBodyLimit || ledger_digest_hex(body) != digest) return reconciliation_failed();
    auto request = ledger_decode<LedgerWholeRequest>(body);
    if (!request) return err(request.error());
    if (!(request->scope == scope) || !request->rows.empty()) return reconciliation_failed();
  }
  return {};
}

bool same_optional(const OptText& a, const OptText& b) { return a == b; }

// Step 7's checks of one accepted observation against its indexed snapshot entry.
LedgerStatus evidence_accept(const Observation& indexed, const LedgerObservation& row, std::string_view scope_key,
                             std::string_view record_key) {
  if (!observation_dates_confirmed(row)) return reconciliation_failed();
  auto row_key = overlay_row_key(row);
  if (!row_key) return err(row_key.error());
  auto event = overlay_row_digest(scope_key, row.kind, row.external_id, *row_key);
  if (!event) return err(event.error());
  if (*event != record_key) return reconciliation_failed();
  const OptText& occurred = row.status == "settled" ? row.settled_date : row.sale_date;
  if (indexed.payload_hash != *row_key || indexed.kind != row.kind || indexed.external_id != row.external_id ||
      indexed.event_type != row.status || !same_optional(indexed.occurred_at, occurred))
    return reconciliation_failed();
  return {};
}

// Step 13: a compacted trade against the accepted observations of its trade.
LedgerStatus compacted_trade_verify(const TradeAcc& acc,
                                    const std::vector<std::pair<std::string, const LedgerObservation*>>& observations) {
  if (!acc.has_observations || observations.empty()) return reconciliation_failed();
  std::int64_t greatest = std::numeric_limits<std::int64_t>::min();
  for (const auto& [key, row] : observations) greatest = std::max(greatest, row->observed_at);
  if (greatest != acc.latest_at) return reconciliation_failed();
  std::set<std::string> newest;
  for (const auto& [key, row] : observations)
    if (row->observed_at == greatest) newest.insert(key);
  std::set<std::string> latest_keys;
  for (const auto& [event, row] : acc.latest) latest_keys.insert(event);
  if (newest != latest_keys) return reconciliation_failed();
  HistoryAcc recomputed;
  for (const auto& [key, row] : observations) history_acc_add_observation(recomputed, *row);
  const auto& spans = acc.history.spans;
  if (recomputed.settled != acc.history.settled || recomputed.spans.size() != spans.size())
    return reconciliation_failed();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& a = spans[i];
    const auto& r = recomputed.spans[i];
    if (a.kind != r.kind || a.status != r.status || a.last != r.last || a.first > r.first)
      return reconciliation_failed();
  }
  return {};
}

// Step 16: a manual link reference merged into a list of references.
LedgerStatus external_ref_merge(std::vector<ExternalRef>& refs, const ExternalRef& link) {
  auto same = std::ranges::find_if(
      refs, [&](const ExternalRef& r) { return r.kind == link.kind && r.external_id == link.external_id; });
  if (same == refs.end())
    refs.push_back(link);
  else if (!(*same == link))
    return reconciliation_failed();
  return {};
}
void external_refs_sort(std::vector<ExternalRef>& refs) {
  std::ranges::stable_sort(refs, [](const ExternalRef& a, const ExternalRef& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  });
}

// Step 19's review support: the newest accepted observation of an open review of the
// state's trade whose observation was sent to review (the later review wins a tie).
const LedgerObservation* review_supported_observation(const std::vector<Review>& reviews, const MarketState& state,
                                                      const std::set<std::string>& observation_keys,
                                                      const std::map<std::string, const Observation*>& index,
                                                      const std::map<std::string, LedgerObservation>& accepted) {
  static const std::string kUnlinked = ledger_digest_hex("unit_unlinked");
  const LedgerObservation* best = nullptr;
  for (const auto& review : reviews) {
    if (review.resolved || review.kind != state.kind || review.external_id != state.external_id ||
        review.reason_hash == kUnlinked || !observation_keys.contains(review.event_id))
      continue;
    auto indexed = index.find(review.event_id);
    if (indexed == index.end() || indexed->second->outcome != "review") continue;
    auto found = accepted.find(review.event_id);
    if (found == accepted.end()) continue;
    if (!best || found->second.observed_at >= best->observed_at) best = &found->second;
  }
  return best;
}

// `states` once per trade, in trade order, the state of a trade in `overrides` in place
// of its own (the last state of a trade listed twice wins). A list already in strict
// trade order (as read) is merged in one pass; any other is sorted through a map.
void market_states_override(std::vector<MarketState>& states, std::map<TradeKey, MarketState> overrides) {
  auto trade_less = [](const MarketState& a, const MarketState& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  };
  const bool strict = std::ranges::adjacent_find(states, [&](const MarketState& a, const MarketState& b) {
                        return !trade_less(a, b);
                      }) == states.end();
  if (!strict) {
    for (auto& state : std::views::reverse(states))
      overrides.try_emplace(TradeKey{state.kind, state.external_id}, std::move(state));
    states.clear();
    states.reserve(overrides.size());
    for (auto& [trade_key, state] : overrides) states.push_back(std::move(state));
    return;
  }
  if (overrides.empty()) return;
  std::vector<MarketState> merged;
  ledger_list_reserve(merged, states.size() + overrides.size());
  auto next = overrides.begin();
  for (auto& state : states) {
    const auto key = std::tie(state.kind, state.external_id);
    auto next_key = [&] { return std::tie(next->first.first, next->first.second); };
    for (; next != overrides.end() && next_key() < key; ++next) merged.push_back(std::move(next->second));
    if (next != overrides.end() && next_key() == key) {
      merged.push_back(std::move(next->second));
      ++next;
    } else {
      merged.push_back(std::move(state));
    }
  }
  for (; next != overrides.end(); ++next) merged.push_back(std::move(next->second));
  states = std::move(merged);
}

}  // namespace

ManualLinkSource& manual_link_source_unavailable() {
  static UnavailableManualLinks links;
  return links;
}

LedgerResult<bool> overlay_manual_v3_present(LegacyStore& store, const LegacyScope& scope) {
  auto table = ledger_query_i64(
      store.db(), "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='ledger_manual_intents')");
  if (!table) return err(table.error());
  if (table->value_or(0) == 0) return false;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto present = ledger_query_i64(store.db(),
                                  "SELECT EXISTS(SELECT 1 FROM ledger_manual_intents WHERE scope_key=?1 AND "
                                  "instr(request_body,'\"formatVersion\":3')>0)",
                                  {*key});
  if (!present) return err(present.error());
  return present->value_or(0) != 0;
}

LedgerResult<OverlayPresence> overlay_presence_flags(LegacyStore& store, std::string_view scope_key) {
  auto row = ledger_query_one(store.db(), kPresence, {scope_key},
                              [](const base::Stmt& s) -> base::Result<OverlayPresence> {
                                auto a = s.i64(0);
                                auto b = s.i64(1);
                                auto c = s.i64(2);
                                if (!a || !b || !c) return std::unexpected(ledger_error_storage());
                                return OverlayPresence{*a != 0, *b != 0, *c != 0};
                              });
  if (!row) return err(row.error());
  if (!*row) return err(ledger_error_storage());
  return **row;
}

LedgerResult<bool> overlay_whole_table_exists(LegacyStore& store) {
  auto exists = ledger_query_i64(
      store.db(), "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='ledger_overlay_whole_receipts')");
  if (!exists) return err(exists.error());
  return exists->value_or(0) != 0;
}

LedgerResult<bool> ledger_observation_same_row_key(const LedgerObservation& a, const LedgerObservation& b) {
  auto first = overlay_row_key(a);
  if (!first) return err(first.error());
  auto second = overlay_row_key(b);
  if (!second) return err(second.error());
  return *first == *second;
}

LedgerResult<DecodedBatch> overlay_batch_decode_cached(const LegacyScope& scope, std::string_view scope_key,
                                                       std::string_view batch_id, std::string_view request_digest,
                                                       std::string_view request_body, std::string_view result,
                                                       std::string_view result_digest) {
  auto& cache = decode_cache();
  DecodeCache::Key key{std::string(scope_key), std::string(batch_id), std::string(request_digest),
                       std::string(result_digest)};
  if (auto hit = cache.entries.find(key); hit != cache.entries.end()) {
    if (request_body.size() > kBatchBodyLimit || ledger_digest_hex(request_body) != request_digest ||
        ledger_digest_hex(result) != result_digest)
      return reconciliation_failed();
    return hit->second;
  }
  auto verified = overlay_batch_row_verify(
      scope, batch_id, request_digest,
      StoredBatchRow{std::string(request_digest), std::string(request_body), std::string(result),
                     std::string(result_digest)});
  if (!verified) return reconciliation_failed();
  const auto expected = verified->batch.expected_overlay_revision;
  if (expected == std::numeric_limits<std::int64_t>::max() || verified->receipt.overlay_revision != expected + 1)
    return reconciliation_failed();
  DecodedBatch decoded;
  decoded.overlay_revision = verified->receipt.overlay_revision;
  decoded.rows.reserve(verified->batch.rows.size());
  for (auto& row : verified->batch.rows) {
    auto row_key = overlay_row_key(row);
    if (!row_key) return err(row_key.error());
    auto event = overlay_row_digest(scope_key, row.kind, row.external_id, *row_key);
    if (!event) return err(event.error());
    decoded.rows.push_back({std::move(*event), std::move(*row_key), std::move(row)});
  }
  const std::size_t bytes = request_body.size() + result.size();
  if (bytes <= kCacheBytes) {
    if (cache.entries.size() >= kCacheEntries || cache.bytes + bytes > kCacheBytes) {
      cache.entries.clear();
      cache.bytes = 0;
    }
    cache.entries.emplace(std::move(key), decoded);
    cache.bytes += bytes;
  }
  return decoded;
}

LedgerResult<std::optional<EffectiveView>> overlay_effective_view_build(LegacyStore& store, const LegacyScope& scope,
                                                                        const EffectiveViewServices& services) {
  InitialLinkStore& initial = services.initial_links ? *services.initial_links : initial_link_store_stored();
  ManualLinkSource& manual = services.manual_links ? *services.manual_links : manual_link_source_unavailable();
  base::Db& db = store.db();

  // 1-4: the base read and the consistency of the stored scope.
  auto read = overlay_revisions_read(store, scope);
  if (!read) return read.error().code == kLimitExceeded ? err(read.error()) : reconciliation_failed();
  if (auto ok = stored_scope_consistent(store, scope, *read, initial); !ok) return reconciliation_failed();

  // 5: no view.
  if (!read->view) {
    auto manual_v3 = overlay_manual_v3_present(store, scope);
    if (!manual_v3) return err(manual_v3.error());
    if (*manual_v3) return reconciliation_failed();
    return std::optional<EffectiveView>{};
  }
  OverlayScopeView& view = *read->view;

  // 6-8: the evidence records.
  auto key = ledger_scope_key(scope);
  if (!key) return err(key.error());
  std::map<std::string, const Observation*> index;
  for (const auto& observation : view.snapshot.observations) index.insert_or_assign(observation.event_id, &observation);
  auto record_keys = ledger_query_rows(
      db,
      "SELECT kind,record_key FROM ledger_overlay_records WHERE scope_key=? AND kind IN "
      "('marketStates','observations','tradeEvidence') ORDER BY kind,record_key",
      {*key}, [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
        auto kind = s.text(0);
        auto record_key = s.text(1);
        if (!kind || !record_key) return std::unexpected(ledger_error_storage());
        return std::pair{std::move(*kind), std::move(*record_key)};
      });
  if (!record_keys) return err(record_keys.error());
  std::set<std::string> state_keys;
  std::set<std::string> observation_keys;
  std::vector<std::string> evidence_keys;
  for (auto& [kind, record_key] : *record_keys) {
    if (kind == "marketStates")
      state_keys.insert(std::move(record_key));
    else if (kind == "observations")
      observation_keys.insert(std::move(record_key));
    else
      evidence_keys.push_back(std::move(record_key));
  }
  std::set<std::string> evidence_pairs;
  std::map<std::string, LedgerObservation> accepted;
  OptI64 provisional_latest;
  for (const auto& record_key : observation_keys) {
    auto indexed = index.find(record_key);
    if (indexed == index.end()) return reconciliation_failed();
    const Observation& x = *indexed->second;
    std::string pair = ledger_string_pair_encode(x.kind, x.external_id);
    if (!state_keys.contains(pair)) return reconciliation_failed();
    evidence_pairs.insert(std::move(pair));
    auto evidence = read->trade_evidence.find(record_key);
    if (evidence == read->trade_evidence.end()) return reconciliation_failed();
    if (auto ok = evidence_accept(x, evidence->second, *key, record_key); !ok) return err(ok.error());
    if (!provisional_latest || evidence->second.observed_at > *provisional_latest)
      provisional_latest = evidence->second.observed_at;
    accepted.emplace(record_key, std::move(evidence->second));
  }
  for (const auto& record_key : evidence_keys)
    if (!observation_keys.contains(record_key)) return reconciliation_failed();

  // 9: the migrated base's market states, as the base read of this transaction took them.
  std::map<TradeKey, MarketState> base_states;
  if (view.base)
    for (const auto& state : read->initial_snapshot.market_states)
      base_states.insert_or_assign(base_states.end(), TradeKey{state.kind, state.external_id}, state);

  // 10: the compaction records.
  std::vector<CompactionRow> compaction_rows;
  compaction_rows.reserve(read->compactions.size());
  for (auto& [record_key, body] : read->compactions) compaction_rows.push_back({record_key, body});
  auto compaction = overlay_compaction_state_load(*key, compaction_rows);
  if (!compaction) return reconciliation_failed();
  compaction_rows.clear();
  std::set<std::string> covered;
  std::map<TradeKey, TradeAcc> accs;
  auto producer_known = [&](const std::string& event, const std::string& payload) {
    auto indexed = index.find(event);
    return indexed != index.end() && accepted.contains(event) && indexed->second->payload_hash == payload;
  };
  if (*compaction) {
    if ((*compaction)->scope.pages_revision > view.overlay_revision) return reconciliation_failed();
    for (const auto& trade : (*compaction)->trades) {
      for (const auto& producer : trade.producers) {
        if (!producer_known(producer.event, producer.payload)) return reconciliation_failed();
        covered.insert(producer.event);
      }
      if (auto ok = trade_acc_merge_compacted(accs[TradeKey{trade.kind, trade.external_id}], trade, accepted); !ok)
        return err(ok.error());
    }
  }

  // 11-12: the stored batches.
  struct BatchRow {
    std::string batch_id, request_digest, request_body, result, result_digest;
  };
  auto batches = ledger_query_rows(
      db,
      "SELECT batch_id,request_digest,request_body,result,result_digest FROM ledger_overlay_batches WHERE "
      "scope_key=?1 LIMIT ?2",
      {*key, kBatchReadLimit + 1}, [](const base::Stmt& s) -> base::Result<BatchRow> {
        BatchRow row;
        std::string* out[] = {&row.batch_id, &row.request_digest, &row.request_body, &row.result, &row.result_digest};
        for (int i = 0; i < 5; ++i) {
          auto text = s.text(i);
          if (!text) return std::unexpected(ledger_error_storage());
          *out[i] = std::move(*text);
        }
        return row;
      });
  if (!batches) return err(batches.error());
  if (static_cast<std::int64_t>(batches->size()) > kBatchReadLimit) return ledger_fail(kLimitExceeded);
  std::size_t request_bytes = 0;
  for (const auto& b : *batches)
    if ((request_bytes += b.request_body.size()) > kBatchBodyLimit) return ledger_fail(kLimitExceeded);
  for (const auto& b : *batches) {
    auto decoded = overlay_batch_decode_cached(scope, *key, b.batch_id, b.request_digest, b.request_body, b.result,
                                               b.result_digest);
    if (!decoded) return err(decoded.error());
    if (decoded->overlay_revision > view.overlay_revision) return reconciliation_failed();
    for (const auto& row : decoded->rows) {
      if (!producer_known(row.event, row.row_key)) return reconciliation_failed();
      covered.insert(row.event);
      if (auto ok = trade_acc_add_row(accs[TradeKey{row.row.kind, row.row.external_id}], row.event, row.row_key,
                                      row.row);
          !ok)
        return err(ok.error());
    }
  }
  batches->clear();

  // 13: every compacted trade against its accepted observations.
  if (*compaction) {
    std::map<TradeKey, std::vector<std::pair<std::string, const LedgerObservation*>>> grouped;
    for (const auto& trade : (*compaction)->trades) grouped[TradeKey{trade.kind, trade.external_id}];
    for (const auto& [record_key, row] : accepted) {
      auto group = grouped.find(TradeKey{row.kind, row.external_id});
      if (group != grouped.end()) group->second.emplace_back(record_key, &row);
    }
    for (const auto& trade : (*compaction)->trades) {
      const TradeKey trade_key{trade.kind, trade.external_id};
      auto acc = accs.find(trade_key);
      if (acc == accs.end()) return reconciliation_failed();
      if (auto ok = compacted_trade_verify(acc->second, grouped[trade_key]); !ok) return err(ok.error());
    }
  }

  // 14-15: finished accumulators and coverage.
  std::map<TradeKey, TradeLatest> latest;
  for (const auto& [trade_key, acc] : accs) {
    auto finished = trade_acc_finish(acc);
    if (!finished) return err(finished.error());
    latest.emplace(trade_key, std::move(*finished));
  }
  accs.clear();
  for (const auto& [record_key, row] : accepted)
    if (!covered.contains(record_key)) return reconciliation_failed();

  // 16: the manual links.
  auto manual_v3 = overlay_manual_v3_present(store, scope);
  if (!manual_v3) return err(manual_v3.error());
  if (*manual_v3) {
    auto links = manual.links(store, scope, view, accepted, covered, latest);
    if (!links) return err(links.error());
    for (const auto& link : *links) {
      if (auto ok = external_ref_merge(view.snapshot.external_refs, link); !ok) return err(ok.error());
      if (auto ok = external_ref_merge(read->initial_snapshot.external_refs, link); !ok) return err(ok.error());
    }
    external_refs_sort(view.snapshot.external_refs);
    external_refs_sort(read->initial_snapshot.external_refs);
    auto digest = legacy_snapshot_digest(view.snapshot);
    if (!digest) return err(digest.error());
    view.unit_set_digest = std::move(*digest);
  }

  EffectiveView out;
  // 17-18: the derived market states and the review reasons.
  LegacySnapshot& derived = read->initial_snapshot;
  {
    std::map<TradeKey, const ExternalRef*> refs;
    for (const auto& ref : derived.external_refs) refs.emplace(TradeKey{ref.kind, ref.external_id}, &ref);
    std::map<TradeKey, MarketState> from_latest;
    for (const auto& [trade_key, trade] : latest) {
      if (trade.rows.empty()) return reconciliation_failed();
      const auto& [event, row] = *trade.rows.begin();
      OptText unit;
      if (auto ref = refs.find(trade_key); ref != refs.end())
        unit = ref->second->unit_id;
      else if (auto base = base_states.find(trade_key); base != base_states.end())
        unit = base->second.unit_id;
      auto state = overlay_market_state_from_row(row, unit, event);
      if (!state) return err(state.error());
      from_latest.emplace_hint(from_latest.end(), trade_key, std::move(*state));
    }
    market_states_override(derived.market_states, std::move(from_latest));
    std::map<TradeKey, HistoryAcc> histories;
    for (const auto& [trade_key, trade] : latest) histories.emplace(trade_key, trade.history);
    for (auto& [trade_key, reasons] : trade_history_pairs(histories, base_states))
      out.trade_review_reasons.emplace(std::move(trade_key), std::move(reasons));
  }

  // 19: the support of every stored market state.
  for (const auto& state : view.snapshot.market_states) {
    const TradeKey trade_key{state.kind, state.external_id};
    const std::string pair = ledger_string_pair_encode(state.kind, state.external_id);
    auto base = base_states.find(trade_key);
    auto proved_by_link = [&](bool review) -> LedgerResult<bool> {
      auto proved = initial_link_proof_check(store, scope, view, base->second, state, review, initial);
      if (!proved) return proved.error().code == kLimitExceeded ? err(proved.error()) : reconciliation_failed();
      return *proved;
    };
    if (!evidence_pairs.contains(pair)) {
      if (state_keys.contains(pair)) {
        if (base == base_states.end()) return reconciliation_failed();
        auto proved = proved_by_link(false);
        if (!proved) return err(proved.error());
        if (!*proved) return reconciliation_failed();
      }
      out.base_only_market_states.insert(trade_key);
      continue;
    }
    auto supported = state.last_event_id ? accepted.find(*state.last_event_id) : accepted.end();
    if (supported != accepted.end()) {
      const LedgerObservation& o = supported->second;
      if (o.kind != state.kind || o.external_id != state.external_id || state.event_type != o.status ||
          state.trade_date != o.sale_date || state.sale_price != o.sale_price || state.fee != o.fee ||
          state.payout != o.payout || state.settled_date != o.settled_date)
        return reconciliation_failed();
      out.market_support.insert_or_assign(trade_key, o);
      continue;
    }
    if (base == base_states.end()) return reconciliation_failed();
    if (!(base->second == state)) {
      auto proved = proved_by_link(true);
      if (!proved) return err(proved.error());
      if (!*proved) return reconciliation_failed();
    }
    const auto* candidate =
        review_supported_observation(view.snapshot.reviews, state, observation_keys, index, accepted);
    if (!candidate) return reconciliation_failed();
    out.market_support.insert_or_assign(trade_key, *candidate);
  }

  // 20-23: the result.
  for (const auto& [trade_key, trade] : latest) {
    if (trade.rows.empty()) return reconciliation_failed();
    if (trade.rows.size() >= 2) out.ambiguous_latest_trades.insert(trade_key);
    auto support = out.market_support.find(trade_key);
    if (support == out.market_support.end()) continue;
    const LedgerObservation& chosen = trade.rows.begin()->second;
    support->second = chosen;
    out.trade_latest.insert_or_assign(trade_key, chosen);
  }
  if (!out.trade_latest.empty()) {
    for (const auto& [trade_key, row] : out.trade_latest)
      if (!out.latest_observed_at || row.observed_at > *out.latest_observed_at) out.latest_observed_at = row.observed_at;
  } else {
    out.latest_observed_at = provisional_latest;
  }
  auto unresolved = kream_unresolved_asks(db, scope, out.trade_latest);
  if (!unresolved) return err(unresolved.error());
  out.unresolved_asks = std::move(*unresolved);
  out.base_market_states = std::move(base_states);
  out.accepted_evidence = std::move(accepted);
  out.derived_snapshot = std::move(derived);
  out.view = std::move(view);
  return std::optional<EffectiveView>(std::move(out));
}

}  // namespace nivra::legacy
