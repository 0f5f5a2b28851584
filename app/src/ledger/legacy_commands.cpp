#include "ledger/legacy_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "command/command_reply.hpp"
#include "command/jobs.hpp"
#include "connection/connection_binding.hpp"
#include "inventory/ledger_reader.hpp"
#include "ledger/legacy_import.hpp"
#include "ledger/legacy_requests.hpp"
#include "ledger/legacy_sources.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "nivra-legacy/outbox.hpp"
#include "nivra-legacy/sales_summary.hpp"
#include "nivra-legacy/source_snapshot.hpp"
#include "platform/dialogs.hpp"
#include "selfcheck/selfcheck.hpp"
#include "shell/app_control.hpp"

namespace nivra::app {

namespace lg = nivra::legacy;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kDialogTitle = "NIVRA 재고 원장 복사본 선택";
constexpr std::string_view kDialogFilter = "SQLite 복사본";

Status recheck(const CommandAuth& auth) {
  if (auth) return connection_binding_check(*auth);
  return {};
}

struct LedgerRoom {
  std::shared_ptr<LedgerState> ledger;
  std::shared_ptr<LegacySourceRegistry> sources;
  std::shared_ptr<Admission> admission;
};

Result<LedgerRoom> room(const CommandContext& c) {
  LedgerRoom r;
  r.ledger = c.states.get<LedgerState>(StateSlot::ledger);
  r.admission = c.states.get<Admission>(StateSlot::admission);
  if (!r.ledger || !r.ledger->sources || !r.admission) return std::unexpected(internal_error());
  r.sources = r.ledger->sources;
  return r;
}

// The workspace a request names, checked as the command opens; none for a request
// whose scope the source read checks.
const std::string* checked_workspace(const WorkspaceRequest& r) { return &r.workspace; }
const std::string* checked_workspace(const SourceRequest& r) { return &r.workspace; }
const std::string* checked_workspace(const SelfcheckFixtureRequest& r) { return &r.workspace; }
const std::string* checked_workspace(const PrepareRequest& r) { return &r.scope.workspace; }
const std::string* checked_workspace(const ImportRequest& r) { return &r.request.scope.workspace; }
const std::string* checked_workspace(const lg::ApplyRequest& r) { return &r.scope.workspace; }
const std::string* checked_workspace(const PreviewRequest&) { return nullptr; }

template <class R>
struct OpenedCommand {
  R request;
  LedgerRoom room;
  std::optional<AdmissionTicket> ticket;
};

// How a command body opens: the binding checked, the payload read as R, its workspace
// checked, the room's states found and, when `ticket_kind` is given, an admission
// ticket taken; the first failure is the reply.
template <class R>
Result<OpenedCommand<R>> command_open(const CommandContext& c, std::optional<TicketKind> ticket_kind) {
  if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
  auto request = legacy_request_read<R>(c.payload);
  if (!request) return std::unexpected(request.error());
  if (const std::string* workspace = checked_workspace(*request))
    if (auto ok = base::workspace_check(*workspace); !ok) return std::unexpected(ok.error());
  auto r = room(c);
  if (!r) return std::unexpected(r.error());
  OpenedCommand<R> opened{std::move(*request), std::move(*r), std::nullopt};
  if (ticket_kind) {
    auto ticket = opened.room.admission->try_acquire(*ticket_kind);
    if (!ticket) return std::unexpected(ticket.error());
    opened.ticket.emplace(std::move(*ticket));
  }
  return opened;
}

// The blocking part of a command: a body that throws answers STORAGE_ERROR.
template <class F>
Result<std::string> blocking(F&& body) {
  return run_blocking_body(std::forward<F>(body), storage_error());
}

// The store work of a command on the blocking pool: the binding checked, the store
// opened for the command, `work` run on it and the store closed, the binding checked
// again (its failure replaces the reply; what the work committed stays).
template <class Work>
Result<std::string> store_frame(const CommandContext& c, const LedgerRoom& r, Work&& work) {
  return blocking([&]() -> Result<std::string> {
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    Result<std::string> reply = std::unexpected(storage_error());
    {
      auto store = legacy_store_open_for_command(r.ledger->ledger_file, c.auth);
      if (!store) return std::unexpected(store.error());
      reply = work(*store);
      if (!reply) return reply;
    }
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    return reply;
  });
}

// Clears the picker flag however the choice ends.
struct PickerHold {
  std::atomic<bool>& flag;
  ~PickerHold() { flag.store(false); }
};

// ---- choose, discover, preview ----

Result<std::string> choose_body(CommandContext& c) {
  auto opened = command_open<WorkspaceRequest>(c, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const auto& request = opened->request;
  const LedgerRoom* r = &opened->room;
  bool expected = false;
  if (!r->sources->picker_open.compare_exchange_strong(expected, true))
    return std::unexpected(base::Error{"WORK_BUSY", "파일 선택이 이미 열려 있습니다."});
  PickerHold hold{r->sources->picker_open};
  auto ticket = r->admission->try_acquire(TicketKind::ordinary);
  if (!ticket) return std::unexpected(ticket.error());
  auto app = app_control(c.app);
  platform::Dialogs* dialogs = app ? app->dialogs() : nullptr;
  auto outcome = blocking([&]() -> Result<std::string> {
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    if (dialogs == nullptr) return std::unexpected(internal_error());
    platform::FileDialogOptions options;
    options.title = std::string(kDialogTitle);
    options.filters.push_back({std::string(kDialogFilter), {"*.sqlite", "*.sqlite3", "*.db"}});
    auto chosen = dialogs->open_file(options);
    if (!chosen) return std::string("null");
    if (!chosen->is_absolute()) return std::unexpected(invalid_input());
    return legacy_source_register(*r->sources, c.auth, request.workspace, chosen->string());
  });
  r->sources->picker_open.store(false);
  if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
  return outcome;
}

Result<std::string> discover_body(CommandContext& c) {
  auto opened = command_open<SourceRequest>(c, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const auto& request = opened->request;
  auto scopes = legacy_source_scopes(*opened->room.sources, request.workspace, request.source_token);
  if (!scopes) return std::unexpected(scopes.error());
  auto text = lg::ledger_encode_plain(*scopes);
  if (!text) return std::unexpected(storage_error());
  return *text;
}

Result<std::string> preview_body(CommandContext& c) {
  auto opened = command_open<PreviewRequest>(c, TicketKind::ordinary);
  if (!opened) return std::unexpected(opened.error());
  const auto& request = opened->request;
  return blocking([&]() -> Result<std::string> {
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    auto path = legacy_source_token_lookup(*opened->room.sources, request.source_token, request.scope);
    if (!path) return std::unexpected(path.error());
    auto preview = lg::source_preview_read(*path, request.scope);
    if (!preview) return std::unexpected(preview.error());
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    auto text = lg::ledger_encode_plain(*preview);
    if (!text) return std::unexpected(storage_error());
    return *text;
  });
}

// ---- the self-check copy ----

Result<std::string> fixture_body(CommandContext& c) {
  auto opened = command_open<SelfcheckFixtureRequest>(c, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const auto& request = opened->request;
  if (request.extended && request.questions) return std::unexpected(invalid_input());
  auto mode = c.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
  if (!mode || !mode->result_folder()) return std::unexpected(invalid_input());
  const auto variant = request.extended    ? lg::LegacyFixtureVariant::kExtended
                       : request.questions ? lg::LegacyFixtureVariant::kQuestions
                                           : lg::LegacyFixtureVariant::kPlain;
  const auto path = *mode->result_folder() / std::string(lg::legacy_fixture_file_name(variant));
  const LedgerRoom* r = &opened->room;
  auto ticket = r->admission->try_acquire(TicketKind::writer);
  if (!ticket) return std::unexpected(ticket.error());
  return blocking([&]() -> Result<std::string> {
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    // An existing file is never overwritten or reused.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return std::unexpected(invalid_input());
    if (!lg::legacy_fixture_write(path.string(), variant)) return std::unexpected(storage_error());
    auto chosen = legacy_source_register(*r->sources, c.auth, request.workspace, path.string());
    if (!chosen) return chosen;
    if (auto ok = recheck(c.auth); !ok) return std::unexpected(ok.error());
    return chosen;
  });
}

// ---- prepare, start, recover, cancel ----

Result<std::string> prepare_body(CommandContext& c) {
  auto opened = command_open<PrepareRequest>(c, TicketKind::writer);
  if (!opened) return std::unexpected(opened.error());
  const auto& request = opened->request;
  return store_frame(c, opened->room, [&](lg::LegacyStore& store) -> Result<std::string> {
    auto recorded =
        lg::legacy_pending_prepare(store, request.scope, request.expected_revision, request.expected_fingerprint);
    if (!recorded) return std::unexpected(recorded.error());
    auto text = lg::ledger_encode_plain(*recorded);
    if (!text) return std::unexpected(storage_error());
    return std::move(*text);
  });
}

Result<std::string> start_body(CommandContext& c) {
  auto opened = command_open<ImportRequest>(c, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const auto& request = opened->request;
  const LedgerRoom* r = &opened->room;
  auto path = legacy_source_token_lookup(*r->sources, request.source_token, request.request.scope);
  if (!path) return std::unexpected(path.error());
  auto jobs = c.states.get<JobRegistry>(StateSlot::job_registry);
  if (!jobs || c.job_runner == nullptr) return std::unexpected(internal_error());
  auto ticket = r->admission->try_acquire(TicketKind::writer);
  if (!ticket) return std::unexpected(ticket.error());
  return legacy_import_job_start(request.request, std::move(*path), c.auth, std::move(*ticket),
                                 r->ledger->ledger_file, jobs, *c.job_runner);
}

Result<std::string> recover_body(CommandContext& c) {
  auto opened = command_open<lg::ApplyRequest>(c, TicketKind::writer);
  if (!opened) return std::unexpected(opened.error());
  const auto* request = &opened->request;
  return store_frame(c, opened->room, [&](lg::LegacyStore& store) -> Result<std::string> {
    auto pending = lg::legacy_pending_list(store, request->scope.workspace);
    if (!pending) return std::unexpected(pending.error());
    auto entry = std::find_if(pending->begin(), pending->end(), [&](const lg::ApplyRequest& p) {
      return p.scope == request->scope && p.command_id == request->command_id;
    });
    if (entry == pending->end()) return std::string("null");
    if (entry->expected_revision != request->expected_revision ||
        entry->expected_fingerprint != request->expected_fingerprint)
      return std::unexpected(lg::ledger_error_new(lg::kCommandConflict));
    auto stored = lg::legacy_command_result_read(store, request->scope, request->command_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::string("null");
    if (auto ok = lg::legacy_pending_resolve(store, request->scope, request->command_id,
                                             [](const lg::LegacySnapshot& s) { return lg::legacy_snapshot_counts(s); });
        !ok)
      return std::unexpected(ok.error());
    auto text = lg::ledger_encode_plain(**stored);
    if (!text) return std::unexpected(storage_error());
    return std::move(*text);
  });
}

Result<std::string> cancel_body(CommandContext& c) {
  auto request = legacy_request_read<CancelRequest>(c.payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = base::workspace_check(request->scope.workspace); !ok) return std::unexpected(ok.error());
  auto jobs = c.states.get<JobRegistry>(StateSlot::job_registry);
  if (!jobs) return std::unexpected(internal_error());
  auto slot = jobs->slot.lock_any();
  if (slot.poisoned()) return std::unexpected(storage_error());
  const JobImportBinding wanted{request->scope.workspace, request->scope.owner_hash, request->scope.account_hash,
                                request->command_id};
  if (!slot->has_value() || (*slot)->import_binding != wanted) return std::unexpected(not_found());
  if ((*slot)->phase == "running") (*slot)->cancel->store(true);
  return std::string("null");
}

constexpr CommandHandler kLedgerHandlers[] = {
    {"legacy_choose", choose_body},     {"legacy_discover", discover_body}, {"legacy_preview", preview_body},
    {"legacy_selfcheck_fixture", fixture_body}, {"legacy_prepare", prepare_body}, {"legacy_start", start_body},
    {"legacy_recover", recover_body},   {"legacy_cancel", cancel_body},
};

}  // namespace

std::span<const CommandHandler> ledger_handlers() { return kLedgerHandlers; }

}  // namespace nivra::app
