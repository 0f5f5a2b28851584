#include "inventory/core_preflight.hpp"
#include "shell/app_control.hpp"
#include "command/command_handler.hpp"

#include <chrono>
#include <thread>

#include "inventory/inventory_requests.hpp"
#include "platform/dialogs.hpp"
#include "nivra-base/hex.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"

namespace nivra::app {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr std::string_view kDialogTitle = "NIVRA 이전 재고 자료 복사본 선택";
constexpr std::string_view kDialogFilter = "SQLite 복사본";
constexpr std::chrono::milliseconds kSelfcheckDelay{500};

Error copy_error(std::string_view code) { return {std::string(code), std::string(kPreflightCopyMessage)}; }
Error cancelled() { return {"CANCELLED", std::string(kCancelledMessage)}; }

// The step runs under the binding's connection guard, or directly without one.
Status guarded(const std::optional<CheckedBinding>& binding, const std::function<Status()>& step) {
  if (binding) return connection_guarded(*binding, step);
  return step();
}

Status recheck(const CommandAuth& auth) {
  if (auth) return connection_binding_check(*auth);
  return {};
}

bool same_request(const PreflightSession& s, std::string_view workspace, std::string_view request_id,
                  std::string_view owner) {
  return s.request_id == request_id && s.workspace == workspace && s.owner == owner;
}

std::string cancel_key(std::string_view owner, std::string_view workspace, std::string_view request_id) {
  return std::string(owner) + ":" + std::string(workspace) + ":" + std::string(request_id);
}

// The copy's flag is clear and the slot still holds a live session with its token.
Status still_live(CorePreflightState& state, const PreflightSession& copy) {
  auto slot = state.slot.lock(storage_error());
  if (!slot) return std::unexpected(slot.error());
  if (copy.cancelled->load() || !(**slot) || (***slot).source_token != copy.source_token ||
      (***slot).cancelled->load())
    return std::unexpected(cancelled());
  return {};
}

// The last component of the canonical path as shown to the user: 1-255 bytes of
// valid UTF-8 without control characters (C0, DEL, C1) and without \ / :.
Result<std::string> display_name(const std::string& canonical_path) {
  const std::size_t slash = canonical_path.find_last_of('/');
  std::string name = slash == std::string::npos ? canonical_path : canonical_path.substr(slash + 1);
  if (name.empty() || name.size() > 255 || !base::utf8_valid(name)) return std::unexpected(invalid_input());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return std::unexpected(invalid_input());
    // U+0080..U+009F are written 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return std::unexpected(invalid_input());
  }
  return name;
}

Result<std::string> stage_of(CorePreflightState& state) {
  auto stage = state.stage.lock(storage_error());
  if (!stage) return std::unexpected(stage.error());
  return **stage;
}

// The self-check run's fixture for the recorded stage (waiting first in the
// delayed-choice stage).
Result<std::filesystem::path> selfcheck_choice(CorePreflightState& state) {
  auto stage = stage_of(state);
  if (!stage) return std::unexpected(stage.error());
  std::string word = "source";
  if (*stage == "core-preflight-active") word = "active";
  if (*stage == "core-preflight-pending") word = "pending";
  if (*stage == "core-preflight-unsupported") word = "unsupported";
  if (*stage == "core-preflight-delay-choose") std::this_thread::sleep_for(kSelfcheckDelay);
  return *state.selfcheck_dir / ("core-preflight-" + word + ".sqlite");
}

// Clears the chooser flag and releases the ticket when the choice's work ends.
struct ChooserHold {
  CorePreflightState& state;
  AdmissionTicket ticket;
  ~ChooserHold() { state.chooser.store(false); }
};

struct Selection {
  std::string token, name;
};

std::string preview_json(const PreflightInspection& i) {
  return "{\"workspace\":" + base::json_quote(i.workspace) + ",\"disposition\":" + base::json_quote(i.disposition) +
         ",\"schemaVersion\":" + std::to_string(i.schema_version) +
         ",\"inventoryRows\":" + std::to_string(i.inventory_rows) +
         ",\"journalRows\":" + std::to_string(i.journal_rows) +
         ",\"pendingCommands\":" + std::to_string(i.pending_commands) +
         ",\"snapshotFingerprint\":" + base::json_quote(i.snapshot_fingerprint) +
         ",\"ownerProposed\":" + (i.proposed_owner ? "true" : "false") + ",\"executionAllowed\":false}";
}

// The work of a choice after the session began; nullopt when no file was chosen.
Result<std::optional<Selection>> choose_work(const CommandAuth& auth, platform::Dialogs* dialogs, CorePreflightState& state,
                                const PreflightSelectionRequest& request) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  std::optional<std::filesystem::path> chosen;
  if (state.selfcheck_dir) {
    auto fixture = selfcheck_choice(state);
    if (!fixture) return std::unexpected(fixture.error());
    chosen = *fixture;
  } else {
    if (dialogs == nullptr) return std::unexpected(copy_error("INTERNAL_ERROR"));
    platform::FileDialogOptions options;
    options.title = std::string(kDialogTitle);
    options.filters.push_back({std::string(kDialogFilter), {"*.sqlite", "*.sqlite3", "*.db"}});
    chosen = dialogs->open_file(options);
  }
  if (!chosen) {
    if (auto ok = preflight_cancel(state, request.workspace, request.request_id, auth); !ok)
      return std::unexpected(ok.error());
    return std::nullopt;
  }
  if (!chosen->is_absolute()) return std::unexpected(invalid_input());
  auto session = preflight_find(state, request.workspace, request.request_id, auth);
  if (!session) {
    if (session.error().code == "NOT_FOUND") return std::unexpected(cancelled());
    return std::unexpected(session.error());
  }
  auto source = preflight_source_hold(chosen->string());
  if (!source) return std::unexpected(source.error());
  auto name = display_name((*source)->canonical_path());
  if (!name) return std::unexpected(name.error());
  auto token = preflight_attach_source(state, *session, std::move(*source));
  if (!token) return std::unexpected(token.error());
  return Selection{*token, *name};
}

// The work of a preview: a fresh hold of the session's file, digest, read-only
// inspection, digest again, then the session's last check.
Result<std::string> preview_work(const CommandAuth& auth, CorePreflightState& state,
                                 const PreflightPreviewRequest& request) {
  bool delayed = false;
  if (state.selfcheck_dir) {
    auto stage = stage_of(state);
    if (!stage) return std::unexpected(stage.error());
    delayed = *stage == "core-preflight-delay-preview";
  }
  auto session = preflight_find(state, request.workspace, request.request_id, auth);
  if (!session) return std::unexpected(session.error());
  if (session->source_token != request.source_token || !session->source) return std::unexpected(not_found());
  // Held until the work ends: the path walk, the active-source checks (side
  // files, SQLite locks) and a regular file opened without following links.
  auto held = preflight_source_hold(session->source->canonical_path());
  if (!held) return std::unexpected(held.error());
  auto first = preflight_source_digest(**held);
  if (!first) return std::unexpected(first.error());
  Result<PreflightInspection> inspection = std::unexpected(storage_error());
  {
    auto db = preflight_source_open((*held)->canonical_path());
    if (!db) return std::unexpected(db.error());
    std::optional<CheckedProposal> proposal;
    if (request.owner_proposal) {
      if (!request.owner_proposal->confirmed) return std::unexpected(invalid_input());
      proposal = CheckedProposal{request.owner_proposal->workspace, session->owner,
                                 request.owner_proposal->snapshot_fingerprint};
    }
    inspection = preflight_inspect(*db, request.workspace, proposal);
    if (!inspection) {
      if (inspection.error().code == "STORAGE_ERROR")
        return std::unexpected(copy_error("MIGRATION_SCHEMA_UNSUPPORTED"));
      return std::unexpected(inspection.error());
    }
  }
  if (delayed) std::this_thread::sleep_for(kSelfcheckDelay);
  auto second = preflight_source_digest(**held);
  if (!second) return std::unexpected(second.error());
  if (*second != *first) return std::unexpected(copy_error("MIGRATION_SOURCE_CHANGED"));
  if (auto ok = guarded(session->binding, [&] { return preflight_preview_finish(state, *session); }); !ok)
    return std::unexpected(ok.error());
  return preview_json(*inspection);
}

}  // namespace

Status preflight_request_check(std::string_view workspace, std::string_view request_id) {
  if (workspace != "lab-main" && workspace != "lab-alt" && workspace != "lab-stress")
    return std::unexpected(copy_error("INVALID_WORKSPACE"));
  if (!base::uuid_text_canonical(request_id)) return std::unexpected(invalid_input());
  return {};
}

Result<std::string> preflight_owner(const CorePreflightState& state, const CommandAuth& auth) {
  if (!auth) {
    if (state.selfcheck_dir) return std::string(64, 'a');
    return std::unexpected(auth_required());
  }
  // The session belongs to the bound member (64 lowercase hex digits).
  auto member = connection_binding_check_unverified(*auth);
  if (!member) return std::unexpected(member.error());
  if (!base::is_lower_hex(*member, 64)) return std::unexpected(auth_required());
  return *member;
}

Status preflight_begin(CorePreflightState& state, std::string_view workspace, std::string_view request_id,
                       const CommandAuth& auth) {
  if (auto ok = preflight_request_check(workspace, request_id); !ok) return ok;
  auto owner = preflight_owner(state, auth);
  if (!owner) return std::unexpected(owner.error());
  auto token = base::uuid_v4_text();
  if (!token) return std::unexpected(storage_error());
  return guarded(auth, [&]() -> Status {
    {
      auto keys = state.cancelled_keys.lock(storage_error());
      if (!keys) return std::unexpected(keys.error());
      const std::string prefix = *owner + ":";
      std::erase_if(**keys, [&](const std::string& k) { return !k.starts_with(prefix); });
      if ((**keys).erase(cancel_key(*owner, workspace, request_id)) > 0) return std::unexpected(cancelled());
    }
    auto slot = state.slot.lock(storage_error());
    if (!slot) return std::unexpected(slot.error());
    if (**slot) (***slot).cancelled->store(true);
    PreflightSession session;
    session.request_id = std::string(request_id);
    session.workspace = std::string(workspace);
    session.owner = *owner;
    session.source_token = *token;
    session.binding = auth;
    **slot = std::move(session);
    return {};
  });
}

Result<PreflightSession> preflight_find(CorePreflightState& state, std::string_view workspace,
                                        std::string_view request_id, const CommandAuth& auth) {
  if (auto ok = preflight_request_check(workspace, request_id); !ok) return std::unexpected(ok.error());
  auto owner = preflight_owner(state, auth);
  if (!owner) return std::unexpected(owner.error());
  std::optional<PreflightSession> copy;
  {
    auto slot = state.slot.lock(storage_error());
    if (!slot) return std::unexpected(slot.error());
    if (!**slot || !same_request(***slot, workspace, request_id, *owner)) return std::unexpected(not_found());
    copy = ***slot;
  }
  if (copy->cancelled->load()) return std::unexpected(cancelled());
  if (copy->binding)
    if (auto ok = connection_binding_check(*copy->binding); !ok) return std::unexpected(ok.error());
  return std::move(*copy);
}

Result<std::string> preflight_attach_source(CorePreflightState& state, const PreflightSession& copy,
                                            std::shared_ptr<PreflightSource> source) {
  std::shared_ptr<PreflightSource> released;  // closed after the locks are gone
  auto ok = guarded(copy.binding, [&]() -> Status {
    auto slot = state.slot.lock(storage_error());
    if (!slot) return std::unexpected(slot.error());
    if (!**slot || (***slot).source_token != copy.source_token || (***slot).cancelled->load())
      return std::unexpected(cancelled());
    released = std::exchange((***slot).source, std::move(source));
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return copy.source_token;
}

Status preflight_finish_check(CorePreflightState& state, std::string_view workspace, std::string_view request_id,
                              std::string_view source_token, const CommandAuth& auth) {
  auto copy = preflight_find(state, workspace, request_id, auth);
  if (!copy) return std::unexpected(copy.error());
  if (copy->source_token != source_token) return std::unexpected(not_found());
  return guarded(copy->binding, [&] { return still_live(state, *copy); });
}

Status preflight_cancel(CorePreflightState& state, std::string_view workspace, std::string_view request_id,
                        const CommandAuth& auth) {
  if (auto ok = preflight_request_check(workspace, request_id); !ok) return ok;
  auto owner = preflight_owner(state, auth);
  if (!owner) return std::unexpected(owner.error());
  std::optional<PreflightSession> current;
  {
    auto slot = state.slot.lock(storage_error());
    if (!slot) return std::unexpected(slot.error());
    current = **slot;
  }
  if (current && same_request(*current, workspace, request_id, *owner) && current->binding)
    if (auto ok = connection_binding_check(*current->binding); !ok) return ok;
  current.reset();
  std::optional<PreflightSession> ended;  // dropped (closing its file) after the locks
  return guarded(auth, [&]() -> Status {
    bool slot_empty = false;
    {
      auto slot = state.slot.lock(storage_error());
      if (!slot) return std::unexpected(slot.error());
      if (**slot && same_request(***slot, workspace, request_id, *owner)) {
        (***slot).cancelled->store(true);
        ended = std::exchange(**slot, std::nullopt);
        return {};
      }
      if (**slot && (***slot).owner != *owner) return std::unexpected(not_found());
      slot_empty = !**slot;
    }
    auto keys = state.cancelled_keys.lock(storage_error());
    if (!keys) return std::unexpected(keys.error());
    std::string key = cancel_key(*owner, workspace, request_id);
    if ((**keys).size() >= kPreflightCancelKeyLimit && !(**keys).contains(key))
      return std::unexpected(copy_error("WORK_BUSY"));
    (**keys).insert(std::move(key));
    if (!slot_empty) return std::unexpected(not_found());
    return {};
  });
}

Status preflight_preview_finish(CorePreflightState& state, const PreflightSession& copy) {
  return still_live(state, copy);
}

Result<std::string> core_preflight_choose(const CommandAuth& auth, platform::Dialogs* dialogs,
                                          CorePreflightState& state, Admission& admission,
                                          std::string_view payload_json) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto request = read_preflight_selection_request(payload_json);
  if (!request) return std::unexpected(request.error());
  if (auto ok = preflight_request_check(request->workspace, request->request_id); !ok)
    return std::unexpected(ok.error());
  auto ticket = admission.try_acquire(TicketKind::ordinary);
  if (!ticket) return std::unexpected(ticket.error());
  bool expected = false;
  if (!state.chooser.compare_exchange_strong(expected, true)) return std::unexpected(copy_error("WORK_BUSY"));
  Result<std::optional<Selection>> outcome = std::unexpected(copy_error("INTERNAL_ERROR"));
  {
    ChooserHold hold{state, std::move(*ticket)};
    if (auto ok = preflight_begin(state, request->workspace, request->request_id, auth); !ok)
      return std::unexpected(ok.error());
    outcome = run_blocking_body([&] { return choose_work(auth, dialogs, state, *request); },
                                copy_error("INTERNAL_ERROR"));
  }
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::string("null");
  const Selection& chosen = **outcome;
  if (auto ok = preflight_finish_check(state, request->workspace, request->request_id, chosen.token, auth); !ok)
    return std::unexpected(ok.error());
  return "{\"sourceToken\":" + base::json_quote(chosen.token) + ",\"displayName\":" + base::json_quote(chosen.name) +
         "}";
}

Result<std::string> core_preflight_preview(const CommandAuth& auth, CorePreflightState& state,
                                           Admission& admission, std::string_view payload_json) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto request = read_preflight_preview_request(payload_json);
  if (!request) return std::unexpected(request.error());
  Result<std::string> outcome = std::unexpected(copy_error("INTERNAL_ERROR"));
  {
    auto ticket = admission.try_acquire(TicketKind::ordinary);
    if (!ticket) return std::unexpected(ticket.error());
    outcome = run_blocking_body([&] { return preview_work(auth, state, *request); }, copy_error("INTERNAL_ERROR"));
  }
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  if (!outcome) return outcome;
  if (auto ok = preflight_finish_check(state, request->workspace, request->request_id, request->source_token, auth);
      !ok)
    return std::unexpected(ok.error());
  return outcome;
}

Result<std::string> core_preflight_cancel(const CommandAuth& auth, CorePreflightState& state,
                                          std::string_view payload_json) {
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto request = read_preflight_selection_request(payload_json);
  if (!request) return std::unexpected(request.error());
  if (auto ok = preflight_cancel(state, request->workspace, request->request_id, auth); !ok)
    return std::unexpected(ok.error());
  return std::string("{\"cancelled\":true}");
}

namespace {

struct PreflightStates {
  std::shared_ptr<CorePreflightState> state;
  std::shared_ptr<Admission> admission;
};

Result<PreflightStates> preflight_states(const CommandContext& c) {
  PreflightStates s{c.states.get<CorePreflightState>(StateSlot::core_preflight),
                    c.states.get<Admission>(StateSlot::admission)};
  if (!s.state || !s.admission) return std::unexpected(internal_error());
  return s;
}

Result<std::string> choose_body(CommandContext& c) {
  auto s = preflight_states(c);
  if (!s) return std::unexpected(s.error());
  auto app = app_control(c.app);
  return core_preflight_choose(c.auth, app ? app->dialogs() : nullptr, *s->state, *s->admission, c.payload);
}

Result<std::string> preview_body(CommandContext& c) {
  auto s = preflight_states(c);
  if (!s) return std::unexpected(s.error());
  return core_preflight_preview(c.auth, *s->state, *s->admission, c.payload);
}

Result<std::string> cancel_body(CommandContext& c) {
  auto s = preflight_states(c);
  if (!s) return std::unexpected(s.error());
  return core_preflight_cancel(c.auth, *s->state, c.payload);
}

constexpr CommandHandler kPreflightHandlers[] = {
    {"core_preflight_choose", choose_body},
    {"core_preflight_preview", preview_body},
    {"core_preflight_cancel", cancel_body},
};

}  // namespace

std::span<const CommandHandler> core_preflight_handlers() { return kPreflightHandlers; }

}  // namespace nivra::app
