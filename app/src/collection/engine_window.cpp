#include "collection/engine_window.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "browser/origins.hpp"
#include "collection/bracketed_read_port.hpp"
#include "collection/collection_browser_checks.hpp"
#include "collection/collection_failure_codes.hpp"
#include "collection/connection_hold.hpp"
#include "collection/collection_status.hpp"
#include "collection/photo_harvest.hpp"
#include "inventory/ledger_reader.hpp"
#include "product/photo_url_cache.hpp"
#include "market_read/read_failure.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_resume.hpp"

namespace nivra::app {

namespace {

// The connection's account identity and generation as the market store binds them.
base::Result<market::MarketScope> scope_of(const CollectionStepContext& step) {
  auto status = step.connection.status.lock_any();
  if (status.poisoned()) return collection_fail(kCollectionInternal);
  if (!status->bound_identity || status->workspace != step.workspace)
    return collection_fail(kCollectionConnectionRequired);
  const BoundIdentity& id = *status->bound_identity;
  return market::MarketScope{std::string(step.workspace), id.owner_hash,      id.member_hash, id.account_hash,
                             id.driver_hash,              id.credential_hash, status->generation};
}

// The cookie-bracketed reads of the step's browser session, gated on the run's binding.
class BrowserReadPort final : public CollectionReadPort {
 public:
  BrowserReadPort(ChromeSession& session, OriginTable origins, BindingGate gate, ReadIdentity identity,
                  std::optional<ReadFailureFacts>& last_failure, BracketedReadPort::Judge judge)
      : origins_(std::move(origins)),
        read_{session, origins_, read_gate_binding(std::move(gate)), ReadStepWorld{}},
        port_(read_, std::move(identity), last_failure, std::move(judge)) {}
  base::Result<market::KreamListPage> list(std::uint8_t category, const std::optional<std::string>& cursor) override {
    return port_.list(category, cursor);
  }
  base::Result<DetailReply> detail(std::string_view row_id) override { return port_.detail(row_id); }

 private:
  OriginTable origins_;
  BracketedRead read_;
  BracketedReadPort port_;
};

base::Result<std::unique_ptr<CollectionReadPort>> browser_read_port(CollectionStepContext& step,
                                                                    std::optional<ReadFailureFacts>& last_failure) {
  if (!step.sessions.driver) return collection_fail(kCollectionConnectionRequired);
  auto scope = scope_of(step);
  if (!scope) return std::unexpected(scope.error());
  auto origins = load_origin_table();
  if (!origins) return collection_fail(kCollectionInternal);
  auto identity = read_session_account_check(*step.sessions.driver, scope->member_hash, scope->generation);
  if (!identity) return collection_fail(kCollectionConnectionRequired);
  BindingGate gate;
  gate.binding = step.binding;
  gate.state = step.binding.state;
  gate.expected_generation = scope->generation;
  gate.key = ReadGateKey{identity->key, identity->generation};
  // A failed read is judged by the Chrome failure plan of the run.
  BracketedReadPort::Judge judge = [&step](const ReadFailure& failure) {
    return collection_read_failure_plan(step, failure);
  };
  return std::make_unique<BrowserReadPort>(*step.sessions.driver, std::move(*origins), std::move(gate),
                                           std::move(*identity), last_failure, std::move(judge));
}

class EngineRun final : public CollectionEngineRun {
 public:
  EngineRun(std::shared_ptr<const EngineWindowHooks> hooks, bool history_held, bool refresh)
      : hooks_(std::move(hooks)),
        active_only_(history_held),
        refresh_(refresh),
        state_(refresh ? engine_state_new(true, hooks_->shared) : engine_state_new_locked(hooks_->shared)) {
    state_.active_only = active_only_;
  }

  CollectionStepOutcome run_window(CollectionStepContext& step) override {
    pending_record_.reset();
    if (!site_) {
      auto site = hooks_->open_site ? hooks_->open_site(step, active_only_)
                                    : engine_run_site_open(step, *hooks_->wall);
      if (!site) return fail_outside(site.error().code);
      site_ = std::move(*site);
      window_.store = site_->store.get();
      window_.scope = site_->scope;
      window_.runs = site_->runs;
      window_.ledger_path = site_->ledger_path;
      window_.active_only = active_only_;
    }
    auto port = hooks_->read_port ? hooks_->read_port(step, window_.last_read_failure)
                                  : browser_read_port(step, window_.last_read_failure);
    if (!port) return fail_outside(port.error().code);

    ConnectionStateHold::Hooks hold_hooks;
    hold_hooks.publish = [&step](const ProgressSnapshot& progress) -> base::Status {
      if (step.publish_phase) step.publish_phase(progress.state);
      return {};
    };
    ConnectionStateHold hold(step.binding.state, std::string(step.workspace), site_->scope.generation,
                             std::move(hold_hooks));
    window_.wall = hooks_->wall;
    window_.monotonic = hooks_->mono;
    window_.window_start = hooks_->mono->now();
    window_.quiet = false;  // in-window phases reach the status
    window_.port = port->get();
    window_.connection = &hold;
    window_.photo_harvest = &harvest_;
    window_.stage = "boundary";
    window_.last_read_failure.reset();
    if (window_.runs.empty())
      if (auto opened = open_runs(step); !opened) {
        window_.port = nullptr;
        window_.connection = nullptr;
        return fail_outside(opened.error().code);
      }
    // A late row accepted in an earlier window is that window's news only.
    state_.late_accepted = false;

    const std::size_t pages_before = state_.traversal.size();
    in_window_ = true;
    auto outcome = collection_engine_main(state_, window_);
    in_window_ = false;
    totals_.list += state_.window_list_reads;
    totals_.detail += state_.window_detail_reads;
    segment_ = {state_.window_list_reads, state_.window_detail_reads};
    const bool read_or_saved = state_.window_list_reads + state_.window_detail_reads > 0 ||
                               state_.traversal.size() != pages_before;
    state_.window_list_reads = state_.window_detail_reads = 0;
    window_.port = nullptr;
    window_.connection = nullptr;

    if (!outcome && window_.last_read_failure) {
      step.failure_point.stage = window_.last_read_failure->stage;
      step.failure_point.failure_class = window_.last_read_failure->failure_class;
      step.failure_point.http_status = window_.last_read_failure->status;
    }
    if (!outcome) {
      const std::string code = outcome.error().code.empty() ? std::string(kCollectionInternal) : outcome.error().code;
      if (state_.last_diagnostic && state_.last_diagnostic->code == code)
        pending_record_ = engine_failure_record(state_, totals_, state_.last_diagnostic->failure_point, code,
                                                base::epoch_seconds_saturating(*hooks_->wall));
      return CollectionStepOutcome::failure(code);
    }
    success_mark_ = success_mark_ || read_or_saved;
    // The photo addresses the window met go to the product photo store while the run
    // still holds the connection.
    if (!harvest_.queue.empty()) {
      if (!hold.holds()) return fail_outside(std::string(kCollectionCancelled));
      const std::vector<PhotoPair> pairs = photo_harvest_take(harvest_);
      if (auto dir = connection_data_dir(step.connection))
        (void)product_photo_url_upsert(*dir / kPhotoUrlStoreFile, pairs, false);
    }
    switch (*outcome) {
      case StepOutcome::kCompleted:
        // The completed walk is what the next refresh pass compares its pages with.
        publish_traversal_signatures(state_);
        return CollectionStepOutcome::success(2);
      case StepOutcome::kRefreshComplete:
        return CollectionStepOutcome::success(3);
      case StepOutcome::kYielded:
        break;
    }
    return CollectionStepOutcome::success(0);
  }

  // The status counts the reads of the current segment (the window running, or the one
  // that ended last), which the window's budget bounds; the run's totals go to the
  // failure and list-only records.
  CollectionProgress progress() const override {
    const EngineReadTotals segment =
        in_window_ ? EngineReadTotals{state_.window_list_reads, state_.window_detail_reads} : segment_;
    return engine_progress(state_, segment);
  }

  bool take_success_mark() override { return std::exchange(success_mark_, false); }

  bool changed_data() const override { return state_.change_total > 0; }

  std::vector<market::MarketRunRecord> market_runs() const override { return window_.runs; }

  CollectionReplayRecord replay() const override {
    CollectionReplayRecord record;
    record.present = state_.replay_position < state_.replay_end;
    record.counter = state_.replay_cycles_total;
    for (const auto& [category, cycles] : state_.replay_cycles_by_category) record.per_key.push_back(cycles);
    return record;
  }

  std::optional<CollectionFailureRecord> take_diagnostic_record() override { return std::exchange(pending_record_, {}); }

  std::optional<CollectionFailureRecord> list_only_decision() override {
    return collection_engine_list_only(state_, totals_, base::epoch_seconds_saturating(*hooks_->wall));
  }

  std::optional<CollectionFailureRecord> assemble_diagnostic_record(std::string_view failure_point,
                                                                    std::string_view code) override {
    return engine_failure_record(state_, totals_, failure_point, code, base::epoch_seconds_saturating(*hooks_->wall));
  }

 private:
  CollectionStepOutcome fail_outside(std::string code) {
    if (code.empty()) code = std::string(kCollectionInternal);
    return CollectionStepOutcome::failure(code);
  }

  void publish_phase(CollectionStepContext& step, std::string_view phase) {
    if (step.publish_phase) step.publish_phase(phase);
  }

  // The run's market runs at its first window. A run that is not a refresh pass takes
  // over the scope's recent unfinished collection when the store offers one, every
  // category of it still stands and its pages reach the ledger again, and the engine
  // accepts the pages as its walk; otherwise (and always for a refresh pass) it starts
  // on fresh market runs.
  base::Status open_runs(CollectionStepContext& step) {
    const std::int64_t now = base::epoch_seconds_saturating(*hooks_->wall);
    if (now <= 0) return collection_fail(kCollectionClockInvalid);
    std::vector<std::string> tasks{"active"};
    if (!active_only_) tasks.emplace_back("history");
    if (!refresh_) {
      auto adopted = market::market_run_resume_tx(*window_.store, window_.scope, now, tasks);
      if (adopted && *adopted) {
        publish_phase(step, kPhaseRevalidating);
        if (take_over(**adopted, now)) return {};
        window_.runs.clear();
        window_.synced_pages.clear();
        window_.sticky_error.reset();
        engine_state_restart(state_);
        publish_phase(step, kPhaseVerifying);
      }
    }
    auto runs = market::market_runs_open_next(*window_.store, window_.scope, tasks, now);
    if (!runs) return collection_fail(kCollectionStorageUncertain);
    window_.runs = std::move(*runs);
    return {};
  }

  // Takes over an adopted collection: each category's last page checked as a point to
  // continue from, every page handed to the ledger (a page it already holds answers
  // from its stored receipt), then the pages rebuilt as the engine's walk.
  bool take_over(const market::RunAdoption& adoption, std::int64_t now) {
    window_.runs = adoption.runs;
    auto run_of = [&](std::string_view category) -> const market::MarketRunRecord* {
      const std::string_view task =
          (category == "selling_finished" || category == "inventory_payout_completed") ? "history" : "active";
      auto it = std::find_if(adoption.runs.begin(), adoption.runs.end(),
                             [&](const market::MarketRunRecord& r) { return r.task == task; });
      return it == adoption.runs.end() ? nullptr : &*it;
    };
    std::map<std::string, std::uint32_t> last_page;
    for (const auto& page : adoption.traversal)
      last_page[page.page.category] = std::max(last_page[page.page.category], page.page.page);
    for (const auto& [category, pages] : last_page) {
      const market::MarketRunRecord* run = run_of(category);
      if (!run || !market::market_traversal_resume_check(*window_.store, window_.scope, *run, category, pages, now))
        return false;
    }
    std::vector<market::TypedPage> typed;
    for (const auto& page : adoption.traversal) {
      if (!collection_saved_page_sync(window_, *run_of(page.page.category), page.page)) return false;
      typed.push_back(page.typed);
    }
    return static_cast<bool>(engine_resume_from_checkpoints(state_, std::move(typed)));
  }

  std::shared_ptr<const EngineWindowHooks> hooks_;
  bool active_only_ = false;
  bool refresh_ = false;
  CollectionEngineState state_;
  std::optional<EngineRunSite> site_;
  EngineWindowContext window_;
  EngineReadTotals totals_;
  EngineReadTotals segment_;
  PhotoUrlHarvest harvest_;
  bool in_window_ = false;
  bool success_mark_ = false;
  std::optional<CollectionFailureRecord> pending_record_;
};

class EngineWindowPort final : public CollectionWindowPort {
 public:
  explicit EngineWindowPort(EngineWindowHooks hooks)
      : hooks_(std::make_shared<const EngineWindowHooks>(std::move(hooks))) {}
  std::unique_ptr<CollectionEngineRun> begin_run(bool history_held) override {
    return std::make_unique<EngineRun>(hooks_, history_held, false);
  }
  std::unique_ptr<CollectionEngineRun> begin_refresh_run(bool history_held) override {
    return std::make_unique<EngineRun>(hooks_, history_held, true);
  }

 private:
  std::shared_ptr<const EngineWindowHooks> hooks_;
};

}  // namespace

base::Result<EngineRunSite> engine_run_site_open(CollectionStepContext& step, const base::WallClock& wall) {
  auto scope = scope_of(step);
  if (!scope) return std::unexpected(scope.error());
  const std::filesystem::path& path = step.connection.market_store_path;
  if (path.empty()) return collection_fail(kCollectionStorageUncertain);
  auto opened = market::market_store_open(path.string());
  if (!opened) return collection_fail(kCollectionStorageUncertain);
  EngineRunSite site;
  site.store = std::make_unique<market::MarketStore>(std::move(*opened));
  site.store->bound = *scope;
  site.scope = *scope;
  if (base::epoch_seconds_saturating(wall) <= 0) return collection_fail(kCollectionClockInvalid);
  site.ledger_path = path.parent_path() / std::string(kLedgerFileName);
  return site;
}

CollectionProgress engine_progress(const CollectionEngineState& state, const EngineReadTotals& totals) {
  const ProgressSnapshot snapshot = progress_snapshot(state, "");
  CollectionProgress p;
  p.category = snapshot.category;
  p.pages_stored = snapshot.recorded_pages;
  p.normalized_rows = snapshot.stored_rows;
  p.pending_details = snapshot.pending_details;
  p.held_rows = snapshot.held_rows;
  p.unresolved_rows = snapshot.unresolved_rows;
  p.same_detail_failures = snapshot.same_detail_failures;
  p.restarts = snapshot.restarts;
  p.left_out = snapshot.left_out;
  p.reported_total = snapshot.reported_total;
  p.list_gets = totals.list;
  p.detail_gets = totals.detail;
  return p;
}

CollectionFailureRecord engine_failure_record(const CollectionEngineState& state, const EngineReadTotals& totals,
                                              std::string_view failure_point, std::string_view code,
                                              std::int64_t recorded_at) {
  CollectionFailureRecord r;
  r.recorded_at = recorded_at > 0 ? static_cast<std::uint64_t>(recorded_at) : 0;
  r.failure_point = std::string(failure_point);
  r.error_code = std::string(code);
  const EngineDiagnostic* diagnostic =
      state.last_diagnostic && state.last_diagnostic->code == code ? &*state.last_diagnostic : nullptr;
  if (diagnostic && diagnostic->category)
    r.page = FailurePage{*diagnostic->category, diagnostic->page, diagnostic->raw_count, 0};
  if (diagnostic) {
    for (const auto& reason : diagnostic->reasons) ++r.reasons[reason];
    if (!diagnostic->detail_code.empty()) ++r.reasons[diagnostic_code_text(diagnostic->detail_code)];
    r.held_rows = diagnostic->held_rows;
    r.same_key_failures = diagnostic->same_key_failures;
    r.detail = diagnostic->detail;
  }
  for (const auto& [reason, labels] : state.list_only_rows) r.reasons[diagnostic_code_text(reason)] += labels.size();
  for (const auto& record : state.traversal) r.unproven_pages += record.traversal_material ? 0 : 1;
  if (state.first_detail_5xx && state.first_now)
    r.first_detail_5xx = FirstDetail5xx{std::max<std::int64_t>(state.first_detail_5xx->at - *state.first_now, 0),
                                        std::nullopt, state.first_detail_5xx->detail_reads,
                                        state.first_detail_5xx->at};
  r.list_requests = totals.list;
  r.detail_requests = totals.detail;
  r.pages_stored = state.traversal.size();
  r.rows_stored = state.stored_rows;
  r.restarts = state.restarts;
  for (const auto& [rule, count] : state.reason_counts) r.restart_rules[diagnostic_code_text(rule)] += count;
  const std::size_t logged = std::min(state.restart_log.size(), kRestartLogMost);
  r.restart_log.assign(state.restart_log.begin(), state.restart_log.begin() + static_cast<std::ptrdiff_t>(logged));
  r.left_out = state.left_out_keys.size();
  if (state.open_page) {
    r.pending_total = state.open_page->pending.size();
    r.pending_resolved = state.open_page->next_pending;
  }
  return r;
}

std::optional<CollectionFailureRecord> collection_engine_list_only(const CollectionEngineState& state,
                                                                   const EngineReadTotals& totals,
                                                                   std::int64_t recorded_at) {
  if (state.list_only_rows.empty()) return std::nullopt;
  CollectionFailureRecord r;
  r.recorded_at = recorded_at > 0 ? static_cast<std::uint64_t>(recorded_at) : 0;
  r.failure_point = "list_only_storage";
  r.error_code = "LIST_ONLY_STORAGE";
  r.list_requests = totals.list;
  r.detail_requests = totals.detail;
  r.pages_stored = state.traversal.size();
  r.rows_stored = state.stored_rows;
  for (const auto& [reason, labels] : state.list_only_rows) r.reasons[diagnostic_code_text(reason)] += labels.size();
  return r;
}

std::shared_ptr<CollectionWindowPort> engine_window_port(EngineWindowHooks hooks) {
  return std::make_shared<EngineWindowPort>(std::move(hooks));
}

}  // namespace nivra::app
