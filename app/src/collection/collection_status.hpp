#pragma once
// The collection status record: what the user sees of a collection run. Every reply of
// the four collection commands is one, run control stores one, and the status snapshot
// carries one. It is a flat record of 36 members written as a compact JSON object in a
// fixed member order; empty optional members are written as null, never left out.
//
// The front end refuses a status that breaks any of its rules (collection_status_fault
// states them), so run control checks what it builds against the same rules.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::app {

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseRevalidating = "revalidating";
inline constexpr std::string_view kPhaseReadingList = "readingList";
inline constexpr std::string_view kPhaseReadingDetail = "readingDetail";
inline constexpr std::string_view kPhaseSavingPage = "savingPage";
inline constexpr std::string_view kPhaseValidatingWhole = "validatingWhole";
inline constexpr std::string_view kPhaseSavingLedger = "savingLedger";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhasePausedBudget = "pausedBudget";
inline constexpr std::string_view kPhaseWaitingRate = "waitingRate";
inline constexpr std::string_view kPhaseNeedsCheck = "needsCheck";
inline constexpr std::string_view kPhaseCancelling = "cancelling";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseFailed = "failed";

inline constexpr std::array<std::string_view, 15> kCollectionPhases = {
    kPhaseIdle,        kPhaseVerifying,       kPhaseRevalidating, kPhaseReadingList, kPhaseReadingDetail,
    kPhaseSavingPage,  kPhaseValidatingWhole, kPhaseSavingLedger, kPhaseComplete,    kPhasePausedBudget,
    kPhaseWaitingRate, kPhaseNeedsCheck,      kPhaseCancelling,   kPhaseCancelled,   kPhaseFailed};

inline constexpr std::string_view kCoverageVerified = "verifiedTraversal";
inline constexpr std::string_view kCoveragePartial = "partial";

struct CollectionStatus {
  std::optional<std::string> id;  // canonical lowercase UUID v4 text
  std::string workspace;
  std::uint64_t generation = 0;
  std::string phase{kPhaseIdle};
  std::optional<std::string> category;
  std::uint64_t pages_stored = 0;
  std::uint64_t normalized_rows = 0;
  std::uint64_t pending_details = 0;
  std::uint64_t held_rows = 0;
  std::uint64_t unresolved_rows = 0;
  std::uint64_t same_detail_failures = 0;
  std::uint64_t restarts = 0;
  std::uint64_t left_out = 0;
  std::optional<std::uint64_t> reported_total;
  std::string total_basis = "unknown";
  std::string coverage_mode{kCoveragePartial};
  bool cursor_closed = false;
  std::uint64_t targets_used = 0;  // list_gets + detail_gets
  std::uint64_t list_gets = 0;
  std::uint64_t detail_gets = 0;
  bool can_resume = false;
  std::optional<std::int64_t> idle_expires_at;  // Unix seconds
  std::optional<std::string> error_code;
  bool initial_sync_ready = false;
  bool active_ready = false;
  bool history_hold = false;
  bool history_follow_up = false;
  bool applied = false;
  bool published = false;
  std::optional<std::int64_t> last_checked_at;
  std::optional<std::int64_t> next_check_at;
  std::optional<std::int64_t> data_changed_at;
  bool refreshing = false;
  std::optional<std::string> refresh_error_code;
  std::uint32_t relogin_count = 0;
  std::optional<std::int64_t> relogin_at;
  friend bool operator==(const CollectionStatus&, const CollectionStatus&) = default;
};

// The status of a workspace without a stored run: phase "idle", everything empty except
// the workspace and the stored history hold.
CollectionStatus collection_status_idle(std::string_view workspace, bool history_hold);

// The compact JSON object, 36 members in the record's order.
std::string collection_status_json(const CollectionStatus& status);

// The first rule of the record that `status` breaks as a reply to a request for
// `workspace` (a short English name of the rule, for logs and tests), or none when it
// keeps them all.
std::optional<std::string_view> collection_status_fault(const CollectionStatus& status, std::string_view workspace);

}  // namespace nivra::app
