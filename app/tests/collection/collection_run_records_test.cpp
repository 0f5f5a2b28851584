// The records run control keeps: the status record and its rules, the failure codes,
// and the relogin tally.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_status.hpp"
#include "collection/relogin_tally.hpp"
#include "nivra-base/support_codes.hpp"

namespace na = nivra::app;
using json = nlohmann::json;

namespace {

constexpr const char* kRunId = "3f1c6a2e-9b7d-4c1e-8a5f-0123456789ab";

na::CollectionStatus reading_status() {
  na::CollectionStatus s = na::collection_status_idle("lab-main", false);
  s.id = kRunId;
  s.generation = 4;
  s.phase = std::string(na::kPhaseReadingList);
  s.category = "selling_pending";
  s.pages_stored = 3;
  s.normalized_rows = 250;
  s.list_gets = 2;
  s.detail_gets = 5;
  s.targets_used = 7;
  return s;
}

na::CollectionStatus complete_status() {
  na::CollectionStatus s = reading_status();
  s.phase = std::string(na::kPhaseComplete);
  s.category.reset();
  s.coverage_mode = std::string(na::kCoverageVerified);
  s.cursor_closed = s.initial_sync_ready = s.active_ready = s.applied = s.published = true;
  s.last_checked_at = 1'700'000'000;
  s.relogin_count = 1;
  s.relogin_at = 1'699'990'000;
  return s;
}

TEST(CollectionStatus, IdleStatusWritesAll36Members) {
  const std::string text = na::collection_status_json(na::collection_status_idle("lab-stress", true));
  EXPECT_EQ(text,
            R"({"id":null,"workspace":"lab-stress","generation":0,"phase":"idle","category":null,"pagesStored":0,)"
            R"("normalizedRows":0,"pendingDetails":0,"heldRows":0,"unresolvedRows":0,"sameDetailFailures":0,)"
            R"("restarts":0,"leftOut":0,"reportedTotal":null,"totalBasis":"unknown","coverageMode":"partial",)"
            R"("cursorClosed":false,"targetsUsed":0,"listGets":0,"detailGets":0,"canResume":false,)"
            R"("idleExpiresAt":null,"errorCode":null,"initialSyncReady":false,"activeReady":false,)"
            R"("historyHold":true,"historyFollowUp":false,"applied":false,"published":false,)"
            R"("lastCheckedAt":null,"nextCheckAt":null,"dataChangedAt":null,"refreshing":false,)"
            R"("refreshErrorCode":null,"reloginCount":0,"reloginAt":null})");
  EXPECT_EQ(json::parse(text).size(), 36u);
  EXPECT_EQ(na::collection_status_fault(na::collection_status_idle("lab-stress", true), "lab-stress"), std::nullopt);

  // An empty error code is written as null, never left out; a set one as its text.
  auto failed = reading_status();
  failed.phase = std::string(na::kPhaseFailed);
  EXPECT_TRUE(json::parse(na::collection_status_json(failed)).at("errorCode").is_null());
  failed.error_code = std::string(na::kCollectionNetwork);
  EXPECT_EQ(json::parse(na::collection_status_json(failed)).at("errorCode"), "COLLECTION_NETWORK");
  EXPECT_EQ(json::parse(na::collection_status_json(complete_status())).size(), 36u);
}

TEST(CollectionStatus, RulesOfTheStrictForm) {
  using Edit = std::function<void(na::CollectionStatus&)>;
  const struct {
    const char* name;
    std::function<na::CollectionStatus()> base;
    Edit edit;
    std::optional<std::string_view> fault;
  } cases[] = {
      {"reading", reading_status, [](auto&) {}, std::nullopt},
      {"complete", complete_status, [](auto&) {}, std::nullopt},
      {"paused", reading_status, [](auto& s) { s.phase = "pausedBudget"; s.can_resume = true; s.idle_expires_at = 10; }, std::nullopt},
      {"other workspace", reading_status, [](auto& s) { s.workspace = "lab-alt"; }, "workspace"},
      {"unknown phase", reading_status, [](auto& s) { s.phase = "reading"; }, "phase"},
      {"upper-case id", reading_status, [](auto& s) { s.id = "3F1C6A2E-9B7D-4C1E-8A5F-0123456789AB"; }, "id"},
      {"unknown category", reading_status, [](auto& s) { s.category = "selling"; }, "category"},
      {"total basis", reading_status, [](auto& s) { s.total_basis = "reported"; }, "totalBasis"},
      {"ready while reading", reading_status, [](auto& s) { s.active_ready = true; }, "activeReady"},
      {"complete not closed", complete_status, [](auto& s) { s.cursor_closed = false; }, "complete"},
      {"complete with error", complete_status, [](auto& s) { s.error_code = "COLLECTION_NETWORK"; }, "complete"},
      {"complete can resume", complete_status, [](auto& s) { s.can_resume = true; }, "complete"},
      {"applied while reading", reading_status, [](auto& s) { s.applied = true; }, "partial"},
      {"verified while reading", reading_status, [](auto& s) { s.coverage_mode = "verifiedTraversal"; }, "partial"},
      {"targets sum", reading_status, [](auto& s) { s.targets_used = 8; }, "bounds"},
      {"list gets", reading_status, [](auto& s) { s.list_gets = 17; s.targets_used = 22; }, "bounds"},
      {"pages", reading_status, [](auto& s) { s.pages_stored = 901; }, "bounds"},
      {"reported total", reading_status, [](auto& s) { s.reported_total = 10'001; }, "bounds"},
      {"pending", reading_status, [](auto& s) { s.pending_details = 51; }, "bounds"},
      {"relogin count without time", reading_status, [](auto& s) { s.relogin_count = 2; }, "reloginAt"},
      {"relogin time without count", reading_status, [](auto& s) { s.relogin_at = 5; }, "reloginAt"},
      {"zero time", reading_status, [](auto& s) { s.next_check_at = 0; }, "times"},
      {"negative time", reading_status, [](auto& s) { s.idle_expires_at = -1; }, "times"},
      {"unknown error code", reading_status, [](auto& s) { s.error_code = "MEMBER_TRANSPORT"; }, "errorCode"},
      {"refreshing with next check", reading_status, [](auto& s) { s.refreshing = true; s.next_check_at = 9; }, "refreshing"},
      {"idle with counters", [] { return na::collection_status_idle("lab-main", false); }, [](auto& s) { s.pages_stored = 1; }, "idle"},
      {"idle with id", [] { return na::collection_status_idle("lab-main", false); }, [](auto& s) { s.id = kRunId; }, "idle"},
      {"run without generation", reading_status, [](auto& s) { s.generation = 0; }, "run"},
      {"resume while reading", reading_status, [](auto& s) { s.can_resume = true; s.idle_expires_at = 10; }, "canResume"},
      {"resume without expiry", reading_status, [](auto& s) { s.phase = "pausedBudget"; s.can_resume = true; }, "canResume"},
  };
  for (const auto& c : cases) {
    auto status = c.base();
    c.edit(status);
    EXPECT_EQ(na::collection_status_fault(status, "lab-main"), c.fault) << c.name;
  }
}

TEST(CollectionFailureCodes, MatchTheCataloguesCollectionGroup) {
  std::vector<std::string_view> catalogue;
  for (const auto& entry : nivra::base::support_codes_load().entries())
    if (entry.group == "collection") catalogue.push_back(entry.code);
  std::sort(catalogue.begin(), catalogue.end());
  EXPECT_EQ(catalogue, std::vector<std::string_view>(na::kCollectionCodes.begin(), na::kCollectionCodes.end()));
  EXPECT_TRUE(std::is_sorted(na::kCollectionCodes.begin(), na::kCollectionCodes.end()));
  EXPECT_FALSE(na::collection_code_known("COLLECTION_INCOMPLETE"));
}

TEST(CollectionFailureCodes, Helpers) {
  EXPECT_EQ(na::collection_outcome_code({"COLLECTION_CANCELLED", "x"}), "COLLECTION_CANCELLED");
  for (const char* other : {"COLLECTION_INTERNAL", "COLLECTION_CANCELLED ", "STORAGE_ERROR", ""})
    EXPECT_EQ(na::collection_outcome_code({other, "x"}), "COLLECTION_STORAGE_UNCERTAIN") << other;

  for (const char* passing : {"MEMBER_TRANSPORT", "MEMBER_RATE_LIMITED", "MEMBER_SERVER_UNAVAILABLE",
                              "CHROME_DOWNLOAD_FAILED", "CHROME_DRIVER_START", "CHROME_DRIVER_UNAVAILABLE"})
    EXPECT_EQ(na::collection_signin_failure_passing(passing), passing);
  for (const char* stopping : {"CHROME_TRANSPORT", "MEMBER_TRANSPORTS", "member_transport", "MEMBER_TRANSPORX", ""})
    EXPECT_EQ(na::collection_signin_failure_passing(stopping), std::nullopt) << stopping;

  EXPECT_EQ(na::collection_stage_error("WORK_BUSY"), (nivra::base::Error{"WORK_BUSY", "수집 단계를 확인하지 못했습니다."}));
  EXPECT_EQ(na::collection_binding_cancelled(),
            (nivra::base::Error{"COLLECTION_CANCELLED", "수집 작업의 현재 연결을 확인하지 못했습니다."}));
}

TEST(ReloginTally, StrikesAndTheTwoStrikesMark) {
  na::ReloginTally tally;
  na::relogin_tally_begin(tally, 100);
  na::relogin_tally_failed(tally, 110);
  EXPECT_FALSE(tally.two_strikes);
  na::relogin_tally_begin(tally, 200);
  na::relogin_tally_outcome(tally, "ok", 210);  // a success does not reset the strikes
  EXPECT_EQ(tally.strikes, 1u);
  na::relogin_tally_begin(tally, 300);  // within 1,799 s of the success: a strike
  EXPECT_EQ(tally.strikes, 2u);
  na::relogin_tally_needs_user(tally, 310);
  EXPECT_EQ(tally.strikes, 3u);
  EXPECT_TRUE(tally.two_strikes);
  EXPECT_EQ(tally.last_outcome, "needs_user");
  EXPECT_EQ(tally.attempt_count, 3u);
  EXPECT_EQ(tally.success_count, 1u);

  na::relogin_tally_session_bound(tally);  // a successful session bind does
  EXPECT_FALSE(tally.two_strikes);
  EXPECT_EQ(tally.strikes, 0u);
  EXPECT_EQ(tally.state, na::ReloginState::kInProgress);

  // An attempt 1,800 s or more after a success starts the strikes afresh; 1,799 s does not.
  for (const auto& [gap, strikes] : {std::pair{1'800, 0u}, std::pair{1'799, 2u}}) {
    na::ReloginTally t;
    t.strikes = 1;
    na::relogin_tally_outcome(t, "ok", 1'000);
    na::relogin_tally_begin(t, 1'000 + gap);
    EXPECT_EQ(t.strikes, strikes) << gap;
  }

  // Any text other than exactly "ok" is a failure.
  na::ReloginTally t;
  na::relogin_tally_outcome(t, "identity_changed", 5);
  na::relogin_tally_outcome(t, "OK", 6);
  EXPECT_TRUE(t.two_strikes);
  EXPECT_EQ(t.success_count, 0u);
  EXPECT_EQ(na::relogin_tally_snapshot(t, "OK"), (na::ReloginSnapshot{0, 0, "OK"}));
}

TEST(ReloginTally, RollbackUndoesOnlyTheLastBegunAttempt) {
  na::ReloginTally tally;
  na::relogin_tally_outcome(tally, "ok", 1'000);
  const na::ReloginTally before = tally;
  na::relogin_tally_begin(tally, 1'100);
  EXPECT_EQ(tally.strikes, 1u);
  na::relogin_tally_rollback(tally);
  EXPECT_EQ(tally, before);
  na::relogin_tally_rollback(tally);  // a second rollback does nothing
  EXPECT_EQ(tally, before);

  // After an outcome the undo copy is gone: the attempt stays counted.
  na::relogin_tally_begin(tally, 1'200);
  na::relogin_tally_failed(tally, 1'210);
  const na::ReloginTally failed = tally;
  na::relogin_tally_rollback(tally);
  EXPECT_EQ(tally, failed);
  EXPECT_EQ(tally.attempt_times, (std::vector<std::int64_t>{1'200}));
}

TEST(ReloginTally, CountsSaturateAndRecentSuccesses) {
  na::ReloginTally tally;
  tally.attempt_count = tally.success_count = tally.strikes = std::numeric_limits<std::uint32_t>::max();
  na::relogin_tally_begin(tally, 1);
  na::relogin_tally_outcome(tally, "ok", 2);
  na::relogin_tally_failed(tally, 3);
  EXPECT_EQ(tally.attempt_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(tally.success_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(tally.strikes, std::numeric_limits<std::uint32_t>::max());

  na::ReloginTally recent;
  for (std::int64_t at : {10'000, 50'000, 96'401, 96'400}) na::relogin_tally_outcome(recent, "ok", at);
  EXPECT_EQ(na::relogin_tally_recent(recent, 96'400 + 86'399), (na::ReloginRecent{2, 96'401}));
  EXPECT_EQ(na::relogin_tally_recent(na::ReloginTally{}, 5), na::ReloginRecent{});
}

TEST(ReloginTally, RecentCheckRule) {
  const na::RefreshCheckFacts record{"lab-main", 1'000, false};
  const struct {
    na::RefreshCheckFacts record;
    const char* workspace;
    std::optional<std::int64_t> now;
    bool recent;
  } cases[] = {
      {record, "lab-main", 1'600, true},
      {record, "lab-main", 1'601, false},
      {record, "lab-main", 1'000, true},
      {record, "lab-main", 999, false},
      {record, "lab-alt", 1'100, false},
      {record, "lab-main", std::nullopt, false},
      {{"lab-main", 1'000, true}, "lab-main", 1'100, false},
      {{"lab-main", std::nullopt, false}, "lab-main", 1'100, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(na::collection_recent_check_at(c.record, c.workspace, c.now), c.recent) << c.now.value_or(-1);
}

}  // namespace
