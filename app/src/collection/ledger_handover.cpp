// The end of a completed collection run: each market run validated from its first pass
// and its replay, marked validated with its evidence, its saved pages confirmed in the
// sales ledger as one overlay batch each (applied at their save, else now) plus one
// whole-listing receipt, marked applied and published; then the collection binding
// that states the market data and the ledger are complete and current for this
// connection.
#include <algorithm>

#include "collection/collection_engine.hpp"
#include "collection/ledger_sync.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/whole_listing_apply.hpp"
#include "nivra-legacy/whole_listing_records.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/market_synthetic.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_steps.hpp"
#include "nivra-market/run_verify.hpp"
#include "nivra-market/typed_pages.hpp"

namespace nivra::app {

namespace cc = collection_code;
namespace nm = market;
namespace lg = legacy;

std::string_view collection_handover_error(std::string_view code) {
  if (code == "RATE_LIMITED" || code == "TEMPORARY_HOLD" || code == "RATE_LIMIT_UNPROVEN" ||
      code == "RATE_LIMIT_INDEFINITE")
    return cc::kRateLimited;
  if (code == "STORAGE_ERROR") return cc::kStorageUncertain;
  if (code == "SCOPE_MISMATCH") return cc::kStale;
  if (code == "CHECKPOINT_CONFLICT") return cc::kReplayConflict;
  if (code == cc::kCancelled) return cc::kCancelled;
  if (code == "TRADE_WORKROOM_LIMIT") return cc::kPageLimit;
  if (code == "TRADE_EVIDENCE_INVALID" || code == "TRADE_EVIDENCE_MISSING" || code == "TRAVERSAL_EVIDENCE_INVALID")
    return cc::kTraversalUnproven;
  if (code == cc::kClockInvalid) return cc::kClockInvalid;
  return cc::kCheckpointConflict;
}

namespace {

constexpr std::int64_t kRunMaxAge = 86'400;
constexpr std::size_t kRunMaxPages = 900;
constexpr std::size_t kRunMaxObservations = 45'000;
constexpr std::uint64_t kRunMaxEncodedBytes = 67'108'864;

base::Status handover_failed(const base::Error& market) { return collection_fail(collection_handover_error(market.code)); }
base::Status ledger_failed(const base::Error& ledger) { return collection_fail(collection_ledger_error(ledger.code)); }

std::string whole_receipt_id(const nm::MarketScope& scope, std::string_view run_id, std::string_view obs_digest) {
  std::string text;
  base::StringSink sink(text);
  base::JsonWriter writer(sink);
  writer.begin_array();
  nm::market_scope_write(writer, scope);
  writer.string(run_id).string("verified-traversal-whole-v1").string(obs_digest).end_array();
  return base::sha256_hex(text);
}

// The run's ledger handle (the one its page hand-overs used, else opened now).
base::Result<std::shared_ptr<lg::LegacyStore>> open_ledger(EngineWindowContext& context) {
  auto ledger = collection_run_ledger(context);
  if (!ledger) return collection_fail(ledger.error().code == "AUTH_REQUIRED" ? cc::kCancelled : cc::kLedgerUncertain);
  return ledger;
}

base::Status recheck(EngineWindowContext& context) {
  if (context.connection)
    if (auto ok = context.connection->member_recheck(); !ok) return ok;
  if (auto now = collection_boundary_check(context); !now) return std::unexpected(now.error());
  return {};
}

struct KeptReceipt {
  std::string task;
  lg::LedgerWholeReceipt receipt;
};

base::Status handover_run(EngineWindowContext& context, lg::LegacyStore& ledger, const nm::MarketRunRecord& run,
                          const std::vector<nm::TraversalPage>& first_all, const std::vector<nm::TraversalPage>& replay_all,
                          std::vector<KeptReceipt>& kept) {
  nm::MarketStore& store = *context.store;
  const nm::MarketScope& scope = context.scope;
  auto in_run = [&](const nm::TraversalPage& p) {
    auto category = nm::market_category_parse(p.page.category);
    return category && nm::market_category_task(*category) == run.task;
  };
  std::vector<nm::TraversalPage> first, replay;
  std::copy_if(first_all.begin(), first_all.end(), std::back_inserter(first), in_run);
  std::copy_if(replay_all.begin(), replay_all.end(), std::back_inserter(replay), in_run);
  if (auto now = collection_boundary_check(context); !now) return std::unexpected(now.error());
  auto key = nm::market_scope_key(scope);
  if (!key) return collection_fail(cc::kInternal);
  std::vector<nm::TypedReceipt> receipts;
  std::vector<nm::VerifiedTypedPair> pairs;
  for (const auto& page : first) {
    auto pair = nm::market_typed_page_pair_check(store, *key, run, page.page);
    if (!pair) return handover_failed(pair.error());
    if (!*pair) return collection_fail(cc::kTraversalUnproven);
    receipts.push_back(nm::TypedReceipt{(*pair)->receipt, (*pair)->receipt_digest});
    pairs.push_back(std::move(**pair));
  }
  const nm::MarketBinding identity = nm::market_scope_identity(scope);
  auto verified = nm::market_whole_run_verify(scope, run, identity, first, receipts, replay);
  if (!verified) return handover_failed(verified.error());
  if (auto ok = recheck(context); !ok) return ok;
  const auto& evidence = verified->evidence;
  if (verified->run != run || verified->scope != scope) return collection_fail(cc::kStale);
  auto phase = nm::market_run_page_contract(store, scope, run);
  if (!phase) return handover_failed(phase.error());
  if (*phase != "collecting") return collection_fail(cc::kCheckpointConflict);
  auto pages = nm::market_run_pages_load(store, scope, run);
  if (!pages) return handover_failed(pages.error());
  auto proof = nm::market_traversal_proof(identity, run, *pages);
  if (!proof) return handover_failed(proof.error());
  const nm::RunStepDriver driver = collection_step_driver(context);
  auto validated = nm::market_run_mark_validated(store, scope, run, *proof, driver, &evidence);
  if (!validated) return handover_failed(validated.error());
  auto observations = nm::market_observations_merge(store, scope, run);
  if (!observations) return handover_failed(observations.error());
  if (auto ok = recheck(context); !ok) return ok;
  if (context.connection && !context.quiet) {
    ProgressSnapshot progress = context.progress;
    progress.state = "savingLedger";
    if (auto ok = context.connection->publish(progress); !ok) return ok;
  }

  // Before the ledger: the run's identity, its age and its limits.
  if (run.scope != scope || run.page_contract_version != nm::kPageContractVersion) return collection_fail(cc::kCancelled);
  const std::int64_t now = base::epoch_seconds_saturating(*context.wall);
  if (now < 0 || run.started_at < 1 || now < run.started_at) return collection_fail(cc::kClockInvalid);
  if (now - run.started_at > kRunMaxAge) return collection_fail(cc::kIdleExpired);
  if (first.empty() || first.size() > kRunMaxPages || observations->size() > kRunMaxObservations)
    return collection_fail(cc::kLedgerLimit);
  if (ledger_sync_rows_out_of_order(*observations)) return collection_fail(cc::kLedgerConflict);
  std::map<std::pair<std::string, std::string>, const nm::BusinessObservation*> by_key;
  for (const auto& o : *observations) by_key[{o.kind, o.external_id}] = &o;
  const std::string obs_digest = nm::observations_digest(*observations);
  const lg::LegacyScope lscope{scope.workspace, scope.owner_hash, scope.account_hash};
  auto binding_digest = lg::overlay_native_binding_digest(scope);
  if (!binding_digest) return collection_fail(cc::kInternal);

  // The effective view before the batches; each applied batch moves the revision on.
  std::int64_t expected_revision = 0;
  std::optional<std::string> expected_base;
  {
    auto tx = lg::ledger_tx_begin(ledger);
    if (!tx) return ledger_failed(tx.error());
    auto read = lg::overlay_revisions_read(ledger, lscope);
    if (!read) return ledger_failed(read.error());
    if (read->view) {
      expected_revision = read->view->overlay_revision;
      if (read->view->base) expected_base = read->view->base->data_digest;
    }
    tx->rollback();
  }
  std::vector<lg::LedgerWholePage> whole_pages;
  std::vector<lg::LedgerObservation> all_rows;
  std::set<std::string> receipt_ids;
  std::set<std::pair<std::string, std::string>> matched;
  std::uint64_t encoded = 0;
  std::vector<std::string> unresolved_ids;
  std::optional<std::int64_t> unresolved_at;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& page = first[i].page;
    const auto& pair = pairs[i];
    const auto& receipt = pair.receipt;
    auto matches = nm::receipt_body_run_match(receipt, pair.receipt_digest, run);
    if (!matches || !*matches || receipt.rows != pair.rows.size() || receipt.saved_at < run.started_at ||
        receipt.saved_at > now || !receipt_ids.insert(receipt.stable_id).second)
      return collection_fail(cc::kLedgerConflict);
    if (__builtin_add_overflow(encoded, receipt.encoded_bytes, &encoded) || encoded > kRunMaxEncodedBytes)
      return collection_fail(cc::kLedgerLimit);
    lg::LedgerOverlayBatch batch =
        collection_page_batch(scope, run, pair, *binding_digest, expected_revision, expected_base);
    for (std::size_t r = 0; r < pair.rows.size(); ++r) {
      const auto& row = pair.rows[r];
      if (batch.rows[r].observed_at < run.started_at || batch.rows[r].observed_at > receipt.saved_at)
        return collection_fail(cc::kLedgerConflict);
      auto it = by_key.find({row.row.kind, row.row.external_id});
      if (it != by_key.end() && *it->second == row.row) matched.insert(it->first);
    }
    for (const auto& u : page.unresolved) {
      unresolved_ids.push_back(std::string(page.category.starts_with("selling_") ? "selling:" : "inventory:") + u.ask_id);
      unresolved_at = std::max(unresolved_at.value_or(0), page.observed_at);
    }
    if (batch.rows.empty()) continue;  // the overlay takes pages of 1 to 50 rows
    auto result = collection_page_batch_apply(ledger, batch);
    if (!result) return std::unexpected(result.error());
    // Pages normally reached the ledger when they were saved, so their batches answer
    // from the stored receipt and the view stays where it was read. A batch applied
    // only now moves the revision on, and the next one is asked at the new revision.
    if (!result->replayed) expected_revision = result->overlay_revision;
    whole_pages.push_back(lg::LedgerWholePage{result->batch_id, result->request_digest});
    all_rows.insert(all_rows.end(), batch.rows.begin(), batch.rows.end());
  }
  if (matched.size() != observations->size()) return collection_fail(cc::kLedgerConflict);

  lg::LedgerWholeRequest request;
  request.scope = lscope;
  request.receipt_id = whole_receipt_id(scope, run.run_id, obs_digest);
  request.run_id = run.run_id;
  request.native_scope = scope;
  request.native_binding_digest = *binding_digest;
  request.expected_overlay_revision = expected_revision;
  request.expected_base_digest = expected_base;
  auto merged = lg::overlay_whole_rows_merge(all_rows);
  if (!merged) return ledger_failed(merged.error());
  request.rows = std::move(*merged);
  auto rows_digest = lg::overlay_rows_digest(request.rows);
  if (!rows_digest) return collection_fail(cc::kInternal);
  request.rows_digest = *rows_digest;
  request.pages = std::move(whole_pages);
  std::sort(unresolved_ids.begin(), unresolved_ids.end());
  unresolved_ids.erase(std::unique(unresolved_ids.begin(), unresolved_ids.end()), unresolved_ids.end());
  request.unresolved_ask_ids = std::move(unresolved_ids);
  request.unresolved_observed_at = request.unresolved_ask_ids.empty() ? std::nullopt : unresolved_at;
  request.active_only = context.active_only;

  // Compaction around the whole-listing receipt: before it at the page sync's
  // threshold (only a refusal for the connection stops the hand-over), after it
  // eagerly, whatever it answers.
  const std::filesystem::path market_path = context.ledger_path.parent_path() / nm::kMarketStoreFileName;
  if (auto ok = collection_ledger_compact(ledger, market_path, lscope, run.run_id, lg::CompactionMode::kAutomatic); !ok)
    return ok;
  auto replayed = lg::overlay_whole_receipt_replay(ledger, request);
  if (!replayed) return ledger_failed(replayed.error());
  lg::LedgerWholeReceipt receipt;
  if (*replayed) {
    receipt = std::move(**replayed);
  } else {
    auto applied = lg::overlay_whole_receipt_apply(ledger, request);
    if (!applied) return ledger_failed(applied.error());
    receipt = std::move(*applied);
    (void)collection_ledger_compact(ledger, market_path, lscope, run.run_id, lg::CompactionMode::kEager);
  }
  if (receipt.rows_digest != request.rows_digest || receipt.applied_count != request.rows.size() ||
      receipt.run_id != run.run_id || receipt.native_binding_digest != *binding_digest || receipt.complete ||
      receipt.ready)
    return collection_fail(cc::kLedgerUncertain);

  if (auto ok = recheck(context); !ok) return ok;
  if (auto ok = nm::market_run_mark_applied(store, scope, run, *validated, driver); !ok) return handover_failed(ok.error());
  if (auto ok = recheck(context); !ok) return ok;
  if (auto ok = nm::market_run_publish(store, scope, run, nm::kReadyWindowSeconds, driver); !ok)
    return handover_failed(ok.error());
  kept.push_back(KeptReceipt{run.task, std::move(receipt)});
  return {};
}

// Proves once more that the published market runs and the ledger's receipts belong
// together, then records the collection binding in the connection state.
base::Status collection_binding_publish(EngineWindowContext& context, lg::LegacyStore& ledger,
                                        std::vector<KeptReceipt> kept) {
  if (context.connection)
    if (auto ok = context.connection->holds(); !ok) return collection_fail(cc::kCancelled);
  const auto& runs = context.runs;
  const bool one_active = runs.size() == 1 && runs[0].task == "active";
  const bool two = runs.size() == 2 && runs[0].run_id != runs[1].run_id &&
                   ((runs[0].task == "active" && runs[1].task == "history") ||
                    (runs[0].task == "history" && runs[1].task == "active"));
  if ((!one_active && !two) || kept.size() != runs.size()) return collection_fail(cc::kTraversalUnproven);
  auto ready_check = [&]() -> base::Status {
    const std::int64_t now = base::epoch_seconds_saturating(*context.wall);
    if (now < 0) return collection_fail(cc::kClockInvalid);
    auto ready = nm::market_ready_read(*context.store, context.scope, now);
    if (!ready) return collection_fail(cc::kLedgerUncertain);
    if (!nm::market_rate_decision_status(ready->rate)) return collection_fail(cc::kRateLimited);
    if (!ready->ready && !(one_active && ready->ready_or_partial)) return collection_fail(cc::kTraversalUnproven);
    return {};
  };
  if (auto ok = ready_check(); !ok) return ok;
  const lg::LegacyScope lscope{context.scope.workspace, context.scope.owner_hash, context.scope.account_hash};
  auto binding_digest = lg::overlay_native_binding_digest(context.scope);
  if (!binding_digest) return collection_fail(cc::kInternal);
  std::set<std::string> receipt_ids;
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& run : runs) {
    const auto count = std::count_if(kept.begin(), kept.end(), [&](const KeptReceipt& k) { return k.receipt.run_id == run.run_id; });
    if (count != 1) return collection_fail(cc::kLedgerConflict);
    const auto& k = *std::find_if(kept.begin(), kept.end(), [&](const KeptReceipt& k) { return k.receipt.run_id == run.run_id; });
    if (k.receipt.scope != lscope || k.receipt.native_binding_digest != *binding_digest || k.receipt.complete ||
        k.receipt.ready || !receipt_ids.insert(k.receipt.receipt_id).second)
      return collection_fail(cc::kLedgerConflict);
    auto stored = lg::overlay_whole_receipt_lookup(ledger, lscope, k.receipt.receipt_id, k.receipt.request_digest);
    if (!stored) return collection_fail(cc::kLedgerUncertain);
    if (!*stored) return collection_fail(cc::kLedgerConflict);
    auto a = lg::ledger_whole_receipt_body(**stored);
    auto b = lg::ledger_whole_receipt_body(k.receipt);
    if (!a || !b) return collection_fail(cc::kInternal);
    // The lookup answers a stored receipt as replayed; everything else must be equal.
    lg::LedgerWholeReceipt left = **stored, right = k.receipt;
    left.replayed = right.replayed = false;
    if (left != right) return collection_fail(cc::kLedgerConflict);
    listed.emplace_back(run.task, *b);
  }
  std::sort(listed.begin(), listed.end());
  std::string text;
  {
    base::StringSink sink(text);
    base::JsonWriter writer(sink);
    writer.begin_array();
    for (const auto& [task, body] : listed) writer.begin_array().string(task).raw(body).end_array();
    writer.end_array();
  }
  if (auto ok = ready_check(); !ok) return ok;
  CollectionBinding binding;
  binding.workspace = context.scope.workspace;
  binding.runs = runs;
  binding.generation = context.scope.generation;
  binding.receipts_digest = base::sha256_hex(text);
  binding.bound_at = base::epoch_seconds_saturating(*context.wall);
  if (context.connection)
    if (auto ok = context.connection->binding_store(binding); !ok) return ok;
  context.kept_receipts = std::move(listed);
  context.binding = std::move(binding);
  return {};
}

}  // namespace

base::Result<std::shared_ptr<lg::LegacyStore>> collection_run_ledger(EngineWindowContext& context) {
  auto guard = collection_ledger_guard(context.connection);
  if (!context.ledger) {
    auto store = lg::legacy_store_open(context.ledger_path.string(), guard);
    if (!store) return std::unexpected(store.error());
    context.ledger = std::make_shared<lg::LegacyStore>(std::move(*store));
  }
  context.ledger->set_guard(std::move(guard));
  return context.ledger;
}

base::Status collection_ledger_handover(EngineWindowContext& context, const std::vector<nm::TraversalPage>& first_pass,
                                        const std::vector<nm::TraversalPage>& replay) {
  context.stage = "traversal";
  if (auto ok = recheck(context); !ok) return ok;
  if (!context.store) return collection_fail(cc::kInternal);
  const std::size_t expected_runs = context.active_only ? 1 : 2;
  if (context.runs.size() != expected_runs) return collection_fail(cc::kTraversalUnproven);
  auto ledger = open_ledger(context);
  if (!ledger) return std::unexpected(ledger.error());
  std::vector<KeptReceipt> kept;
  auto hand_over = [&]() -> base::Status {
    for (const auto& run : std::vector<nm::MarketRunRecord>(context.runs))
      if (auto ok = handover_run(context, **ledger, run, first_pass, replay, kept); !ok) return ok;
    if (auto ok = recheck(context); !ok) return ok;
    return collection_binding_publish(context, **ledger, std::move(kept));
  };
  if (auto ok = hand_over(); !ok) {
    context.ledger.reset();
    return ok;
  }
  // The scope's next collection finds its runs open; the outcome does not depend on it.
  std::vector<std::string> tasks{"active"};
  if (!context.active_only) tasks.emplace_back("history");
  (void)nm::market_runs_open_next(*context.store, context.scope, tasks, base::epoch_seconds_saturating(*context.wall));
  return {};
}

}  // namespace nivra::app
