#pragma once
// The store preflight's commands and their one in-memory session. A signed-in
// member picks a copy of an older inventory store (core_preflight_choose), has it
// inspected read-only any number of times (core_preflight_preview) and ends the
// review (core_preflight_cancel). Nothing here writes to the copy or to the live
// store, and every preview answers executionAllowed false.
//
// At most one session lives at a time. Work that still runs for a session that
// was cancelled or superseded meanwhile ends with CANCELLED, so a late answer
// never carries a stale selection or preview. A cancel that overtakes its choose
// leaves a key behind that the choose consumes.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "inventory/core_preflight_source.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

namespace platform {
class Dialogs;
}

inline constexpr std::string_view kPreflightCopyMessage = "선택한 복사본을 다시 확인해 주세요.";
inline constexpr std::string_view kCancelledMessage = "작업이 취소되어 변경사항을 저장하지 않았습니다.";
inline constexpr std::size_t kPreflightCancelKeyLimit = 128;

struct PreflightSession {
  std::string request_id, workspace, owner, source_token;
  std::optional<CheckedBinding> binding;  // the choosing caller's, when bound
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PreflightSource> source;  // set once the chosen file passed its checks
};

// The managed state of the preflight commands, also the state of the store-preflight
// self-check (its folder, stage and held writer; see core_preflight_synthetic.hpp).
struct CorePreflightState {
  std::optional<std::filesystem::path> selfcheck_dir;  // only in the core preflight self-check
  base::Guarded<std::optional<PreflightSession>> slot;
  std::atomic<bool> chooser{false};
  base::Guarded<std::string> stage;
  base::Guarded<std::optional<base::OfdLock>> writer;
  base::Guarded<std::set<std::string, std::less<>>> cancelled_keys;
};

// Workspace exactly lab-main, lab-alt or lab-stress (else INVALID_WORKSPACE with
// the copy message); request id a canonical lowercase non-nil UUID (else
// INVALID_INPUT).
base::Status preflight_request_check(std::string_view workspace, std::string_view request_id);

// The caller's owner digest: with a binding, its check and the member's identity
// digest (64 lowercase hex; else AUTH_REQUIRED); without one, 64 "a" in the
// self-check run and AUTH_REQUIRED otherwise.
base::Result<std::string> preflight_owner(const CorePreflightState& state, const CommandAuth& auth);

// The session operations. Each answers its error {code, message} or:
//  begin: a new session (superseding the old one), or CANCELLED when a cancel
//         for this request came first;
//  find: a copy of the request's session (NOT_FOUND, CANCELLED, binding errors);
//  attach_source: the session's token after the source is set (CANCELLED when
//         the session is no longer the live one);
//  finish_check: the request's session still live with `source_token`;
//  cancel: the session ended, or the key kept for a session not yet begun;
//         NOT_FOUND when another request's or owner's session lives; WORK_BUSY
//         with 128 keys kept;
//  preview_finish: the copy still the live session (run under its binding's guard).
base::Status preflight_begin(CorePreflightState& state, std::string_view workspace, std::string_view request_id,
                             const CommandAuth& auth);
base::Result<PreflightSession> preflight_find(CorePreflightState& state, std::string_view workspace,
                                              std::string_view request_id, const CommandAuth& auth);
base::Result<std::string> preflight_attach_source(CorePreflightState& state, const PreflightSession& copy,
                                                  std::shared_ptr<PreflightSource> source);
base::Status preflight_finish_check(CorePreflightState& state, std::string_view workspace,
                                    std::string_view request_id, std::string_view source_token,
                                    const CommandAuth& auth);
base::Status preflight_cancel(CorePreflightState& state, std::string_view workspace, std::string_view request_id,
                              const CommandAuth& auth);
base::Status preflight_preview_finish(CorePreflightState& state, const PreflightSession& copy);

// The three commands: the reply's JSON text, or the error. `dialogs` may be null
// only in the self-check run (which offers its fixture files instead).
// choose: {"sourceToken","displayName"} or null when the dialog was closed empty.
// preview: the nine-member preview with executionAllowed false.
// cancel: {"cancelled":true}.
base::Result<std::string> core_preflight_choose(const CommandAuth& auth, platform::Dialogs* dialogs,
                                                CorePreflightState& state, Admission& admission,
                                                std::string_view payload_json);
base::Result<std::string> core_preflight_preview(const CommandAuth& auth, CorePreflightState& state,
                                                 Admission& admission, std::string_view payload_json);
base::Result<std::string> core_preflight_cancel(const CommandAuth& auth, CorePreflightState& state,
                                                std::string_view payload_json);

struct CommandHandler;
// The handlers of this module's commands, for the road's joined lookup.
std::span<const CommandHandler> core_preflight_handlers();

}  // namespace nivra::app
