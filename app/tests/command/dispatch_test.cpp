#include "command/dispatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "command/blocking_pool.hpp"
#include "connection/connection_commands.hpp"
#include "inventory/inventory_commands.hpp"
#include "product/photo_memory.hpp"
#include "support/inventory_fixture.hpp"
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

namespace {

// Holds every slow body until the test lets them go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool released = false;
};
Gate* g_slow = nullptr;

nivra::base::Result<std::string> slow_body(CommandContext&) {
  std::unique_lock<std::mutex> lock(g_slow->mutex);
  ++g_slow->entered;
  g_slow->changed.notify_all();
  g_slow->changed.wait(lock, [] { return g_slow->released; });
  return std::string("null");
}

constexpr CommandHandler kSlowPhoto[] = {{"product_photo", slow_body}};

}  // namespace

TEST(Dispatch, SlowBodiesDoNotHoldBackOtherCommands) {
  nivra::app::testing::InventoryFixture f;  // a self-check run: signed-in rows run unbound
  auto handlers = CommandHandlers::join({road_handlers(), inventory_handlers(), connection_handlers(), kSlowPhoto});
  ASSERT_TRUE(handlers.has_value());
  f.road.states.put(StateSlot::product_photo, std::make_shared<PhotoMemory>());
  Gate slow;
  g_slow = &slow;
  BlockingPool blocking;
  ThreadPoolRunner commands(4);
  f.road.handlers = &*handlers;
  f.road.runtime = &commands;
  f.road.blocking = &blocking;

  // Answers arrive on pool threads; each is kept until the test reads it.
  std::mutex answers_mutex;
  std::condition_variable answered;
  std::map<std::string, std::string> answers;
  auto send = [&](const std::string& name, const std::string& key, const std::string& payload) {
    Call call = nivra::app::testing::make_call(name, R"({"payload":)" + payload + "}",
                                               std::make_shared<nivra::app::testing::Reply>());
    call.responder = Responder([&, key](bool, std::string json) {
      std::lock_guard<std::mutex> lock(answers_mutex);
      answers[key] = std::move(json);
      answered.notify_all();
    });
    invoke_handler(f.road, std::move(call));
  };

  for (int i = 0; i < 8; ++i) send("product_photo", "photo" + std::to_string(i), R"({"workspace":"lab-main"})");
  {
    std::unique_lock<std::mutex> lock(slow.mutex);
    ASSERT_TRUE(slow.changed.wait_for(lock, std::chrono::seconds(30), [&] { return slow.entered == 8; }));
  }
  send("task_cancel", "cancel", R"({"workspace":"lab-main","jobId":"0f8c3a52-6a8e-4b43-9f7e-2f0b7d7c1e11"})");
  send("connection_status", "status", R"({"workspace":"lab-main"})");
  send("inventory_list", "list", R"({"workspace":"lab-main"})");
  {
    std::unique_lock<std::mutex> lock(answers_mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 3; }))
        << "the other commands waited behind the slow bodies";
    EXPECT_FALSE(answers.contains("photo0"));
    EXPECT_NE(answers["status"].find("\"workspace\""), std::string::npos) << answers["status"];
    EXPECT_NE(answers["list"].find("\"items\""), std::string::npos) << answers["list"];
  }
  {
    std::lock_guard<std::mutex> lock(slow.mutex);
    slow.released = true;
  }
  slow.changed.notify_all();
  std::unique_lock<std::mutex> lock(answers_mutex);
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() == 11; }));
  EXPECT_EQ(answers["photo7"], "null");
}
