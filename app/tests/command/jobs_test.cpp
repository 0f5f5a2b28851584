#include "command/jobs.hpp"

#include <gtest/gtest.h>

#include "nivra-base/ids.hpp"
#include "support/road_fixture.hpp"

using namespace nivra::app;
using nivra::app::testing::RoadFixture;

namespace {

const std::string kJob = "0f8c3a52-6a8e-4b43-9f7e-2f0b7d7c1e11";

JobRecord running_job(std::optional<std::string> owner) {
  JobRecord r;
  r.job_id = kJob;
  r.workspace = "lab-main";
  r.kind = "import_preview";
  r.phase = "running";
  r.stage = "parsing";
  r.owner = std::move(owner);
  return r;
}

std::string request(const std::string& workspace, const std::string& job) {
  return R"({"workspace":")" + workspace + R"(","jobId":")" + job + R"("})";
}

}  // namespace

TEST(TaskStatus, VisibleOnlyInItsWorkspaceAndToItsOwner) {
  RoadFixture f;
  f.sign_in("lab-main", std::string(64, 'a'));
  auto binding = connection_admission_check(f.connection, std::string_view("lab-main"));
  ASSERT_TRUE(binding);
  const CommandAuth bound = *binding;
  const CommandAuth unbound;
  const struct {
    const char* what;
    std::optional<std::string> owner;
    const CommandAuth* auth;
    std::string payload;
    const char* code;  // nullptr: visible
  } kCases[] = {
      {"owner", std::string(64, 'a'), &bound, request("lab-main", kJob), nullptr},
      {"other account", std::string(64, 'b'), &bound, request("lab-main", kJob), "NOT_FOUND"},
      {"other workspace", std::string(64, 'a'), &bound, request("lab-alt", kJob), "NOT_FOUND"},
      {"other id", std::string(64, 'a'), &bound, request("lab-main", "x"), "NOT_FOUND"},
      {"unbound, no owner", std::nullopt, &unbound, request("lab-main", kJob), nullptr},
      {"unbound, owned job", std::string(64, 'a'), &unbound, request("lab-main", kJob), "NOT_FOUND"},
      {"bound, ownerless job", std::nullopt, &bound, request("lab-main", kJob), "NOT_FOUND"},
      {"unknown workspace", std::nullopt, &unbound, request("lab-x", kJob), "INVALID_WORKSPACE"},
      {"extra member", std::nullopt, &unbound, R"({"workspace":"lab-main","jobId":"a","force":true})", "INVALID_INPUT"},
      {"missing member", std::nullopt, &unbound, R"({"workspace":"lab-main"})", "INVALID_INPUT"},
      {"repeated member", std::nullopt, &unbound,
       R"({"workspace":"lab-main","jobId":")" + kJob + R"(","jobId":")" + kJob + R"("})", "INVALID_INPUT"},
      {"positional form", std::nullopt, &unbound, R"(["lab-main",")" + kJob + R"("])", nullptr},
      {"not strict JSON", std::nullopt, &unbound, "\xEF\xBB\xBF" + request("lab-main", kJob), "INVALID_INPUT"},
  };
  for (const auto& c : kCases) {
    *f.jobs->slot.lock_any() = running_job(c.owner);
    const auto reply = task_status(*c.auth, *f.jobs, c.payload);
    if (c.code == nullptr) {
      ASSERT_TRUE(reply) << c.what << " " << reply.error().code;
      EXPECT_EQ(*reply, R"({"jobId":")" + kJob +
                            R"(","kind":"import_preview","phase":"running","stage":"parsing","completed":0,"total":0})")
          << c.what;
    } else {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error().code, c.code) << c.what;
    }
  }
  // A finished job keeps answering with its final phase and error.
  JobRecord done = running_job(std::nullopt);
  done.phase = "failed";
  done.error = storage_error();
  *f.jobs->slot.lock_any() = done;
  EXPECT_NE(task_status(unbound, *f.jobs, request("lab-main", kJob))->find(R"("error":{"code":"STORAGE_ERROR")"),
            std::string::npos);
  nivra::app::testing::break_lock(f.jobs->slot);
  EXPECT_EQ(task_status(unbound, *f.jobs, request("lab-main", kJob)).error().code, "STORAGE_ERROR");
}

TEST(TaskCancel, SetsTheFlagOnlyWhileRunning) {
  JobRegistry jobs;
  EXPECT_EQ(task_cancel(jobs, request("lab-main", kJob)).error().code, "NOT_FOUND");
  *jobs.slot.lock_any() = running_job(std::nullopt);
  const StopFlag flag = jobs.slot.lock_any()->value().cancel;
  EXPECT_EQ(*task_cancel(jobs, request("lab-main", kJob)), R"({"cancelRequested":true})");
  EXPECT_EQ(*task_cancel(jobs, request("lab-main", kJob)), R"({"cancelRequested":true})");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(task_cancel(jobs, request("lab-alt", kJob)).error().code, "NOT_FOUND");
  EXPECT_EQ(task_cancel(jobs, R"({"workspace":"lab-main","workspace":"lab-main","jobId":")" + kJob + R"("})")
                .error()
                .code,
            "INVALID_INPUT");
  jobs.slot.lock_any()->value().phase = "cancelled";
  EXPECT_EQ(*task_cancel(jobs, request("lab-main", kJob)), R"({"cancelRequested":false})");
}

TEST(JobIds, RandomVersionFourUuids) {
  const auto a = job_id_new();
  const auto b = job_id_new();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(nivra::base::uuid_text_canonical(*a, {.require_v4 = true}));
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
}
