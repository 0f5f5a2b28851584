#pragma once
// The collection failure record: what a failed collection step looked like, written as
// pretty JSON (schema 1) to "collection-diagnostic-last.json" or, for the list-only
// storage decision, "collection-diagnostic-list-only.json" beside the market store,
// where the diagnostics bundle picks it up. The record holds counters, texts from closed
// vocabularies and reply shapes; never a row id, price, product name, cookie or free
// text from the marketplace.
//
// The engine assembles the record from its step; run control then applies the
// connection facts (collection_stage_names, failure_record_session_facts), which map
// every text onto its vocabulary ("OTHER" outside it), and writes the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/detail_binding_probe.hpp"
#include "collection/restart_log_entry.hpp"
#include "collection/reply_shape_probe.hpp"
#include "market_read/connection_chrome_read.hpp"

namespace nivra::app {

inline constexpr std::string_view kDiagnosticLastFile = "collection-diagnostic-last.json";
inline constexpr std::string_view kDiagnosticListOnlyFile = "collection-diagnostic-list-only.json";
inline constexpr std::string_view kOutsideEngineStep = "outside_engine_step";
inline constexpr std::size_t kRestartLogMost = 16;
inline constexpr std::size_t kRowGroupsMost = 12;

// Reason name -> count; a map keeps the names unique and in byte order.
using NamedCounts = std::map<std::string, std::uint64_t>;

// The list page being read when the step failed.
struct FailurePage {
  std::string category;  // one of the nine category names
  std::uint32_t page = 0;  // from 1
  std::uint64_t raw_count = 0;
  std::uint64_t divider_count = 0;
  friend bool operator==(const FailurePage&, const FailurePage&) = default;
};

// The engine's restart log entry, written as it stands.
using FailureRestartEntry = RestartLogEntry;

struct FirstDetail5xx {
  std::int64_t after_start_secs = 0;
  std::optional<std::int64_t> after_login_secs;
  std::uint64_t details_requested = 0;
  std::int64_t failed_at = 0;  // the failure's own clock reading (Unix seconds); not written
  friend bool operator==(const FirstDetail5xx&, const FirstDetail5xx&) = default;
};

struct RowGroup {
  std::uint64_t count = 0;
  std::string outcome;
  ReplyShape shape;
  friend bool operator==(const RowGroup&, const RowGroup&) = default;
};

struct HttpFailure {
  std::string request;
  std::string status_class;  // written as "class"
  bool login_redirect = false;
  std::string error;
  std::optional<std::uint16_t> status;  // only 100 to 599 is written
  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

struct RecoverySummary {
  std::string action;  // "auto_wait", "expiry_wait" or "stop"
  std::uint64_t wait_secs = 0;
  std::uint32_t attempt = 0;
  friend bool operator==(const RecoverySummary&, const RecoverySummary&) = default;
};

struct AuthCookiePresence {
  std::string token;
  std::string refresh;
  std::string device;
  friend bool operator==(const AuthCookiePresence&, const AuthCookiePresence&) = default;
};

struct WakeSummary {
  std::uint32_t attempts = 0;
  std::uint32_t renewed = 0;
  std::string last_result;
  friend bool operator==(const WakeSummary&, const WakeSummary&) = default;
};

struct ReloginSummary {
  std::uint32_t attempts = 0;
  std::uint32_t ok = 0;
  std::string last_result;
  friend bool operator==(const ReloginSummary&, const ReloginSummary&) = default;
};

struct CollectionFailureRecord {
  std::uint32_t schema = 1;
  std::uint64_t recorded_at = 0;  // Unix seconds; 0 when the clock read before the epoch
  std::string failure_point;
  std::string error_code;
  std::optional<FailurePage> page;  // none: scope, page and the three counts are null
  std::uint64_t list_requests = 0;
  std::uint64_t detail_requests = 0;
  std::uint64_t pages_stored = 0;
  std::uint64_t rows_stored = 0;
  std::uint64_t restarts = 0;
  NamedCounts restart_rules;
  std::uint64_t unproven_pages = 0;
  std::uint32_t same_key_failures = 0;
  std::vector<FailureRestartEntry> restart_log;  // the first 16 restarts are written
  std::uint64_t left_out = 0;
  std::optional<FirstDetail5xx> first_detail_5xx;
  std::uint64_t pending_total = 0;
  std::uint64_t pending_resolved = 0;
  std::uint64_t held_rows = 0;
  NamedCounts reasons;
  std::vector<RowGroup> row_groups;  // at most 12
  std::uint64_t row_groups_omitted = 0;
  std::optional<DetailProbe> detail;
  std::string stage = "unknown";
  std::optional<HttpFailure> http;
  std::string chrome_session = "unknown";
  std::string member_session = "unknown";
  std::optional<RecoverySummary> recovery;
  std::optional<CookieRotationCounts> cookie_rotation;  // its four counters are written
  std::optional<AuthCookiePresence> auth_cookies;
  std::optional<std::int64_t> token_life_secs;
  std::optional<WakeSummary> wake;
  std::uint32_t page_restores = 0;
  std::optional<ReloginSummary> relogin;
  std::optional<std::string> chrome_process;
  std::optional<std::string> auth_judgement;
  std::uint32_t expiry_waits = 0;
  std::uint32_t driver_slow = 0;
  friend bool operator==(const CollectionFailureRecord&, const CollectionFailureRecord&) = default;
};

// The pretty JSON text of the record (two blanks per level, no line break at the end).
std::string collection_failure_record_json(const CollectionFailureRecord& record);

// Writes the record as `file_name` in `folder`: "<file_name>.tmp" first, then renamed
// over the old file, so a reader sees the old record or the new one, never half of one.
// Silent by design: a missing folder or a failed write or rename leaves the previous
// file as it was and no temporary file behind.
void collection_failure_record(const std::filesystem::path& folder, std::string_view file_name,
                               const CollectionFailureRecord& record);

// ---- connection facts ----

struct StageReadFailure {
  std::string request;
  std::string status_class;
  bool login_redirect = false;
};

struct StageFacts {
  std::string stage;
  std::string chrome_session;
  std::string member_session;
  std::optional<StageReadFailure> read_failure;
};

struct AuthCookieFacts {
  std::string token;
  std::string refresh;
  std::string device;
};

struct SessionFacts {
  std::optional<std::int64_t> token_life_secs;
  std::optional<std::int64_t> last_login_secs;  // Unix seconds of the last login
  std::uint32_t relogin_attempts = 0;
  std::uint32_t relogin_ok = 0;
  std::optional<std::string> relogin_last_result;
  std::optional<std::string> chrome_process;
  std::optional<std::string> auth_judgement;
  std::optional<std::string> error_code;
  std::optional<AuthCookieFacts> auth_cookies;
  std::uint32_t wake_attempts = 0;
  std::uint32_t wake_renewed = 0;
  std::optional<std::string> wake_last_result;
  std::uint32_t expiry_waits = 0;
  std::uint32_t driver_slow = 0;
  std::uint32_t page_restores = 0;
  bool cookie_rotation_seen = false;
};

// The closed vocabularies of the record's connection texts; matching is exact.
enum class FailureVocabulary : std::uint8_t {
  kStage,
  kSession,       // chromeSession, memberSession
  kHttpRequest,
  kHttpClass,
  kHttpError,
  kCookiePresence,
  kWakeResult,
  kReloginResult,
  kChromeProcess,
  kAuthJudgement,
};
// The text when it is in the vocabulary, else "OTHER".
std::string failure_vocabulary_map(FailureVocabulary vocabulary, std::string_view text);

// Sets `stage`, `http`, `chromeSession` and `memberSession` from the facts.
CollectionFailureRecord collection_stage_names(const StageFacts& facts, CollectionFailureRecord record);
// Sets the remaining connection members (error code, cookies, token life, wake, relogin,
// browser process, credential judgement, counters, cookie rotation).
CollectionFailureRecord failure_record_session_facts(const SessionFacts& facts, CollectionFailureRecord record);

}  // namespace nivra::app
