#include "collection/collection_failure.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <system_error>

#include "browser/chrome_failure.hpp"
#include "market_read/read_failure.hpp"
#include "nivra-base/byte_sink.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/json_writer.hpp"

namespace nivra::app {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::array<std::string_view, 9> kStageWords = {
    "list", "save", "detail", "window", "unknown", "boundary", "traversal", "final_check", "account_check"};
constexpr std::array<std::string_view, 5> kSessionWords = {"alive", "ready", "closed", "unknown", "alive_unverified"};
constexpr std::array<std::string_view, 3> kCookieWords = {"present", "absent", "empty"};
constexpr std::array<std::string_view, 10> kWakeWords = {"none",      "busy",        "renewed",      "too_soon",
                                                         "not_owned", "cancelled",   "no_refresh",   "not_renewed",
                                                         "driver_error", "page_not_kream"};
constexpr std::array<std::string_view, 15> kReloginWords = {
    "ok",        "none",      "busy",       "failed",        "too_soon",      "not_saved",      "not_owned", "cancelled",
    "needs_user", "daily_limit", "circuit_open", "autobid_read", "write_pending", "page_not_kream", "identity_changed"};
constexpr std::array<std::string_view, 3> kChromeProcessWords = {"ended", "running", "unknown"};
constexpr std::array<std::string_view, 3> kAuthJudgementWords = {"rejected", "near_expiry", "rejected_life_unknown"};

Words words_of(FailureVocabulary vocabulary) {
  switch (vocabulary) {
    case FailureVocabulary::kStage:
      return kStageWords;
    case FailureVocabulary::kSession:
      return kSessionWords;
    case FailureVocabulary::kHttpRequest:
    case FailureVocabulary::kHttpClass:
    case FailureVocabulary::kHttpError:
      break;  // the read failure's own texts: see failure_vocabulary_map
    case FailureVocabulary::kCookiePresence:
      return kCookieWords;
    case FailureVocabulary::kWakeResult:
      return kWakeWords;
    case FailureVocabulary::kReloginResult:
      return kReloginWords;
    case FailureVocabulary::kChromeProcess:
      return kChromeProcessWords;
    case FailureVocabulary::kAuthJudgement:
      return kAuthJudgementWords;
  }
  return {};
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

void write_named_counts(base::JsonWriter& w, const NamedCounts& counts) {
  w.begin_array();
  for (const auto& [name, count] : counts) {
    w.begin_object();
    w.key("name").string(name);
    w.key("count").u64(count);
    w.end_object();
  }
  w.end_array();
}

void write_optional_u64(base::JsonWriter& w, std::string_view name, const std::optional<std::uint64_t>& value) {
  if (value) w.key(name).u64(*value);
}

void write_restart(base::JsonWriter& w, const FailureRestartEntry& entry) {
  w.begin_object();
  w.key("atSecs").i64(std::max<std::int64_t>(entry.at_secs, 0));
  w.key("category").string(entry.category);
  w.key("page").u64(entry.page);
  w.key("mode").string(entry.mode);
  w.key("rules").begin_array();
  for (const auto& rule : entry.rules) w.string(rule);
  w.end_array();
  if (entry.list_same) w.key("listSame").boolean(*entry.list_same);
  write_optional_u64(w, "unresolvedBefore", entry.unresolved_before);
  write_optional_u64(w, "unresolvedAfter", entry.unresolved_after);
  write_optional_u64(w, "rowsBefore", entry.rows_before);
  write_optional_u64(w, "rowsAfter", entry.rows_after);
  w.end_object();
}

void write_record(base::JsonWriter& w, const CollectionFailureRecord& r) {
  w.begin_object();
  w.key("schema").u64(r.schema);
  w.key("recordedAt").u64(r.recorded_at);
  w.key("failurePoint").string(r.failure_point);
  w.key("errorCode").string(r.error_code);
  if (r.page) {
    w.key("scope").string(r.page->category);
    w.key("page").u64(r.page->page);
    w.key("rawCount").u64(r.page->raw_count);
    w.key("dividerCount").u64(r.page->divider_count);
    w.key("listRows").u64(r.page->raw_count > r.page->divider_count ? r.page->raw_count - r.page->divider_count : 0);
  } else {
    for (const char* name : {"scope", "page", "rawCount", "dividerCount", "listRows"}) w.key(name).null();
  }
  w.key("listRequests").u64(r.list_requests);
  w.key("detailRequests").u64(r.detail_requests);
  w.key("pagesStored").u64(r.pages_stored);
  w.key("rowsStored").u64(r.rows_stored);
  if (r.restarts != 0) w.key("restarts").u64(r.restarts);
  if (!r.restart_rules.empty()) {
    w.key("restartRules");
    write_named_counts(w, r.restart_rules);
  }
  if (r.unproven_pages != 0) w.key("unprovenPages").u64(r.unproven_pages);
  if (r.same_key_failures != 0) w.key("sameKeyFailures").u64(r.same_key_failures);
  if (!r.restart_log.empty()) {
    w.key("restartLog").begin_array();
    const std::size_t logged = std::min(r.restart_log.size(), kRestartLogMost);
    for (std::size_t i = 0; i < logged; ++i) write_restart(w, r.restart_log[i]);
    w.end_array();
  }
  if (r.left_out != 0) w.key("leftOut").u64(r.left_out);
  if (r.first_detail_5xx) {
    w.key("firstDetail5xx").begin_object();
    w.key("afterStartSecs").i64(r.first_detail_5xx->after_start_secs);
    if (r.first_detail_5xx->after_login_secs) w.key("afterLoginSecs").i64(*r.first_detail_5xx->after_login_secs);
    w.key("detailsRequested").u64(r.first_detail_5xx->details_requested);
    w.end_object();
  }
  w.key("pendingTotal").u64(r.pending_total);
  w.key("pendingResolved").u64(r.pending_resolved);
  w.key("heldRows").u64(r.held_rows);
  w.key("reasons");
  write_named_counts(w, r.reasons);
  w.key("rowGroups").begin_array();
  const std::size_t groups = std::min(r.row_groups.size(), kRowGroupsMost);
  for (std::size_t i = 0; i < groups; ++i) {
    w.begin_object();
    w.key("count").u64(r.row_groups[i].count);
    w.key("outcome").string(r.row_groups[i].outcome);
    w.key("shape");
    collection_reply_shape_write(w, r.row_groups[i].shape);
    w.end_object();
  }
  w.end_array();
  w.key("rowGroupsOmitted").u64(r.row_groups_omitted);
  if (r.detail) {
    w.key("detail");
    collection_detail_probe_write(w, *r.detail);
  }
  w.key("stage").string(r.stage);
  if (r.http) {
    w.key("http").begin_object();
    w.key("request").string(r.http->request);
    w.key("class").string(r.http->status_class);
    w.key("loginRedirect").boolean(r.http->login_redirect);
    w.key("error").string(r.http->error);
    if (r.http->status && *r.http->status >= 100 && *r.http->status <= 599) w.key("status").u64(*r.http->status);
    w.end_object();
  }
  w.key("chromeSession").string(r.chrome_session);
  w.key("memberSession").string(r.member_session);
  if (r.recovery) {
    w.key("recovery").begin_object();
    w.key("action").string(r.recovery->action);
    w.key("waitSecs").u64(r.recovery->wait_secs);
    w.key("attempt").u64(r.recovery->attempt);
    w.end_object();
  }
  if (r.cookie_rotation) {
    w.key("cookieRotation").begin_object();
    w.key("sameAccount").u64(r.cookie_rotation->same_account);
    w.key("changed").u64(r.cookie_rotation->changed);
    w.key("failed").u64(r.cookie_rotation->failed);
    w.key("limited").u64(r.cookie_rotation->limited);
    w.end_object();
  }
  if (r.auth_cookies) {
    w.key("authCookies").begin_object();
    w.key("token").string(r.auth_cookies->token);
    w.key("refresh").string(r.auth_cookies->refresh);
    w.key("device").string(r.auth_cookies->device);
    w.end_object();
  }
  if (r.token_life_secs) w.key("tokenLifeSecs").i64(*r.token_life_secs);
  if (r.wake) {
    w.key("wake").begin_object();
    w.key("attempts").u64(r.wake->attempts);
    w.key("renewed").u64(r.wake->renewed);
    w.key("lastResult").string(r.wake->last_result);
    w.end_object();
  }
  if (r.page_restores != 0) w.key("pageRestores").u64(r.page_restores);
  if (r.relogin) {
    w.key("relogin").begin_object();
    w.key("attempts").u64(r.relogin->attempts);
    w.key("ok").u64(r.relogin->ok);
    w.key("lastResult").string(r.relogin->last_result);
    w.end_object();
  }
  if (r.chrome_process) w.key("chromeProcess").string(*r.chrome_process);
  if (r.auth_judgement) w.key("authJudgement").string(*r.auth_judgement);
  if (r.expiry_waits != 0) w.key("expiryWaits").u64(r.expiry_waits);
  if (r.driver_slow != 0) w.key("driverSlow").u64(r.driver_slow);
  w.end_object();
}

}  // namespace

std::string collection_failure_record_json(const CollectionFailureRecord& record) {
  std::string out;
  base::StringSink sink(out);
  base::JsonWriter writer(sink, base::JsonLayout::kPretty);
  write_record(writer, record);
  return writer.ok() ? out : std::string();
}

void collection_failure_record(const std::filesystem::path& folder, std::string_view file_name,
                               const CollectionFailureRecord& record) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  const std::string text = collection_failure_record_json(record);
  if (text.empty()) return;
  // The temporary file is "<name>.tmp"; every failure removes it and keeps the old file.
  base::ReplaceOptions options;
  options.temp = base::TempNaming::target_dot_tmp;
  (void)base::atomic_replace(folder / std::string(file_name), text, options);
}

std::string failure_vocabulary_map(FailureVocabulary vocabulary, std::string_view text) {
  if (vocabulary == FailureVocabulary::kHttpRequest) {
    // The read failure's stages except "credential_renewed", which the record does not name.
    for (auto stage = static_cast<std::uint8_t>(ReadStage::kNone); stage <= static_cast<std::uint8_t>(ReadStage::kMemberCheck); ++stage)
      if (const auto name = read_stage_text(static_cast<ReadStage>(stage));
          name == text && static_cast<ReadStage>(stage) != ReadStage::kCredentialRenewed)
        return std::string(name);
    return "OTHER";
  }
  if (vocabulary == FailureVocabulary::kHttpClass) {
    for (auto c = static_cast<std::uint8_t>(ReadClass::kNone); c <= static_cast<std::uint8_t>(ReadClass::kMemberRejected); ++c)
      if (const auto name = read_class_text(static_cast<ReadClass>(c)); name == text) return std::string(name);
    return "OTHER";
  }
  if (vocabulary == FailureVocabulary::kHttpError) {
    // The error of a read failure is "none" or one of the browser's own failure codes.
    if (text == "none") return "none";
    for (std::size_t kind = 0; kind < kChromeFailureKindCount; ++kind)
      if (const auto code = chrome_failure_code(static_cast<ChromeFailureKind>(kind)); code == text) return std::string(code);
    return "OTHER";
  }
  for (auto word : words_of(vocabulary))
    if (word == text) return std::string(word);
  return "OTHER";
}

CollectionFailureRecord collection_stage_names(const StageFacts& facts, CollectionFailureRecord record) {
  record.stage = failure_vocabulary_map(FailureVocabulary::kStage, facts.stage);
  record.http.reset();
  if (facts.read_failure) {
    std::string request = failure_vocabulary_map(FailureVocabulary::kHttpRequest, facts.read_failure->request);
    std::string status_class = failure_vocabulary_map(FailureVocabulary::kHttpClass, facts.read_failure->status_class);
    if (request != "none" || status_class != "none")
      record.http = HttpFailure{std::move(request), std::move(status_class), facts.read_failure->login_redirect, "none",
                                std::nullopt};
  }
  record.chrome_session = failure_vocabulary_map(FailureVocabulary::kSession, facts.chrome_session);
  record.member_session = failure_vocabulary_map(FailureVocabulary::kSession, facts.member_session);
  return record;
}

CollectionFailureRecord failure_record_session_facts(const SessionFacts& facts, CollectionFailureRecord record) {
  if (facts.error_code) {
    std::string error = failure_vocabulary_map(FailureVocabulary::kHttpError, *facts.error_code);
    if (record.http) record.http->error = std::move(error);
    else if (error != "none") record.http = HttpFailure{"none", "none", false, std::move(error), std::nullopt};
  }
  if (facts.auth_cookies)
    record.auth_cookies =
        AuthCookiePresence{failure_vocabulary_map(FailureVocabulary::kCookiePresence, facts.auth_cookies->token),
                           failure_vocabulary_map(FailureVocabulary::kCookiePresence, facts.auth_cookies->refresh),
                           failure_vocabulary_map(FailureVocabulary::kCookiePresence, facts.auth_cookies->device)};
  else record.auth_cookies.reset();
  record.token_life_secs = facts.token_life_secs;
  record.page_restores = facts.page_restores;
  if (record.first_detail_5xx && facts.last_login_secs)
    record.first_detail_5xx->after_login_secs =
        std::max<std::int64_t>(saturating_sub(record.first_detail_5xx->failed_at, *facts.last_login_secs), 0);
  if (facts.wake_last_result)
    record.wake = WakeSummary{facts.wake_attempts, facts.wake_renewed,
                              failure_vocabulary_map(FailureVocabulary::kWakeResult, *facts.wake_last_result)};
  else record.wake.reset();
  if (facts.relogin_last_result)
    record.relogin = ReloginSummary{facts.relogin_attempts, facts.relogin_ok,
                                    failure_vocabulary_map(FailureVocabulary::kReloginResult, *facts.relogin_last_result)};
  else record.relogin.reset();
  record.chrome_process.reset();
  if (facts.chrome_process)
    record.chrome_process = failure_vocabulary_map(FailureVocabulary::kChromeProcess, *facts.chrome_process);
  record.auth_judgement.reset();
  if (facts.auth_judgement)
    record.auth_judgement = failure_vocabulary_map(FailureVocabulary::kAuthJudgement, *facts.auth_judgement);
  record.expiry_waits = facts.expiry_waits;
  record.driver_slow = facts.driver_slow;
  if (facts.cookie_rotation_seen && !record.cookie_rotation) record.cookie_rotation = CookieRotationCounts{};
  return record;
}

}  // namespace nivra::app
