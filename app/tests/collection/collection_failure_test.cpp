// The collection failure record, its connection facts and the diagnostic files: the
// pinned pretty form, the closed vocabularies, the atomic writes, and that no value of
// a marketplace reply ever reaches a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <tuple>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "collection/collection_diagnostics.hpp"
#include "collection/collection_failure.hpp"
#include "collection/collection_failure_codes.hpp"
#include "nivra-market/kream_fields.hpp"
#include "nivra-market/kream_json.hpp"

namespace na = nivra::app;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("collection-failure-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

na::CollectionFailureRecord minimal_record(std::string_view code = "COLLECTION_PAGE_NEEDS_CHECK") {
  na::CollectionFailureRecord record;
  record.recorded_at = 1'700'000'000;
  record.failure_point = "resolve_pending";
  record.error_code = std::string(code);
  return record;
}

json parse(std::string_view text) {
  auto value = nivra::market::kream_json_strict_parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json();
}

TEST(CollectionFailureRecord, MinimalRecordHasOnlyTheAlwaysPresentMembers) {
  EXPECT_EQ(na::collection_failure_record_json(minimal_record()), R"({
  "schema": 1,
  "recordedAt": 1700000000,
  "failurePoint": "resolve_pending",
  "errorCode": "COLLECTION_PAGE_NEEDS_CHECK",
  "scope": null,
  "page": null,
  "rawCount": null,
  "dividerCount": null,
  "listRows": null,
  "listRequests": 0,
  "detailRequests": 0,
  "pagesStored": 0,
  "rowsStored": 0,
  "pendingTotal": 0,
  "pendingResolved": 0,
  "heldRows": 0,
  "reasons": [],
  "rowGroups": [],
  "rowGroupsOmitted": 0,
  "stage": "unknown",
  "chromeSession": "unknown",
  "memberSession": "unknown"
})");
}

TEST(CollectionFailureRecord, FullRecordKeepsMemberOrderAndOmissions) {
  na::CollectionFailureRecord r = minimal_record("COLLECTION_NETWORK");
  r.failure_point = "executor_detail";
  r.page = na::FailurePage{"inventory_shipped", 3, 2, 5};
  r.list_requests = 1;
  r.detail_requests = 4;
  r.pages_stored = 7;
  r.rows_stored = 650;
  r.restarts = 2;
  r.restart_rules = {{"list_changed", 2}};
  r.restart_log = {na::FailureRestartEntry{-5, "selling_pending", 1, "category", {"list_changed"}, false, std::nullopt,
                                       std::nullopt, 40, std::nullopt}};
  r.left_out = 1;
  r.first_detail_5xx = na::FirstDetail5xx{30, std::nullopt, 9, 1'700'000'100};
  r.pending_total = 3;
  r.pending_resolved = 1;
  r.reasons = {{"b", 1}, {"a", 2}};
  r.row_groups = {na::RowGroup{2, "held", na::collection_reply_shape(parse("7"))}};
  r.http = na::HttpFailure{"target", "5xx", false, "none", std::nullopt};
  r.recovery = na::RecoverySummary{"auto_wait", 60, 1};
  r.token_life_secs = -3;
  r.relogin = na::ReloginSummary{1, 0, "failed"};
  r.chrome_process = "running";
  EXPECT_EQ(na::collection_failure_record_json(r), R"({
  "schema": 1,
  "recordedAt": 1700000000,
  "failurePoint": "executor_detail",
  "errorCode": "COLLECTION_NETWORK",
  "scope": "inventory_shipped",
  "page": 3,
  "rawCount": 2,
  "dividerCount": 5,
  "listRows": 0,
  "listRequests": 1,
  "detailRequests": 4,
  "pagesStored": 7,
  "rowsStored": 650,
  "restarts": 2,
  "restartRules": [
    {
      "name": "list_changed",
      "count": 2
    }
  ],
  "restartLog": [
    {
      "atSecs": 0,
      "category": "selling_pending",
      "page": 1,
      "mode": "category",
      "rules": [
        "list_changed"
      ],
      "listSame": false,
      "rowsBefore": 40
    }
  ],
  "leftOut": 1,
  "firstDetail5xx": {
    "afterStartSecs": 30,
    "detailsRequested": 9
  },
  "pendingTotal": 3,
  "pendingResolved": 1,
  "heldRows": 0,
  "reasons": [
    {
      "name": "a",
      "count": 2
    },
    {
      "name": "b",
      "count": 1
    }
  ],
  "rowGroups": [
    {
      "count": 2,
      "outcome": "held",
      "shape": {
        "kind": "number",
        "status": {},
        "statusMembers": {},
        "fields": {},
        "knownFieldsMissing": 0,
        "otherKeyCount": 0,
        "statusKeys": {},
        "otherKeys": {},
        "labelItems": {
          "items": "",
          "elementKeys": {},
          "firstText": "",
          "actionKeys": {},
          "actionParamKeys": {}
        },
        "topActionKeys": {},
        "topActionParamKeys": {}
      }
    }
  ],
  "rowGroupsOmitted": 0,
  "stage": "unknown",
  "http": {
    "request": "target",
    "class": "5xx",
    "loginRedirect": false,
    "error": "none"
  },
  "chromeSession": "unknown",
  "memberSession": "unknown",
  "recovery": {
    "action": "auto_wait",
    "waitSecs": 60,
    "attempt": 1
  },
  "tokenLifeSecs": -3,
  "relogin": {
    "attempts": 1,
    "ok": 0,
    "lastResult": "failed"
  },
  "chromeProcess": "running"
})");

  // Only the first 16 restarts are logged.
  r.restart_log.assign(20, r.restart_log.front());
  const json written = json::parse(na::collection_failure_record_json(r));
  EXPECT_EQ(written.at("restartLog").size(), 16u);
}

TEST(CollectionFailureRecord, StageNames) {
  const struct {
    const char* stage;
    const char* chrome;
    std::optional<na::StageReadFailure> failure;
    const char* expected_stage;
    const char* expected_chrome;
    std::optional<na::HttpFailure> http;
  } cases[] = {
      {"final_check", "alive", std::nullopt, "final_check", "alive", std::nullopt},
      {"savePrecheck", "Alive", std::nullopt, "OTHER", "OTHER", std::nullopt},
      {"save_page", "alive_unverified", na::StageReadFailure{"none", "none", true}, "OTHER", "alive_unverified",
       std::nullopt},
      {"list", "closed", na::StageReadFailure{"decode", "unparsable", false}, "list", "closed",
       na::HttpFailure{"decode", "unparsable", false, "none", std::nullopt}},
      {"detail", "ready", na::StageReadFailure{"https://kream.co.kr/x", "418", true}, "detail", "ready",
       na::HttpFailure{"OTHER", "OTHER", true, "none", std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto record = na::collection_stage_names(na::StageFacts{c.stage, c.chrome, "ready", c.failure}, minimal_record());
    EXPECT_EQ(record.stage, c.expected_stage) << c.stage;
    EXPECT_EQ(record.chrome_session, c.expected_chrome) << c.stage;
    EXPECT_EQ(record.member_session, "ready");
    EXPECT_EQ(record.http, c.http) << c.stage;
  }
}

TEST(CollectionFailureRecord, VocabulariesAreClosed) {
  using V = na::FailureVocabulary;
  const struct {
    V vocabulary;
    std::vector<std::string> words;
  } cases[] = {
      {V::kStage, {"list", "save", "detail", "window", "unknown", "boundary", "traversal", "final_check", "account_check"}},
      {V::kSession, {"alive", "ready", "closed", "unknown", "alive_unverified"}},
      {V::kHttpRequest, {"none", "target", "decode", "cookie_after", "member_check", "cookie_before", "identity_after",
                         "identity_before", "cookie_reverify", "identity_reverify", "cookie_rotation_limit"}},
      {V::kHttpClass, {"429", "401", "403", "5xx", "none", "other_4xx", "unparsable", "body_error", "member_5xx",
                       "member_429", "3xx_redirect", "other_status", "2xx_unexpected", "member_timeout",
                       "connection_lost", "member_rejected", "member_transport"}},
      {V::kHttpError, {"none", "CHROME_CANCELLED", "CHROME_UNSUPPORTED_PLATFORM", "CHROME_NOT_FOUND",
                       "CHROME_VERSION_INVALID", "CHROME_METADATA_INVALID", "CHROME_DOWNLOAD_FAILED",
                       "CHROME_BODY_TOO_LARGE", "CHROME_ARCHIVE_INVALID", "CHROME_CACHE_INVALID", "CHROME_STORAGE",
                       "CHROME_DRIVER_START", "CHROME_DRIVER_UNAVAILABLE", "CHROME_DRIVER_PROTOCOL",
                       "CHROME_LOGIN_REQUIRED", "CHROME_PAGE_NOT_KREAM", "CHROME_AUTH_REJECTED",
                       "CHROME_IDENTITY_CHANGED", "CHROME_INVALID_RESPONSE", "CHROME_TRANSPORT", "CHROME_RATE_LIMITED",
                       "CHROME_SERVER_UNAVAILABLE", "CHROME_SESSION_REVOKED", "CHROME_LOGIN_INPUT_INVALID",
                       "CHROME_LOGIN_PAGE_CHANGED", "CHROME_LOGIN_FORM_UNAVAILABLE", "CHROME_LOGIN_SUBMISSION_UNKNOWN",
                       "CHROME_LOGIN_ALREADY_SUBMITTED"}},
      {V::kCookiePresence, {"present", "absent", "empty"}},
      {V::kWakeResult, {"none", "busy", "renewed", "too_soon", "not_owned", "cancelled", "no_refresh", "not_renewed",
                        "driver_error", "page_not_kream"}},
      {V::kReloginResult, {"ok", "none", "busy", "failed", "too_soon", "not_saved", "not_owned", "cancelled",
                           "needs_user", "daily_limit", "circuit_open", "autobid_read", "write_pending",
                           "page_not_kream", "identity_changed"}},
      {V::kChromeProcess, {"ended", "running", "unknown"}},
      {V::kAuthJudgement, {"rejected", "near_expiry", "rejected_life_unknown"}},
  };
  for (const auto& c : cases) {
    for (const auto& word : c.words) EXPECT_EQ(na::failure_vocabulary_map(c.vocabulary, word), word);
    // Near misses and texts of the other vocabularies are "OTHER".
    for (const std::string& other : {std::string("OTHER "), std::string(""), std::string("credential_renewed"),
                                     std::string("None"), std::string("CHROME_COLLECTION"), c.words.front() + " "})
      EXPECT_EQ(na::failure_vocabulary_map(c.vocabulary, other), "OTHER") << other;
  }
}

TEST(CollectionFailureRecord, SessionFacts) {
  using Http = na::HttpFailure;
  // The error code on a record without and with an http failure.
  const struct {
    std::optional<Http> before;
    std::optional<std::string> code;
    std::optional<Http> after;
  } error_cases[] = {
      {std::nullopt, "CHROME_TRANSPORT", Http{"none", "none", false, "CHROME_TRANSPORT", std::nullopt}},
      {std::nullopt, "none", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "CHROME_TRANSPORT: token=abc", Http{"none", "none", false, "OTHER", std::nullopt}},
      {Http{"target", "429", false, "none", 429}, "CHROME_RATE_LIMITED", Http{"target", "429", false, "CHROME_RATE_LIMITED", 429}},
      {Http{"target", "429", false, "none", 429}, "COLLECTION_NETWORK", Http{"target", "429", false, "OTHER", 429}},
  };
  for (const auto& c : error_cases) {
    auto record = minimal_record();
    record.http = c.before;
    na::SessionFacts facts;
    facts.error_code = c.code;
    EXPECT_EQ(na::failure_record_session_facts(facts, record).http, c.after) << c.code.value_or("(none)");
  }

  na::SessionFacts facts;
  facts.auth_cookies = na::AuthCookieFacts{"present", "Present", ""};
  facts.relogin_attempts = 3;
  facts.relogin_ok = 1;
  facts.relogin_last_result = "ok";
  facts.wake_attempts = 2;
  facts.wake_last_result = "renewed";
  facts.chrome_process = "zombie";
  facts.auth_judgement = "near_expiry";
  facts.expiry_waits = 4;
  facts.driver_slow = 5;
  facts.page_restores = 6;
  facts.token_life_secs = 120;
  facts.cookie_rotation_seen = true;
  auto record = na::failure_record_session_facts(facts, minimal_record());
  EXPECT_EQ(record.auth_cookies, (na::AuthCookiePresence{"present", "OTHER", "OTHER"}));
  EXPECT_EQ(record.relogin, (na::ReloginSummary{3, 1, "ok"}));
  EXPECT_EQ(record.wake, (na::WakeSummary{2, 0, "renewed"}));
  EXPECT_EQ(record.chrome_process, "OTHER");
  EXPECT_EQ(record.auth_judgement, "near_expiry");
  EXPECT_EQ(record.cookie_rotation, na::CookieRotationCounts{});
  EXPECT_EQ(record.token_life_secs, 120);
  EXPECT_EQ(std::tuple(record.expiry_waits, record.driver_slow, record.page_restores), std::tuple(4u, 5u, 6u));

  // Counts without a last result leave relogin and wake out; set rotation counts stay.
  na::SessionFacts counts_only;
  counts_only.relogin_attempts = 2;
  counts_only.wake_attempts = 2;
  counts_only.cookie_rotation_seen = true;
  auto with_rotation = minimal_record();
  with_rotation.cookie_rotation = na::CookieRotationCounts{1, 2, 3, 4};
  record = na::failure_record_session_facts(counts_only, with_rotation);
  EXPECT_FALSE(record.relogin);
  EXPECT_FALSE(record.wake);
  EXPECT_EQ(record.cookie_rotation, (na::CookieRotationCounts{1, 2, 3, 4}));
}

TEST(CollectionFailureRecord, AfterLoginSecondsNeverNegative) {
  const struct {
    std::int64_t failed_at;
    std::optional<std::int64_t> last_login;
    std::optional<std::int64_t> after_login;
  } cases[] = {
      {1'000, 1'030, 0},
      {1'030, 1'000, 30},
      {1'000, std::nullopt, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), -10, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), 10, 0},
  };
  for (const auto& c : cases) {
    auto record = minimal_record();
    record.first_detail_5xx = na::FirstDetail5xx{5, std::nullopt, 1, c.failed_at};
    na::SessionFacts facts;
    facts.last_login_secs = c.last_login;
    EXPECT_EQ(na::failure_record_session_facts(facts, record).first_detail_5xx->after_login_secs, c.after_login)
        << c.failed_at;
  }
}

TEST(CollectionFailureRecord, WriterReplacesAtomicallyAndFailsSilently) {
  TempFolder temp;
  const auto record = minimal_record();
  na::collection_failure_record(temp.path(), na::kDiagnosticLastFile, record);
  EXPECT_EQ(read_all(temp.path() / na::kDiagnosticLastFile), na::collection_failure_record_json(record));
  EXPECT_EQ(folder_names(temp.path()), (std::vector<std::string>{"collection-diagnostic-last.json"}));

  // A missing folder: nothing appears anywhere.
  na::collection_failure_record(temp.path() / "gone", na::kDiagnosticLastFile, record);
  EXPECT_FALSE(fs::exists(temp.path() / "gone"));

  // A rename that cannot replace the target (a non-empty folder of that name) removes the
  // temporary file and keeps what was there.
  fs::create_directories(temp.path() / na::kDiagnosticListOnlyFile / "inside");
  na::collection_failure_record(temp.path(), na::kDiagnosticListOnlyFile, record);
  EXPECT_TRUE(fs::is_directory(temp.path() / na::kDiagnosticListOnlyFile / "inside"));
  EXPECT_EQ(folder_names(temp.path()),
            (std::vector<std::string>{"collection-diagnostic-last.json", "collection-diagnostic-list-only.json"}));
}

TEST(CollectionDiagnostics, StageGroupsAndLiveness) {
  const struct {
    const char* point;
    const char* group;
  } groups[] = {{"list_parse_counts", "list"},      {"executor_list", "list"},   {"replay_unconfirmed", "detail"},
                {"held_rows", "detail"},            {"save_precheck", "save"},   {"replay_mismatch", "boundary"},
                {"outside_engine_step", "account_check"}, {"list", "account_check"}};
  for (const auto& g : groups) EXPECT_EQ(na::collection_stage_group(g.point, "account_check"), g.group) << g.point;

  const struct {
    na::SessionPresence presence;
    na::SessionLiveness liveness;
  } cases[] = {
      {{true, true, true, true, true}, {"unknown", "unknown"}},
      {{false, false, true, false, true}, {"closed", "closed"}},
      {{false, true, true, true, true}, {"alive", "ready"}},
      {{false, true, false, true, false}, {"alive_unverified", "unknown"}},
  };
  for (const auto& c : cases) EXPECT_EQ(na::collection_session_liveness(c.presence), c.liveness);
}

na::DiagnosticFacts sample_facts() {
  na::DiagnosticFacts facts;
  facts.stage_label = "account_check";
  facts.liveness = {"alive", "ready"};
  facts.relogin = na::ReloginSnapshot{2, 1, ""};
  facts.auto_retry_count = 3;
  return facts;
}

TEST(CollectionDiagnostics, LastFailureFileAndWhatSuppressesIt) {
  TempFolder temp;
  const fs::path market = temp.path() / "market.sqlite3";
  const fs::path last = temp.path() / na::kDiagnosticLastFile;
  std::vector<std::pair<std::string, std::string>> asked;
  const na::FailureRecordAssembler assemble = [&](std::string_view point, std::string_view code) {
    asked.emplace_back(point, code);
    auto record = minimal_record(code);
    record.failure_point = std::string(point);
    return std::optional(record);
  };

  // A failure before the engine ran: the assembler makes the record at the outside point.
  const auto written = na::collection_diagnostic_write(market, "COLLECTION_CONNECTION_REQUIRED", std::nullopt, assemble,
                                                       sample_facts(), std::nullopt);
  ASSERT_TRUE(written);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"outside_engine_step", "COLLECTION_CONNECTION_REQUIRED"}}));
  EXPECT_EQ(written->stage, "account_check");
  EXPECT_EQ(written->recovery, (na::RecoverySummary{"stop", 0, 3}));
  EXPECT_EQ(written->relogin, (na::ReloginSummary{2, 1, "none"}));
  EXPECT_FALSE(written->http);
  const std::string before = read_all(last);
  EXPECT_EQ(before, na::collection_failure_record_json(*written));

  // A cancel writes nothing: the previous file stays byte for byte.
  auto engine = minimal_record("COLLECTION_CANCELLED");
  EXPECT_FALSE(na::collection_diagnostic_write(market, "COLLECTION_CANCELLED", engine, assemble, sample_facts(),
                                               std::nullopt));
  // A record made for another code, with no assembler to make a fitting one: nothing.
  EXPECT_FALSE(na::collection_diagnostic_write(market, "COLLECTION_NETWORK", minimal_record("COLLECTION_STALE"), nullptr,
                                               sample_facts(), std::nullopt));
  EXPECT_EQ(read_all(last), before);
  EXPECT_EQ(folder_names(temp.path()), (std::vector<std::string>{"collection-diagnostic-last.json"}));

  // The engine's own record with a read failure and the planned wait.
  for (const auto& [status, kept] : {std::pair{99u, false}, std::pair{600u, false}, std::pair{503u, true}}) {
    auto facts = sample_facts();
    facts.failure_point = na::FailurePointFacts{"target", "5xx", false, status};
    facts.cookie_rotation = na::CookieRotationCounts{0, 1, 0, 0};
    facts.session.error_code = "CHROME_SERVER_UNAVAILABLE";
    auto record = minimal_record("COLLECTION_NETWORK");
    record.failure_point = "executor_detail";
    const auto out = na::collection_diagnostic_write(market, "COLLECTION_NETWORK", record, assemble, facts,
                                                     na::WakePlan{na::WakePlan::Action::kAutoWait, 45, 2});
    ASSERT_TRUE(out && out->http);
    EXPECT_EQ(out->stage, "detail");
    EXPECT_EQ(out->http->status.has_value(), kept) << status;
    EXPECT_EQ(out->http->error, "CHROME_SERVER_UNAVAILABLE");
    EXPECT_EQ(out->recovery, (na::RecoverySummary{"auto_wait", 45, 2}));
    EXPECT_EQ(out->cookie_rotation, (na::CookieRotationCounts{0, 1, 0, 0}));
    EXPECT_EQ(read_all(last), na::collection_failure_record_json(*out));
  }
  EXPECT_EQ(asked.size(), 1u);  // the engine's fitting record is used as it is
}

TEST(CollectionDiagnostics, ListOnlyFile) {
  TempFolder temp;
  const fs::path market = temp.path() / "market.sqlite3";
  EXPECT_FALSE(na::collection_diagnostic_list_only_write(market, std::nullopt, {"alive", "ready"}));
  EXPECT_TRUE(fs::is_empty(temp.path()));

  auto decision = minimal_record("COLLECTION_PAGE_NEEDS_CHECK");
  decision.failure_point = "held_rows";
  const auto out = na::collection_diagnostic_list_only_write(market, decision, {"closed", "strange"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stage, "window");
  EXPECT_EQ(out->chrome_session, "closed");
  EXPECT_EQ(out->member_session, "OTHER");
  EXPECT_FALSE(out->http);
  EXPECT_EQ(read_all(temp.path() / na::kDiagnosticListOnlyFile), na::collection_failure_record_json(*out));

  // A store path without a folder part writes nothing.
  EXPECT_EQ(na::collection_diagnostic_folder("market.sqlite3"), std::nullopt);
}

TEST(CollectionDiagnostics, NoMarketplaceValueReachesTheFile) {
  // Values a reply may carry: ids, prices, names, dates, tokens, addresses, and an id used as a key.
  const std::vector<std::string> secrets = {"987654321",  "4242424242", "135790",     "Secret Air Max 97",
                                            "eyJhbGciOiJIUzI1NiJ9", "hunter2pass", "https://kream.co.kr/my/asks/987654321",
                                            "2031-07-19", "SWEETSIZE275", "A-SW4242424242", "7777777"};
  const json list_row = parse(R"({
    "id": "987654321", "price": 135790, "display_type": "TradeSDItem",
    "product": {"name": "Secret Air Max 97", "id": 4242424242, "model_no": "SWEETSIZE275"},
    "status": {"code": "hunter2pass", "text": "eyJhbGciOiJIUzI1NiJ9"},
    "7777777": {"url": "https://kream.co.kr/my/asks/987654321"},
    "label_item": {"items": [{"labels": [{"text_element": {"default_variation": {"text": "Secret Air Max 97"}}}],
                              "actions": [{"parameters": {"ask_id": "987654321", "7777777": "2031-07-19"}}]}]},
    "items": [{"type": "row_item", "oid": "A-SW4242424242"}]})");
  const json detail = parse(R"({"data": {"ask_id": "ask-987654321", "oid": "A-SW4242424242", "price": "135790",
                                         "traded_at": "2031-07-19"}, "ask": {"order_no": 7777777}})");

  auto engine = minimal_record("COLLECTION_PAGE_NEEDS_CHECK");
  engine.page = na::FailurePage{"inventory_shipped", 1, 20, 1};
  engine.reasons = {{"KREAM_NORMALIZE_ID_MISMATCH", 1}};
  engine.row_groups = {na::RowGroup{1, "pending", na::collection_reply_shape(list_row)}};
  engine.detail = na::collection_path_conflicts(
      na::collection_detail_probe("987654321", detail),
      {nivra::market::KreamFieldNote{"data.ask_id", "ask-987654321", "text", "KREAM_NORMALIZE_ID_MISMATCH"},
       nivra::market::KreamFieldNote{"data.product.name.Secret Air Max 97", "text:17", "text", "KREAM_NORMALIZE_FIELD"}});

  auto facts = sample_facts();
  facts.stage_label = "hunter2pass";
  facts.liveness = {"eyJhbGciOiJIUzI1NiJ9", "alive"};
  facts.failure_point = na::FailurePointFacts{"https://kream.co.kr/my/asks/987654321", "7777777", true, 404};
  facts.session.auth_cookies = na::AuthCookieFacts{"eyJhbGciOiJIUzI1NiJ9", "present", "hunter2pass"};
  facts.session.chrome_process = "Secret Air Max 97";
  facts.session.auth_judgement = "SWEETSIZE275";
  facts.session.wake_last_result = "2031-07-19";
  facts.relogin.outcome = "A-SW4242424242";
  facts.session.error_code = "hunter2pass";

  TempFolder temp;
  ASSERT_TRUE(na::collection_diagnostic_write(temp.path() / "market.sqlite3", "COLLECTION_PAGE_NEEDS_CHECK", engine,
                                              nullptr, facts, std::nullopt));
  const std::string text = read_all(temp.path() / na::kDiagnosticLastFile);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\"binding\""), std::string::npos);
  EXPECT_NE(text.find("<masked_key>"), std::string::npos);
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_TRUE(json::parse(text).is_object());
}

}  // namespace
