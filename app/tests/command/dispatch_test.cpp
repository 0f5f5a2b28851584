#include "command/dispatch.hpp"

#include <gtest/gtest.h>

#include "support/road_fixture.hpp"

using namespace nivra::app;
using nivra::app::testing::RoadFixture;

TEST(Dispatch, AuthRunsFirstAndUnbuiltCommandsSayClearly) {
  RoadFixture f;
  // No grant: AUTH_REQUIRED even with a malformed payload.
  auto reply = std::make_shared<nivra::app::testing::Reply>();
  ASSERT_TRUE(invoke_dispatch(f.road, nivra::app::testing::make_call("inventory_list", R"({"payload":"not a record"})", reply)));
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->json, error_reply_serialize(auth_required()));

  f.sign_in();
  const auto unbuilt = f.invoke("inventory_list", R"({"payload":{"workspace":"lab-main"}})");
  EXPECT_TRUE(unbuilt.answered);
  EXPECT_FALSE(unbuilt.ok);
  // `core` is not registered yet, and it is taken before the body runs.
  EXPECT_NE(unbuilt.json.find("core"), std::string::npos);
  EXPECT_EQ(f.outstanding(), 0u);

  const auto open = f.invoke("connection_status", R"({"payload":{"workspace":"lab-Main"}})");
  EXPECT_EQ(open.json, R"({"code":"SCOPE_MISMATCH"})");
  const auto unavailable = f.invoke("support_open_link", R"({"payload":{"workspace":"lab-main"}})");
  EXPECT_EQ(unavailable.json, error_reply_serialize(command_unavailable()));

  auto unknown = std::make_shared<nivra::app::testing::Reply>();
  EXPECT_FALSE(invoke_dispatch(f.road, nivra::app::testing::make_call("Task_status", "{}", unknown)));
  EXPECT_FALSE(unknown->answered);
}

TEST(Dispatch, BodyThatThrowsAnswersInternalErrorAndReleasesItsTicket) {
  RoadFixture f(true);
  auto admission = f.road.states.get<Admission>(StateSlot::admission);
  f.road.body_for_tests = [&](CommandArgs&) -> nivra::base::Result<std::string> {
    auto ticket = admission->try_acquire(TicketKind::writer);
    throw std::runtime_error("disk on fire");
  };
  const auto reply = f.invoke("market_synthetic_selfcheck", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, R"({"code":"INTERNAL_ERROR","message":"처리 중 문제가 발생했습니다."})");
  EXPECT_TRUE(admission->try_acquire(TicketKind::writer));
}

TEST(Invoke, TaskCommandsEndToEnd) {
  RoadFixture f(true);
  JobRecord r;
  r.job_id = "0f8c3a52-6a8e-4b43-9f7e-2f0b7d7c1e11";
  r.workspace = "lab-main";
  r.kind = "fixture";
  r.phase = "running";
  r.stage = "applying";
  *f.jobs->slot.lock_any() = r;
  const std::string body = R"({"payload":{"workspace":"lab-main","jobId":"0f8c3a52-6a8e-4b43-9f7e-2f0b7d7c1e11"}})";
  const auto status = f.invoke("task_status", body, "popup");
  EXPECT_TRUE(status.ok) << status.json;
  EXPECT_EQ(f.gate->matched->load(), 1u);
  EXPECT_EQ(f.gate->mismatch->load(), 0u);
  const auto cancel = f.invoke("task_cancel", body);
  EXPECT_EQ(cancel.json, R"({"cancelRequested":true})");

  // A repeated member inside the payload passes the gate untouched and is
  // refused by the command's own strict reader.
  const std::string repeated =
      R"({"payload":{"workspace":"lab-main","jobId":"x","jobId":"0f8c3a52-6a8e-4b43-9f7e-2f0b7d7c1e11"}})";
  for (const char* command : {"task_status", "task_cancel"}) {
    const auto refused = f.invoke(command, repeated);
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_NE(refused.json.find("INVALID_INPUT"), std::string::npos) << command << " " << refused.json;
  }
  EXPECT_EQ(f.outstanding(), 0u);

  // The ordinary-deny observer sees other web views as "foreign_webview", and
  // a concluding verdict answers AUTH_REQUIRED without running the command,
  // its grant handed back.
  std::vector<std::string> seen;
  std::string concluded;
  f.road.observe = [&](std::string_view name, const GateDecision&, const std::optional<std::string>&) {
    seen.emplace_back(name);
    return seen.size() == 2 ? std::optional<std::string>("done") : std::nullopt;
  };
  f.road.conclude = [&](const std::string& verdict) { concluded = verdict; };
  f.invoke("task_status", body, "popup");
  const auto last = f.invoke("task_status", body);
  EXPECT_EQ(seen, (std::vector<std::string>{"foreign_webview", "task_status"}));
  EXPECT_EQ(concluded, "done");
  EXPECT_EQ(last.json, error_reply_serialize(auth_required()));
  EXPECT_EQ(f.outstanding(), 0u);
}
