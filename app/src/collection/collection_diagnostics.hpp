#pragma once
// The collection diagnostic files: when a run stops on a failure, or completes but fell
// back to list-only storage somewhere, one small JSON file beside the market store says
// where and why, without any of the seller's values:
// "collection-diagnostic-last.json" for the last failure and
// "collection-diagnostic-list-only.json" for the last list-only decision. Each write
// replaces the file atomically; a cancelled run writes nothing, so the previous file
// stays as it was. Writing never changes a run's outcome.
//
// Run control hands in plain facts of the run and the connection (sessions, the failure
// point, cookie rotations, relogins, the planned wait); the engine's part of the record
// comes from the run or from the assembler the engine offers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collection/collection_failure.hpp"
#include "collection/relogin_tally.hpp"

namespace nivra::app {

// The stage group of an engine failure point: "list", "detail", "save" or "boundary" for
// the engine's own points, else the run's stage label (also for "outside_engine_step").
std::string_view collection_stage_group(std::string_view failure_point, std::string_view stage_label);

// What the connection holds, read under its session lock (or found poisoned).
struct SessionPresence {
  bool lock_poisoned = false;
  bool browser_session = false;
  bool identity_bound = false;  // an account identity is bound to the browser session
  bool member_session = false;
  bool member_profile = false;  // the member session holds its profile texts
};
struct SessionLiveness {
  std::string browser;  // "closed", "alive", "alive_unverified" or "unknown"
  std::string member;   // "closed", "ready" or "unknown"
  friend bool operator==(const SessionLiveness&, const SessionLiveness&) = default;
};
SessionLiveness collection_session_liveness(const SessionPresence& presence);

// Where the run's last read failed.
struct FailurePointFacts {
  std::string stage;         // the request step ("target", "decode", ...)
  std::string status_class;  // "429", "5xx", ...
  bool login_redirect = false;
  std::optional<std::uint32_t> http_status;  // kept only from 100 to 599
};

// How the run goes on after the failure.
struct WakePlan {
  enum class Action : std::uint8_t { kAutoWait, kExpiryWait };
  Action action = Action::kAutoWait;
  std::uint64_t wait_secs = 0;
  std::uint32_t count = 0;
};

struct DiagnosticFacts {
  std::string stage_label;  // the run's stage label
  SessionLiveness liveness;
  std::optional<FailurePointFacts> failure_point;
  CookieRotationCounts cookie_rotation;  // the run's four counters
  // Token life, last login, browser process, credential judgement, cookies, wake counts
  // and counters of the run's relogin record, with the run's failure code (a CHROME_*
  // code when a browser read failed). Its relogin members are replaced from `relogin`.
  SessionFacts session;
  ReloginSnapshot relogin;  // an empty outcome is written as "none"
  std::uint32_t auto_retry_count = 0;
};

// Makes the engine's record for a failure outside its record slot: (failure point,
// code) -> the record, or none.
using FailureRecordAssembler =
    std::function<std::optional<CollectionFailureRecord>(std::string_view failure_point, std::string_view code)>;

// The folder of the diagnostic files: the market store file's folder, none when the path
// has no folder part.
std::optional<std::filesystem::path> collection_diagnostic_folder(const std::filesystem::path& market_store_path);

// After a failed step with `code`: nothing for COLLECTION_CANCELLED. Takes the engine's
// record from the run (`engine_record`); when there is none or it was made for another
// code, asks `assemble` for one at "outside_engine_step". A record still missing, or
// made for another code, is not written. Otherwise the stage part, the session facts
// and the recovery (from `wake`, or "stop" with the run's automatic-retry count) are
// applied and the record is written as "collection-diagnostic-last.json". Returns the
// record handed to the writer, if any.
std::optional<CollectionFailureRecord> collection_diagnostic_write(
    const std::filesystem::path& market_store_path, std::string_view code,
    std::optional<CollectionFailureRecord> engine_record, const FailureRecordAssembler& assemble,
    const DiagnosticFacts& facts, const std::optional<WakePlan>& wake);

// When a run ends complete: the engine's list-only decision (none: nothing is written)
// with the stage "window", no read failure and the session liveness, written as
// "collection-diagnostic-list-only.json".
std::optional<CollectionFailureRecord> collection_diagnostic_list_only_write(
    const std::filesystem::path& market_store_path, std::optional<CollectionFailureRecord> decision,
    const SessionLiveness& liveness);

}  // namespace nivra::app
