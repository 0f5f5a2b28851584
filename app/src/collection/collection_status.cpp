#include "collection/collection_status.hpp"

#include <algorithm>

#include "collection/collection_failure_codes.hpp"
#include "nivra-base/byte_sink.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-market/kream_read.hpp"

namespace nivra::app {

namespace {

constexpr std::size_t kStatusFirstCapacity = 128;
constexpr std::uint64_t kPagesStoredMost = 900;
constexpr std::uint64_t kRowsMost = 45'000;
constexpr std::uint64_t kOpenRowsMost = 50;
constexpr std::uint64_t kTargetsMost = 64;
constexpr std::uint64_t kListGetsMost = 16;
constexpr std::uint64_t kDetailGetsMost = 48;
constexpr std::uint64_t kReportedTotalMost = 10'000;
constexpr std::uint64_t kSameDetailFailuresMost = 255;
constexpr std::uint64_t kRestartsMost = 100'000;
constexpr std::uint32_t kReloginCountMost = 1'000;

void optional_text(base::JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) w.string(*value);
  else w.null();
}

void optional_i64(base::JsonWriter& w, std::string_view name, const std::optional<std::int64_t>& value) {
  w.key(name);
  if (value) w.i64(*value);
  else w.null();
}

bool positive_or_null(const std::optional<std::int64_t>& value) { return !value || *value > 0; }

bool code_or_null(const std::optional<std::string>& code) { return !code || collection_code_known(*code); }

}  // namespace

CollectionStatus collection_status_idle(std::string_view workspace, bool history_hold) {
  CollectionStatus status;
  status.workspace = std::string(workspace);
  status.history_hold = history_hold;
  return status;
}

std::string collection_status_json(const CollectionStatus& s) {
  std::string out;
  out.reserve(kStatusFirstCapacity);
  base::StringSink sink(out);
  base::JsonWriter w(sink);
  w.begin_object();
  optional_text(w, "id", s.id);
  w.key("workspace").string(s.workspace);
  w.key("generation").u64(s.generation);
  w.key("phase").string(s.phase);
  optional_text(w, "category", s.category);
  w.key("pagesStored").u64(s.pages_stored);
  w.key("normalizedRows").u64(s.normalized_rows);
  w.key("pendingDetails").u64(s.pending_details);
  w.key("heldRows").u64(s.held_rows);
  w.key("unresolvedRows").u64(s.unresolved_rows);
  w.key("sameDetailFailures").u64(s.same_detail_failures);
  w.key("restarts").u64(s.restarts);
  w.key("leftOut").u64(s.left_out);
  w.key("reportedTotal");
  if (s.reported_total) w.u64(*s.reported_total);
  else w.null();
  w.key("totalBasis").string(s.total_basis);
  w.key("coverageMode").string(s.coverage_mode);
  w.key("cursorClosed").boolean(s.cursor_closed);
  w.key("targetsUsed").u64(s.targets_used);
  w.key("listGets").u64(s.list_gets);
  w.key("detailGets").u64(s.detail_gets);
  w.key("canResume").boolean(s.can_resume);
  optional_i64(w, "idleExpiresAt", s.idle_expires_at);
  optional_text(w, "errorCode", s.error_code);
  w.key("initialSyncReady").boolean(s.initial_sync_ready);
  w.key("activeReady").boolean(s.active_ready);
  w.key("historyHold").boolean(s.history_hold);
  w.key("historyFollowUp").boolean(s.history_follow_up);
  w.key("applied").boolean(s.applied);
  w.key("published").boolean(s.published);
  optional_i64(w, "lastCheckedAt", s.last_checked_at);
  optional_i64(w, "nextCheckAt", s.next_check_at);
  optional_i64(w, "dataChangedAt", s.data_changed_at);
  w.key("refreshing").boolean(s.refreshing);
  optional_text(w, "refreshErrorCode", s.refresh_error_code);
  w.key("reloginCount").u64(s.relogin_count);
  optional_i64(w, "reloginAt", s.relogin_at);
  w.end_object();
  return out;
}

std::optional<std::string_view> collection_status_fault(const CollectionStatus& s, std::string_view workspace) {
  if (s.workspace != workspace) return "workspace";
  if (std::find(kCollectionPhases.begin(), kCollectionPhases.end(), s.phase) == kCollectionPhases.end())
    return "phase";
  if (s.id && !base::uuid_text_canonical(*s.id, {.allow_nil = true, .require_v4 = false})) return "id";
  if (s.category && !market::market_category_parse(*s.category)) return "category";
  if (s.total_basis != "unknown") return "totalBasis";
  const bool complete = s.phase == kPhaseComplete;
  if (s.active_ready != complete) return "activeReady";
  if (complete) {
    if (s.coverage_mode != kCoverageVerified || !s.initial_sync_ready || !s.applied || !s.published ||
        !s.cursor_closed || s.pending_details != 0 || s.held_rows != 0 || s.error_code || s.can_resume)
      return "complete";
  } else if (s.coverage_mode != kCoveragePartial || s.initial_sync_ready || s.applied || s.published) {
    return "partial";
  }
  if (s.pages_stored > kPagesStoredMost || s.normalized_rows > kRowsMost || s.unresolved_rows > kRowsMost ||
      s.left_out > kRowsMost || s.pending_details > kOpenRowsMost || s.held_rows > kOpenRowsMost ||
      s.targets_used > kTargetsMost || s.list_gets > kListGetsMost || s.detail_gets > kDetailGetsMost ||
      s.targets_used != s.list_gets + s.detail_gets || (s.reported_total && *s.reported_total > kReportedTotalMost) ||
      s.same_detail_failures > kSameDetailFailuresMost || s.restarts > kRestartsMost ||
      s.relogin_count > kReloginCountMost)
    return "bounds";
  if ((s.relogin_count == 0) != !s.relogin_at) return "reloginAt";
  if (!positive_or_null(s.relogin_at) || !positive_or_null(s.idle_expires_at) || !positive_or_null(s.last_checked_at) ||
      !positive_or_null(s.next_check_at) || !positive_or_null(s.data_changed_at))
    return "times";
  if (!code_or_null(s.error_code) || !code_or_null(s.refresh_error_code)) return "errorCode";
  if (s.refreshing && s.next_check_at) return "refreshing";
  if (s.phase == kPhaseIdle) {
    if (s.last_checked_at || s.next_check_at || s.data_changed_at || s.refreshing || s.refresh_error_code ||
        s.history_follow_up || s.id || s.generation != 0 || s.category || s.can_resume || s.idle_expires_at ||
        s.pages_stored != 0 || s.normalized_rows != 0 || s.pending_details != 0 || s.held_rows != 0 ||
        s.unresolved_rows != 0 || s.same_detail_failures != 0 || s.restarts != 0 || s.left_out != 0 ||
        s.targets_used != 0 || s.relogin_count != 0 || s.reported_total || s.cursor_closed)
      return "idle";
  } else if (!s.id || s.generation == 0) {
    return "run";
  }
  if (s.can_resume && (s.phase != kPhasePausedBudget || !s.idle_expires_at)) return "canResume";
  return std::nullopt;
}

}  // namespace nivra::app
