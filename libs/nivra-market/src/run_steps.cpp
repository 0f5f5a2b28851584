#include "nivra-market/run_steps.hpp"

#include <limits>
#include <map>
#include <utility>

#include "nivra-market/commit_gate.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/page_checkpoints.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_verify.hpp"
#include "store_query.hpp"

namespace nivra::market {

using detail::store_exec;
using detail::store_query_one;

namespace {

// The stored phase after the page-contract check; `want` or COLLECTION_INCOMPLETE.
MarketStatus phase_require(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                           std::string_view want) {
  auto phase = market_run_page_contract(store, scope, run);
  if (!phase) return std::unexpected(phase.error());
  if (*phase != want) return market_fail(kCollectionIncomplete);
  return {};
}

bool clock_before_start(const RunStepDriver& driver, const MarketRunRecord& run) {
  return driver.step_clock && *driver.step_clock && **driver.step_clock < run.started_at;
}

struct PageTotals {
  std::uint64_t rows = 0;
  std::uint64_t raw = 0;
};
MarketResult<PageTotals> page_totals(const std::vector<PageResponse>& pages) {
  PageTotals t;
  for (const auto& p : pages)
    if (__builtin_add_overflow(t.rows, p.rows.size(), &t.rows) || __builtin_add_overflow(t.raw, p.raw_count, &t.raw))
      return market_fail(kInvalidData);
  return t;
}

// The check of the stored pages under the validated step: the completeness check for
// the library's runs, the evidence checks when the step stores evidence.
MarketStatus validated_pages_check(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                   const std::vector<PageResponse>& pages, const Evidence* evidence) {
  if (!evidence) {
    auto totals = market_observation_check(run, pages);
    if (!totals) return std::unexpected(totals.error());
    return {};
  }
  if (auto ok = market_evidence_entries_check(scope, run, pages, *evidence); !ok) return ok;
  return market_trade_evidence_missing(store, scope, run, pages, *evidence);
}

}  // namespace

RunStepDriver run_step_driver_at(std::int64_t now, std::optional<std::int64_t>& step_clock) {
  return RunStepDriver{[now]() -> MarketResult<std::int64_t> { return now; }, {}, &step_clock};
}

MarketStatus market_step_close(base::Tx& tx, const RunStepDriver& driver, const MarketScope& scope,
                               const MarketBoundState& bound,
                               const std::function<MarketStatus(std::int64_t now)>& body) {
  auto routine = [&]() -> MarketStatus {
    if (!driver.now) return market_fail(kCollectionClockInvalid);
    auto now = driver.now();
    if (!now) return std::unexpected(now.error());
    const MarketCommitContext context{*now, driver.step_clock, bound.bound, bound.temporary_hold, scope};
    if (auto ok = market_commit_gate_check(tx.db(), context); !ok) return ok;
    if (body)
      if (auto ok = body(*now); !ok) return ok;
    if (!tx.commit()) return market_storage_fail();
    if (driver.step_clock) *driver.step_clock = *now;
    return {};
  };
  auto result = driver.guard ? driver.guard(routine) : routine();
  if (result && tx.active()) result = market_storage_fail();  // a guard that never ran the routine
  if (!result) tx.rollback();
  return result;
}

MarketResult<ReceiptWithDigest> market_typed_receipt_save(base::Tx& tx, MarketStore& store, const RunStepDriver& driver,
                                                          const MarketScope& scope, const MarketBoundState& bound,
                                                          const MarketRunRecord& run, const PageResponse& page,
                                                          const TypedPage& typed) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  ReceiptWithDigest saved;
  auto closed = market_step_close(tx, driver, scope, bound, [&](std::int64_t now) -> MarketStatus {
    if (now < page.observed_at || now < run.started_at) return market_fail(kCollectionClockInvalid);
    auto receipt = receipt_body_build(*key, run, page, typed, now);
    if (!receipt) return std::unexpected(receipt.error());
    auto text = receipt_body_serialize(receipt->receipt);
    if (!text) return std::unexpected(text.error());
    if (auto r = store_exec(store, "INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
                            {*key, run.run_id, page.category, page.page, *text, receipt->digest});
        !r)
      return std::unexpected(r.error());
    saved = std::move(*receipt);
    return {};
  });
  if (!closed) return std::unexpected(closed.error());
  return saved;
}

MarketResult<ReceiptWithDigest> market_page_replay_close(base::Tx& tx, const RunStepDriver& driver,
                                                         const MarketScope& scope, const MarketBoundState& bound,
                                                         const ReceiptWithDigest& stored) {
  auto closed = market_step_close(tx, driver, scope, bound, [&](std::int64_t now) -> MarketStatus {
    if (now < stored.receipt.saved_at) return market_fail(kCollectionClockInvalid);
    return {};
  });
  if (!closed) return std::unexpected(closed.error());
  return stored;
}

MarketResult<TraversalProof> market_traversal_proof(const MarketBinding& identity, const MarketRunRecord& run,
                                                    const std::vector<PageResponse>& pages) {
  auto totals = page_totals(pages);
  if (!totals) return std::unexpected(totals.error());
  return TraversalProof{identity,    market_pages_digest(run, pages), pages.size(), totals->rows,
                        totals->raw, kPageContractVersion,             true};
}

MarketResult<std::vector<BusinessObservation>> market_observations_merge(MarketStore& store, const MarketScope& scope,
                                                                         const MarketRunRecord& run) {
  if (auto phase = market_run_page_contract(store, scope, run); !phase) return std::unexpected(phase.error());
  auto pages = market_run_pages_load(store, scope, run);
  if (!pages) return std::unexpected(pages.error());
  std::map<std::pair<std::string, std::string>, BusinessObservation> kept;
  for (const auto& page : *pages) {
    for (const auto& row : page.rows) {
      auto [it, inserted] = kept.try_emplace({row.kind, row.external_id}, row);
      if (inserted) continue;
      BusinessObservation a = it->second;
      BusinessObservation b = row;
      a.observed_at = b.observed_at = 0;
      if (a != b) return market_fail(kCheckpointConflict);
      if (row.observed_at > it->second.observed_at) it->second = row;
    }
  }
  std::vector<BusinessObservation> out;
  out.reserve(kept.size());
  for (auto& [key, row] : kept) out.push_back(std::move(row));
  return out;
}

MarketStatus market_run_evidence_check(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run) {
  auto pages = market_run_pages_load(store, scope, run);
  if (!pages) return std::unexpected(pages.error());
  auto has_evidence = market_validation_evidence_check(store, scope, run, *pages);
  if (!has_evidence) return std::unexpected(has_evidence.error());
  if (!*has_evidence) {
    if (auto totals = market_observation_check(run, *pages); !totals) return std::unexpected(totals.error());
  }
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto stored = store_query_one(store, "SELECT pages_evidence_digest FROM market_runs WHERE scope_key=? AND run_id=?",
                                {*key, run.run_id}, [](const base::Stmt& s) { return s.text_opt(0); });
  if (!stored || !*stored) return market_storage_fail();
  if (!**stored || ***stored != market_pages_digest(run, *pages)) return market_fail(kCollectionIncomplete);
  return {};
}

MarketResult<ValidationReceipt> market_run_mark_validated(MarketStore& store, const MarketScope& scope,
                                                          const MarketRunRecord& run, const TraversalProof& proof,
                                                          const RunStepDriver& driver, const Evidence* evidence) {
  if (auto ok = phase_require(store, scope, run, kRunPhaseCollecting); !ok) return std::unexpected(ok.error());
  if (!proof.complete || clock_before_start(driver, run)) return market_fail(kCollectionIncomplete);
  if (auto ok = market_binding_check(scope, proof.binding); !ok) return std::unexpected(ok.error());

  auto pages = market_run_pages_load(store, scope, run);
  if (!pages) return std::unexpected(pages.error());
  if (auto ok = validated_pages_check(store, scope, run, *pages, evidence); !ok) return std::unexpected(ok.error());
  auto totals = page_totals(*pages);
  if (!totals) return std::unexpected(totals.error());
  const std::string pages_digest = market_pages_digest(run, *pages);
  if (proof.contract_version != kPageContractVersion || proof.page_count != pages->size() ||
      proof.row_total != totals->rows || proof.raw_total != totals->raw || proof.pages_digest != pages_digest)
    return market_fail(kCollectionIncomplete);

  auto merged = market_observations_merge(store, scope, run);
  if (!merged) return std::unexpected(merged.error());
  ValidationReceipt receipt{observations_digest(*merged), merged->size()};
  std::string evidence_text;
  if (evidence) {
    auto text = evidence_serialize(*evidence);
    if (!text) return std::unexpected(text.error());
    evidence_text = std::move(*text);
  }
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const MarketBoundState bound = market_store_bound_state(store, scope);

  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  auto again = market_run_pages_load(store, scope, run);
  if (!again) return std::unexpected(again.error());
  if (auto ok = validated_pages_check(store, scope, run, *again, evidence); !ok) return std::unexpected(ok.error());
  if (market_pages_digest(run, *again) != pages_digest) return market_fail(kCollectionIncomplete);

  auto closed = market_step_close(*tx, driver, scope, bound, [&](std::int64_t now) -> MarketStatus {
    if (evidence && now < evidence->verified_at) return market_fail(kCollectionClockInvalid);
    auto changed = store_exec(store,
                              "UPDATE market_runs SET phase='validated',verified_at=?,pages_evidence_digest=? WHERE "
                              "scope_key=? AND run_id=? AND phase='collecting' AND page_contract_version=2",
                              {now, pages_digest, *key, run.run_id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return market_fail(kCollectionIncomplete);
    if (!evidence) return {};
    auto inserted = store_exec(store,
                               "INSERT INTO market_validation_evidence(scope_key,run_id,mode,body,digest,encoded_bytes) "
                               "VALUES(?,?,'verified_traversal',?,?,?)",
                               {*key, run.run_id, evidence_text, market_digest_hex(evidence_text),
                                static_cast<std::int64_t>(evidence_text.size())});
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
  if (!closed) return std::unexpected(closed.error());
  return receipt;
}

MarketStatus market_run_mark_applied(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                     const ValidationReceipt& expected, const RunStepDriver& driver) {
  if (auto ok = phase_require(store, scope, run, kRunPhaseValidated); !ok) return ok;
  if (auto ok = market_run_evidence_check(store, scope, run); !ok) return ok;
  auto merged = market_observations_merge(store, scope, run);
  if (!merged) return std::unexpected(merged.error());
  if (observations_digest(*merged) != expected.observations_digest || merged->size() != expected.count)
    return market_fail(kCollectionIncomplete);
  const MarketBoundState bound = market_store_bound_state(store, scope);

  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = market_run_evidence_check(store, scope, run); !ok) return ok;
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  return market_step_close(*tx, driver, scope, bound, [&](std::int64_t) -> MarketStatus {
    auto changed = store_exec(store,
                              "UPDATE market_runs SET phase='applied' WHERE scope_key=? AND run_id=? AND "
                              "phase='validated' AND page_contract_version=2",
                              {*key, run.run_id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return market_fail(kCollectionIncomplete);
    return {};
  });
}

MarketStatus market_run_publish(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                std::int64_t window, const RunStepDriver& driver) {
  if (auto ok = phase_require(store, scope, run, kRunPhaseApplied); !ok) return ok;
  if (clock_before_start(driver, run) || window < 1) return market_fail(kCollectionIncomplete);
  auto merged = market_observations_merge(store, scope, run);
  if (!merged) return std::unexpected(merged.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const MarketBoundState bound = market_store_bound_state(store, scope);

  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = market_run_evidence_check(store, scope, run); !ok) return ok;

  for (const auto& observation : *merged) {
    auto stored = store_query_one(
        store, "SELECT observed_at,body FROM market_observations WHERE scope_key=? AND kind=? AND external_id=?",
        {*key, observation.kind, observation.external_id},
        [](const base::Stmt& s) -> base::Result<std::pair<std::int64_t, std::string>> {
          auto at = s.i64(0);
          if (!at) return std::unexpected(at.error());
          auto body = s.text(1);
          if (!body) return std::unexpected(body.error());
          return std::pair{*at, std::move(*body)};
        });
    if (!stored) return std::unexpected(stored.error());
    const std::string body = business_observation_serialize_stored(observation);
    if (*stored) {
      const auto& [stored_at, stored_body] = **stored;
      if (stored_at > observation.observed_at) continue;
      if (stored_at == observation.observed_at && stored_body != body) return market_fail(kCheckpointConflict);
    }
    if (auto r = store_exec(store,
                            "INSERT INTO market_observations VALUES(?,?,?,?,?) ON CONFLICT(scope_key,kind,external_id) "
                            "DO UPDATE SET observed_at=excluded.observed_at,body=excluded.body",
                            {*key, observation.kind, observation.external_id, observation.observed_at, body});
        !r)
      return std::unexpected(r.error());
  }

  auto verified_at = store_query_one(store, "SELECT verified_at FROM market_runs WHERE scope_key=? AND run_id=?",
                                     {*key, run.run_id}, [](const base::Stmt& s) { return s.i64_opt(0); });
  if (!verified_at || !*verified_at || !**verified_at) return market_storage_fail();
  const std::int64_t verified = ***verified_at;
  const std::string ready_scope = market_scope_digest(scope);
  if (auto r = store_exec(store, "INSERT OR IGNORE INTO market_ready VALUES(?,NULL,NULL,0,NULL)", {*key}); !r)
    return std::unexpected(r.error());
  if (auto r = store_exec(store,
                          "UPDATE market_ready SET active_at=NULL,history_at=NULL,ready=0,ready_scope=? WHERE "
                          "scope_key=? AND (ready_scope IS NULL OR ready_scope<>?)",
                          {ready_scope, *key, ready_scope});
      !r)
    return std::unexpected(r.error());
  std::string_view task_update;
  if (run.task == "history")
    task_update = "UPDATE market_ready SET history_at=? WHERE scope_key=?";
  else if (run.task == "active")
    task_update = "UPDATE market_ready SET active_at=? WHERE scope_key=?";
  else
    return market_fail(kInvalidData);
  if (auto r = store_exec(store, task_update, {verified, *key}); !r) return std::unexpected(r.error());

  return market_step_close(*tx, driver, scope, bound, [&](std::int64_t now) -> MarketStatus {
    std::int64_t lower = 0;
    if (__builtin_sub_overflow(now, window, &lower)) lower = std::numeric_limits<std::int64_t>::min();
    if (auto r = store_exec(store, "UPDATE market_ready SET ready=0 WHERE scope_key=?", {*key}); !r)
      return std::unexpected(r.error());
    if (auto r = store_exec(store,
                            "UPDATE market_ready SET ready=1 WHERE scope_key=? AND active_at IS NOT NULL AND "
                            "history_at IS NOT NULL AND active_at BETWEEN ? AND ?",
                            {*key, lower, now});
        !r)
      return std::unexpected(r.error());
    if (auto r = store_exec(store,
                            "UPDATE market_ready SET ready=2 WHERE scope_key=? AND ready=0 AND active_at IS NOT NULL "
                            "AND active_at BETWEEN ? AND ?",
                            {*key, lower, now});
        !r)
      return std::unexpected(r.error());
    auto changed = store_exec(store,
                              "UPDATE market_runs SET phase='published' WHERE scope_key=? AND run_id=? AND "
                              "phase='applied' AND page_contract_version=2",
                              {*key, run.run_id});
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return market_fail(kCollectionIncomplete);
    return {};
  });
}

MarketResult<MarketReadiness> market_ready_read(MarketStore& store, const MarketScope& scope, std::int64_t now) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  MarketReadiness out;
  out.scope = scope;
  struct Flags {
    bool ready = false;
    bool partial = false;
    bool history = false;
  };
  // A row cleared by the store upgrade has no ready_scope; its comparisons give NULL,
  // which counts as not ready.
  auto flags = store_query_one(
      store,
      "SELECT ready=1 AND ready_scope=?1, ready IN (1,2) AND ready_scope=?1, history_at IS NOT NULL AND "
      "ready_scope=?1 FROM market_ready WHERE scope_key=?2",
      {market_scope_digest(scope), *key}, [](const base::Stmt& s) -> base::Result<Flags> {
        Flags f;
        bool* flag[] = {&f.ready, &f.partial, &f.history};
        for (int i = 0; i < 3; ++i) {
          auto v = s.i64_opt(i);
          if (!v) return std::unexpected(v.error());
          *flag[i] = v->value_or(0) != 0;
        }
        return f;
      });
  if (!flags) return std::unexpected(flags.error());
  if (*flags) {
    out.ready = (*flags)->ready;
    out.ready_or_partial = (*flags)->partial;
    out.history_ready = (*flags)->history;
  }
  auto count = store_query_one(store, "SELECT count(*) FROM market_observations WHERE scope_key=?", {*key},
                               [](const base::Stmt& s) { return s.i64(0); });
  if (!count || !*count) return market_storage_fail();
  out.observations = **count;
  auto rate = market_rate_gate_check(store, scope, now);
  if (!rate) return std::unexpected(rate.error());
  out.rate = *rate;
  return out;
}

}  // namespace nivra::market
