#include "collection/collection_diagnostics.hpp"

#include <array>

#include "collection/collection_failure_codes.hpp"

namespace nivra::app {

namespace {

struct StageGroupRow {
  std::string_view failure_point;
  std::string_view group;
};

constexpr std::array<StageGroupRow, 15> kStageGroups = {{
    {"list_parse", "list"},
    {"executor_list", "list"},
    {"list_parse_counts", "list"},
    {"list_pending_limit", "list"},
    {"finalize", "detail"},
    {"held_rows", "detail"},
    {"stored_page", "detail"},
    {"project_page", "detail"},
    {"evidence_check", "detail"},
    {"strict_detail", "detail"},
    {"executor_detail", "detail"},
    {"resolve_pending", "detail"},
    {"replay_unconfirmed", "detail"},
    {"save_precheck", "save"},
    {"replay_mismatch", "boundary"},
}};

RecoverySummary recovery_of(const std::optional<WakePlan>& wake, std::uint32_t auto_retry_count) {
  if (!wake) return RecoverySummary{"stop", 0, auto_retry_count};
  return RecoverySummary{wake->action == WakePlan::Action::kExpiryWait ? "expiry_wait" : "auto_wait", wake->wait_secs,
                         wake->count};
}

}  // namespace

std::string_view collection_stage_group(std::string_view failure_point, std::string_view stage_label) {
  for (const auto& row : kStageGroups)
    if (row.failure_point == failure_point) return row.group;
  return stage_label;
}

SessionLiveness collection_session_liveness(const SessionPresence& p) {
  if (p.lock_poisoned) return {"unknown", "unknown"};
  SessionLiveness out;
  out.browser = !p.browser_session ? "closed" : p.identity_bound ? "alive" : "alive_unverified";
  out.member = !p.member_session ? "closed" : p.member_profile ? "ready" : "unknown";
  return out;
}

std::optional<std::filesystem::path> collection_diagnostic_folder(const std::filesystem::path& market_store_path) {
  std::filesystem::path folder = market_store_path.parent_path();
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::optional<CollectionFailureRecord> collection_diagnostic_write(
    const std::filesystem::path& market_store_path, std::string_view code,
    std::optional<CollectionFailureRecord> engine_record, const FailureRecordAssembler& assemble,
    const DiagnosticFacts& facts, const std::optional<WakePlan>& wake) {
  if (code == kCollectionCancelled) return std::nullopt;
  std::optional<CollectionFailureRecord> record = std::move(engine_record);
  if ((!record || record->error_code != code) && assemble) record = assemble(kOutsideEngineStep, code);
  // A record that describes another failure is worse than none.
  if (!record || record->error_code != code) return std::nullopt;

  StageFacts stage;
  stage.stage = std::string(collection_stage_group(record->failure_point, facts.stage_label));
  stage.chrome_session = facts.liveness.browser;
  stage.member_session = facts.liveness.member;
  if (facts.failure_point)
    stage.read_failure =
        StageReadFailure{facts.failure_point->stage, facts.failure_point->status_class, facts.failure_point->login_redirect};
  CollectionFailureRecord out = collection_stage_names(stage, std::move(*record));
  if (out.http && !out.http->status && facts.failure_point && facts.failure_point->http_status &&
      *facts.failure_point->http_status >= 100 && *facts.failure_point->http_status <= 599)
    out.http->status = static_cast<std::uint16_t>(*facts.failure_point->http_status);

  const CookieRotationCounts& rotation = facts.cookie_rotation;
  const bool rotation_seen = rotation.same_account != 0 || rotation.changed != 0 || rotation.failed != 0 || rotation.limited != 0;
  if (rotation_seen) out.cookie_rotation = rotation;
  SessionFacts session = facts.session;
  session.cookie_rotation_seen = rotation_seen;
  session.relogin_attempts = facts.relogin.attempts;
  session.relogin_ok = facts.relogin.successes;
  session.relogin_last_result = facts.relogin.outcome.empty() ? std::string("none") : facts.relogin.outcome;
  out = failure_record_session_facts(session, std::move(out));
  out.recovery = recovery_of(wake, facts.auto_retry_count);

  if (auto folder = collection_diagnostic_folder(market_store_path))
    collection_failure_record(*folder, kDiagnosticLastFile, out);
  return out;
}

std::optional<CollectionFailureRecord> collection_diagnostic_list_only_write(
    const std::filesystem::path& market_store_path, std::optional<CollectionFailureRecord> decision,
    const SessionLiveness& liveness) {
  if (!decision) return std::nullopt;
  StageFacts stage;
  stage.stage = "window";
  stage.chrome_session = liveness.browser;
  stage.member_session = liveness.member;
  CollectionFailureRecord out = collection_stage_names(stage, std::move(*decision));
  if (auto folder = collection_diagnostic_folder(market_store_path))
    collection_failure_record(*folder, kDiagnosticListOnlyFile, out);
  return out;
}

}  // namespace nivra::app
