#include "inventory/inventory_commands.hpp"

#include "command/command_handler.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "inventory/inventory_requests.hpp"
#include "selfcheck/selfcheck.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-core/envelope.hpp"
#include "nivra-core/import.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/outbox.hpp"
#include "nivra-core/reads.hpp"
#include "nivra-core/workspaces.hpp"

namespace nivra::app {

namespace {

using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

class BindingCommitGuard final : public core::CommitGuard {
 public:
  explicit BindingCommitGuard(CheckedBinding binding) : binding_(std::move(binding)) {}
  Status commit(base::Tx& tx) override {
    return connection_guarded(binding_, [&]() -> Status {
      if (!tx.commit()) return std::unexpected(storage_error());
      return {};
    });
  }

 private:
  CheckedBinding binding_;
};

Status recheck(const CommandAuth& auth) {
  if (auth) return connection_binding_check(*auth);
  return {};
}

// ---- reply writers ----

std::string u64_text(std::uint64_t v) { return std::to_string(v); }

std::string receipt_json(const core::CommandReceipt& r) {
  std::string out = std::string("{\"found\":") + (r.found ? "true" : "false");
  if (r.kind) out += ",\"kind\":" + base::json_quote(*r.kind);
  if (r.request_hash) out += ",\"requestHash\":" + base::json_quote(*r.request_hash);
  if (r.result_json) out += ",\"result\":" + *r.result_json;
  return out + "}";
}

std::string list_json(const core::ListPage& page) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out += ',';
    out += core::item_json(page.items[i]);
  }
  return out + "],\"total\":" + std::to_string(page.total) + ",\"revision\":" + std::to_string(page.revision) + "}";
}

std::string summary_json(const core::InventorySummary& s) {
  return "{\"activeUnits\":" + std::to_string(s.active_units) + ",\"activeRows\":" + std::to_string(s.active_rows) +
         ",\"archivedRows\":" + std::to_string(s.archived_rows) + ",\"knownCost\":" + base::json_quote(s.known_cost) +
         ",\"unknownCostUnits\":" + std::to_string(s.unknown_cost_units) + "}";
}

std::string preview_json(const core::ImportPreview& p) {
  return "{\"fingerprint\":" + base::json_quote(p.fingerprint) + ",\"items\":" + u64_text(p.items) +
         ",\"newCount\":" + u64_text(p.new_count) + ",\"duplicateCount\":" + u64_text(p.duplicate_count) +
         ",\"total\":" + u64_text(p.total) + "}";
}

std::string entry_json(const core::OutboxEntry& entry) {
  std::string out;
  base::StringSink sink(out);
  (void)core::write_outbox_entry(sink, entry);
  return out;
}

// A compact JSON text written again as a generic value: object members in key order.
Result<std::string> command_reply_to_json(std::string_view text) {
  auto tree = base::json_tree_parse(text);
  if (!tree) return std::unexpected(storage_error());
  return base::json_tree_compact(*tree);
}

std::string ms_text(double ms) { return base::json_format_f64(ms); }

double ms_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// ---- the frame ----

struct FrameStates {
  std::shared_ptr<core::CoreStore> core;
  std::shared_ptr<Admission> admission;
};

Result<FrameStates> frame_states(const ManagedStates& states) {
  FrameStates s{states.get<core::CoreStore>(StateSlot::core_store), states.get<Admission>(StateSlot::admission)};
  if (!s.core || !s.admission) return std::unexpected(internal_error());
  return s;
}

// Steps 2.1-3.4 of the frame for one store operation `op(store, request)`.
template <class Request, class Op>
Result<std::string> frame(const CommandAuth& auth, const InventoryRoad& road, std::string_view payload,
                          Result<Request> (*read)(std::string_view), Op&& op) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto request = read(payload);
  if (!request) return std::unexpected(request.error());
  auto states = frame_states(road.states);
  if (!states) return std::unexpected(states.error());
  auto ticket = states->admission->run_admitted_blocking(road.ticket);
  if (!ticket) return std::unexpected(ticket.error());
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto store = inventory_store_run(auth, *states->core);
  if (!store) return std::unexpected(store.error());
  Result<std::string> result = op(*store, *request);
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  return result;
}

template <class T, class F>
Result<std::string> map_reply(Result<T> value, F&& write) {
  if (!value) return std::unexpected(value.error());
  return write(*value);
}

// ---- inventory_list_profiled ----

Result<std::string> list_profiled(const CommandAuth& auth, const InventoryRoad& road, std::string_view payload) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto mode = road.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
  if (!mode || !mode->result_folder()) return std::unexpected(invalid_input());
  const auto start = Clock::now();
  auto request = read_list_request(payload);
  if (!request) return std::unexpected(request.error());
  auto states = frame_states(road.states);
  if (!states) return std::unexpected(states.error());
  auto ticket = states->admission->try_acquire(TicketKind::ordinary);
  if (!ticket) return std::unexpected(ticket.error());
  auto store = inventory_store_run(auth, *states->core);
  if (!store) return std::unexpected(store.error());
  // The body: a failure of its own is a storage failure, not an internal one.
  return run_blocking_body(
      [&]() -> Result<std::string> {
        const double queued = ms_since(start, Clock::now());
        core::ListRequest list{request->workspace, request->limit, request->offset, request->status, request->query};
        auto page = core::list_page(*store, list);
        if (!page) return std::unexpected(page.error());
        const auto encode_start = Clock::now();
        auto data = command_reply_to_json(list_json(*page));
        if (!data) return std::unexpected(data.error());
        const core::ListTimings& t = page->timings;
        const std::string result = "{\"data\":" + *data + ",\"timings\":{\"connectionMs\":" + ms_text(t.connection_ms) +
                                   ",\"coreMs\":" + ms_text(t.core_ms) + ",\"countMs\":" + ms_text(t.count_ms) +
                                   ",\"revisionMs\":" + ms_text(t.revision_ms) +
                                   ",\"selectMs\":" + ms_text(t.select_ms) + "}}";
        const double encode = ms_since(encode_start, Clock::now());
        const double command = ms_since(start, Clock::now());
        return "{\"commandMs\":" + ms_text(command) + ",\"encodeMs\":" + ms_text(encode) +
               ",\"queuedMs\":" + ms_text(queued) + ",\"result\":" + result + "}";
      },
      storage_error());
}

// ---- jobs ----

struct RegistryProgress final : core::JobProgress {
  std::shared_ptr<JobRegistry> jobs;
  std::string job_id;
  void report(std::string_view stage, std::uint64_t completed, std::uint64_t total) override {
    auto slot = jobs->slot.lock_any();
    if (slot.poisoned() || !slot->has_value() || (*slot)->job_id != job_id) return;
    (*slot)->stage = std::string(stage);
    (*slot)->completed = static_cast<std::int64_t>(completed);
    (*slot)->total = static_cast<std::int64_t>(total);
  }
  void counts(std::uint64_t completed, std::uint64_t inserted) override {
    auto slot = jobs->slot.lock_any();
    if (slot.poisoned() || !slot->has_value() || (*slot)->job_id != job_id) return;
    (*slot)->completed = static_cast<std::int64_t>(completed);
    (*slot)->inserted = static_cast<std::int64_t>(inserted);
  }
};

struct JobStart {
  std::string workspace, kind, stage;
  std::int64_t total = 0;
  TicketKind ticket = TicketKind::ordinary;
  // The ticket is taken before the member's store is prepared (fixture jobs): a
  // busy program then refuses without opening anything.
  bool ticket_first = false;
};

// The work of one job: its outcome as JSON text (the job's `result`) or its error.
using JobWork = std::move_only_function<Result<std::string>(const core::CoreStore&, const std::atomic<bool>&,
                                                            core::JobProgress&)>;

// Starts a job: prepared store, ticket, registry record, worker. The job id, or
// the failure (which leaves the registry as it was and holds no ticket).
Result<std::string> job_start(const CommandAuth& auth, const InventoryRoad& road, const JobStart& start,
                              JobWork work) {
  auto states = frame_states(road.states);
  auto jobs = road.states.get<JobRegistry>(StateSlot::job_registry);
  if (!states || !jobs) return std::unexpected(internal_error());
  std::optional<AdmissionTicket> ticket;
  auto take_ticket = [&]() -> base::Status {
    auto taken = states->admission->try_acquire(start.ticket);
    if (!taken) return std::unexpected(taken.error());
    ticket.emplace(std::move(*taken));
    return {};
  };
  if (start.ticket_first)
    if (auto ok = take_ticket(); !ok) return std::unexpected(ok.error());
  std::optional<std::string> owner;
  if (auth) {
    auto key = connection_binding_check_unverified(*auth);
    if (!key) return std::unexpected(key.error());
    owner = *key;
  }
  auto store = inventory_store_run(auth, *states->core);
  if (!store) return std::unexpected(store.error());
  if (!ticket)
    if (auto ok = take_ticket(); !ok) return std::unexpected(ok.error());
  auto job_id = job_id_new();
  if (!job_id) return std::unexpected(job_id.error());
  const StopFlag cancel = binding_stop_flag(auth);
  {
    auto slot = jobs->slot.lock_any();
    if (slot.poisoned()) return std::unexpected(storage_error());
    if (task_phase_is_running(*slot)) return std::unexpected(work_busy());
    JobRecord record;
    record.job_id = *job_id;
    record.workspace = start.workspace;
    record.kind = start.kind;
    record.phase = "running";
    record.stage = start.stage;
    record.total = start.total;
    record.owner = owner;
    record.cancel = cancel;
    *slot = std::move(record);
  }
  const bool fixture = start.kind == "fixture";
  Task worker = [jobs, id = *job_id, store = std::move(*store), cancel, work = std::move(work),
                 held = std::move(*ticket), fixture]() mutable {
    // Whatever happens inside, the job ends with a phase and the ticket goes.
    Result<std::string> outcome = run_blocking_body(
        [&]() -> Result<std::string> {
          RegistryProgress progress;
          progress.jobs = jobs;
          progress.job_id = id;
          return work(store, *cancel, progress);
        },
        internal_error());
    job_finish(*jobs, id, outcome, fixture);
    { AdmissionTicket release = std::move(held); }
  };
  if (road.job_runner == nullptr) {
    // No job workers on this road: the worker (and its ticket) is dropped; the job cannot run.
    job_finish(*jobs, *job_id, std::unexpected(internal_error()), fixture);
    return *job_id;
  }
  road.job_runner->spawn(std::move(worker));
  return *job_id;
}

std::string job_id_json(const std::string& id) { return "{\"jobId\":" + base::json_quote(id) + "}"; }

// Discards the import entry of a failed apply job when the store says the failure
// is final; the outcome of this step is not reported.
void import_entry_discard(const core::CoreStore& store, const core::ImportApplyRequest& request,
                          const base::Error& failure) {
  auto entries = core::outbox_list(store, request.workspace);
  if (!entries) return;
  for (const core::OutboxEntry& entry : *entries) {
    if (entry.id != request.command_id || entry.kind != "import") continue;
    // The body as it was prepared: {"expectedFingerprint":...} or its array form.
    if (core::outbox_import_fingerprint(entry.payload) != request.expected_fingerprint) continue;
    (void)core::outbox_discard(store, request.workspace, entry.id, entry.request_hash, failure.code);
  }
}

Result<std::string> import_job_start(const CommandAuth& auth, const InventoryRoad& road, std::string_view payload,
                                     bool apply) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  JobStart start;
  start.stage = "parsing";
  JobWork work;
  if (apply) {
    auto request = read_import_apply_request(payload);
    if (!request) return std::unexpected(request.error());
    start.workspace = request->workspace;
    start.kind = "import_apply";
    start.ticket = TicketKind::writer;
    core::ImportApplyRequest r{request->workspace, request->text, request->expected_fingerprint, request->command_id};
    work = [r = std::move(r)](const core::CoreStore& store, const std::atomic<bool>& cancel,
                              core::JobProgress& progress) -> Result<std::string> {
      auto result = core::import_apply(store, r, cancel, &progress);
      if (!result) {
        import_entry_discard(store, r, result.error());
        return std::unexpected(result.error());
      }
      return core::import_apply_json(*result);
    };
  } else {
    auto request = read_import_preview_request(payload);
    if (!request) return std::unexpected(request.error());
    start.workspace = request->workspace;
    start.kind = "import_preview";
    work = [ws = request->workspace, text = request->text](const core::CoreStore& store,
                                                            const std::atomic<bool>& cancel,
                                                            core::JobProgress& progress) -> Result<std::string> {
      auto preview = core::import_preview_job(store, ws, text, cancel, &progress);
      if (!preview) return std::unexpected(preview.error());
      return preview_json(*preview);
    };
  }
  if (auto ok = core::workspace_check(start.workspace); !ok) return std::unexpected(ok.error());
  auto id = job_start(auth, road, start, std::move(work));
  if (!id) return std::unexpected(id.error());
  return job_id_json(*id);
}

Result<std::string> fixture_start(const CommandAuth& auth, const InventoryRoad& road, std::string_view payload) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto request = read_fixture_generate_request(payload);
  if (!request) return std::unexpected(request.error());
  if (request->workspace != "lab-stress") return std::unexpected(invalid_workspace());
  if (request->count < 1 || request->count > 10000) return std::unexpected(invalid_input());
  JobStart start{request->workspace, "fixture", "applying", request->count, TicketKind::writer, true};
  auto id = job_start(auth, road, start,
                      [r = *request](const core::CoreStore& store, const std::atomic<bool>& cancel,
                                     core::JobProgress& progress) -> Result<std::string> {
                        auto done = core::fixture_generate(store, r.workspace, r.count, cancel, &progress);
                        if (!done) return std::unexpected(done.error());
                        return "{\"inserted\":" + u64_text(done->inserted) + "}";
                      });
  if (!id) return std::unexpected(id.error());
  return job_id_json(*id);
}

Result<std::string> fixture_status(const CommandAuth& auth, const InventoryRoad& road, std::string_view payload) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto request = read_fixture_job_request(payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = core::workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  auto jobs = road.states.get<JobRegistry>(StateSlot::job_registry);
  if (!jobs) return std::unexpected(internal_error());
  auto slot = jobs->slot.lock_any();
  if (slot.poisoned()) return std::unexpected(storage_error());
  if (!slot->has_value() || (*slot)->job_id != request->job_id || (*slot)->workspace != request->workspace)
    return std::unexpected(not_found());
  const JobRecord& r = **slot;
  return "{\"jobId\":" + base::json_quote(r.job_id) + ",\"phase\":" + base::json_quote(r.phase) +
         ",\"total\":" + std::to_string(r.total) + ",\"completed\":" + std::to_string(r.completed) +
         ",\"inserted\":" + std::to_string(r.inserted) +
         ",\"error\":" + (r.error ? error_reply_serialize(*r.error) : std::string("null")) + "}";
}

// ---- bootstrap ----

std::string bootstrap_json(const core::BootstrapInfo& info) {
  std::string out = "{\"version\":" + base::json_quote(info.version) + ",\"mode\":" + base::json_quote(info.mode) +
                    ",\"workspaces\":[";
  for (std::size_t i = 0; i < info.workspaces.size(); ++i) {
    if (i) out += ',';
    out += "{\"id\":" + base::json_quote(info.workspaces[i].id) +
           ",\"name\":" + base::json_quote(info.workspaces[i].name) + "}";
  }
  out += std::string("],\"features\":{\"liveKream\":") + (info.live_kream ? "true" : "false") +
         ",\"liveTrading\":" + (info.live_trading ? "true" : "false") + "}}";
  return out;
}

Result<std::string> bootstrap(const CommandAuth& auth, const InventoryRoad& road) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto states = frame_states(road.states);
  if (!states) return std::unexpected(states.error());
  auto ticket = states->admission->run_admitted_blocking(TicketKind::writer);
  if (!ticket) return std::unexpected(ticket.error());
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto store = inventory_store_run(auth, *states->core);
  if (!store) return std::unexpected(store.error());
  auto info = auth ? Result<core::BootstrapInfo>(core::workspace_list(false)) : core::store_bootstrap(*store);
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  if (!info) return std::unexpected(info.error());
  return bootstrap_json(*info);
}

}  // namespace

std::shared_ptr<core::CommitGuard> binding_commit_guard(const CheckedBinding& binding) {
  return std::make_shared<BindingCommitGuard>(binding);
}

Result<core::CoreStore> inventory_store_run(const CommandAuth& auth, core::CoreStore store) {
  if (!auth) return store;
  auto key = connection_binding_check_unverified(*auth);
  if (!key) return std::unexpected(key.error());
  store = core::store_set_authority(std::move(store), binding_commit_guard(*auth));
  auto opened = core::store_open_for_member(std::move(store), *key);
  if (!opened) return std::unexpected(opened.error());
  if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  return opened;
}

StopFlag binding_stop_flag(const CommandAuth& auth) {
  if (auth && auth->stop_flag) return auth->stop_flag;
  return std::make_shared<std::atomic<bool>>(false);
}

void job_finish(JobRegistry& jobs, std::string_view job_id, const Result<std::string>& outcome, bool fixture) {
  auto slot = jobs.slot.lock_any();
  if (slot.poisoned() || !slot->has_value() || (*slot)->job_id != job_id) return;
  JobRecord& r = **slot;
  if (outcome) {
    r.phase = "completed";
    r.result = *outcome;
    r.completed = r.total;
    if (fixture) {
      auto tree = base::json_tree_parse(*outcome);
      if (tree && tree->contains("inserted")) r.inserted = (*tree)["inserted"].get<std::int64_t>();
    }
  } else {
    r.phase = outcome.error().code == "CANCELLED" ? "cancelled" : "failed";
    r.error = outcome.error();
    if (fixture) r.inserted = 0;
  }
}

namespace {

// Every inventory command's body, by name; each takes the ticket its gate
// table row names (`road.ticket`).
struct InventoryBody {
  std::string_view name;
  Result<std::string> (*run)(const CommandAuth& auth, std::string_view payload, const InventoryRoad& road);
};

using core::CoreStore;

constexpr InventoryBody kInventoryBodies[] = {
    {"inventory_create",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_create_request,
                    [](const CoreStore& s, const InventoryCreateRequest& r) {
                      return map_reply(core::create_item(s, r.workspace, r.command_id, r.input), core::item_json);
                    });
     }},
    {"inventory_update",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_update_request,
                    [](const CoreStore& s, const InventoryUpdateRequest& r) {
                      return map_reply(
                          core::update_item(s, r.workspace, r.command_id, r.id, r.expected_revision, r.input),
                          core::item_json);
                    });
     }},
    {"inventory_archive",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_archive_request,
                    [](const CoreStore& s, const InventoryArchiveRequest& r) {
                      return map_reply(core::archive_item(s, r.workspace, r.command_id, r.id, r.expected_revision),
                                       core::item_json);
                    });
     }},
    {"inventory_command_receipt",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_receipt_request,
                    [](const CoreStore& s, const CommandReceiptRequest& r) {
                      return map_reply(core::command_receipt(s, r.workspace, r.command_id), receipt_json);
                    });
     }},
    {"inventory_list",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_list_request,
                    [](const CoreStore& s, const InventoryListRequest& r) {
                      core::ListRequest list{r.workspace, r.limit, r.offset, r.status, r.query};
                      return map_reply(core::list_page(s, list), list_json);
                    });
     }},
    {"inventory_list_profiled",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return list_profiled(auth, road, payload);
     }},
    {"inventory_summary",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_workspace_request,
                    [](const CoreStore& s, const WorkspaceRequest& r) {
                      return map_reply(core::summary(s, r.workspace), summary_json);
                    });
     }},
    {"inventory_export",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_workspace_request,
                    [](const CoreStore& s, const WorkspaceRequest& r) {
                      return map_reply(core::store_export(s, r.workspace),
                                       [](const std::string& t) { return base::json_quote(t); });
                    });
     }},
    {"inventory_import_preview",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_import_preview_request,
                    [](const CoreStore& s, const InventoryImportPreviewRequest& r) {
                      return map_reply(core::import_preview(s, r.workspace, r.text), preview_json);
                    });
     }},
    {"inventory_import_apply",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       const StopFlag cancel = binding_stop_flag(auth);
       return frame(auth, road, payload, read_import_apply_request,
                    [&](const CoreStore& s, const InventoryImportApplyRequest& r) {
                      core::ImportApplyRequest req{r.workspace, r.text, r.expected_fingerprint, r.command_id};
                      return map_reply(core::import_apply(s, req, *cancel), core::import_apply_json);
                    });
     }},
    {"inventory_import_preview_start",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return import_job_start(auth, road, payload, false);
     }},
    {"inventory_import_apply_start",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return import_job_start(auth, road, payload, true);
     }},
    {"fixture_generate",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       const StopFlag cancel = binding_stop_flag(auth);
       return frame(auth, road, payload, read_fixture_generate_request,
                    [&](const CoreStore& s, const FixtureGenerateRequest& r) {
                      return map_reply(
                          core::fixture_generate(s, r.workspace, r.count, *cancel), [](const core::FixtureResult& f) {
                            return "{\"total\":" + u64_text(f.total) + ",\"inserted\":" + u64_text(f.inserted) + "}";
                          });
                    });
     }},
    {"fixture_start",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return fixture_start(auth, road, payload);
     }},
    {"fixture_status",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return fixture_status(auth, road, payload);
     }},
    {"fixture_cancel",
     [](const CommandAuth&, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       auto jobs = road.states.get<JobRegistry>(StateSlot::job_registry);
       if (!jobs) return std::unexpected(internal_error());
       return task_cancel(*jobs, payload);
     }},
    {"outbox_list",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_workspace_request,
                    [](const CoreStore& s, const WorkspaceRequest& r) {
                      return map_reply(core::outbox_list(s, r.workspace), core::outbox_entries_json);
                    });
     }},
    {"outbox_prepare",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_outbox_prepare_request,
                    [](const CoreStore& s, const OutboxPrepareRequest& r) {
                      return map_reply(core::outbox_prepare(s, r.workspace, r.kind, r.payload, r.command_id),
                                       entry_json);
                    });
     }},
    {"outbox_execute",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_receipt_request,
                    [](const CoreStore& s, const CommandReceiptRequest& r) -> Result<std::string> {
                      auto item = core::outbox_execute(s, r.workspace, r.command_id);
                      if (!item) return std::unexpected(item.error());
                      return command_reply_to_json(core::item_json(*item));
                    });
     }},
    {"outbox_ack",
     [](const CommandAuth& auth, std::string_view payload, const InventoryRoad& road) -> Result<std::string> {
       return frame(auth, road, payload, read_outbox_ack_request,
                    [](const CoreStore& s, const OutboxAckRequest& r) -> Result<std::string> {
                      if (auto ok = core::outbox_ack(s, r.workspace, r.command_id, r.request_hash); !ok)
                        return std::unexpected(ok.error());
                      return std::string("null");
                    });
     }},
    {"bootstrap",
     [](const CommandAuth& auth, std::string_view, const InventoryRoad& road) -> Result<std::string> {
       return bootstrap(auth, road);
     }},
};

Result<std::string> inventory_adapt(CommandContext& context, const InventoryBody& body) {
  const InventoryRoad road{context.states, context.job_runner, context.ticket()};
  return body.run(context.auth, context.payload, road);
}

constexpr auto kInventoryHandlers = room_handlers<kInventoryBodies, inventory_adapt>();

}  // namespace

std::span<const CommandHandler> inventory_handlers() { return kInventoryHandlers; }

std::optional<Result<std::string>> inventory_command(std::string_view name, const CommandAuth& auth,
                                                    std::string_view payload, const InventoryRoad& road) {
  const InventoryBody* body = room_entry(kInventoryBodies, name);
  const CommandRow* row = command_find(name);
  if (body == nullptr || row == nullptr) return std::nullopt;
  // The ticket is the row's, as on the road.
  const InventoryRoad routed{road.states, road.job_runner, row_ticket(*row)};
  return body->run(auth, payload, routed);
}

}  // namespace nivra::app
