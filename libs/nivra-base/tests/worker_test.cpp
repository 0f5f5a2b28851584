#include "nivra-base/worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace nb = nivra::base;

namespace {

struct Names {
  std::string full;
  std::string system;
};

Names names_seen_by(const std::string& name) {
  std::promise<Names> seen;
  auto worker = nb::Worker::start(name, "TEST_WORKER", [&](std::stop_token) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen.set_value({std::string(nb::current_thread_name()), buf});
  });
  EXPECT_TRUE(worker);
  return seen.get_future().get();
}

// Collects failure reports from any thread.
struct Reports {
  std::mutex mutex;
  std::vector<nb::WorkerFailure> list;
  nb::WorkerFailureReport sink() {
    return [this](const nb::WorkerFailure& f) {
      std::lock_guard lock(mutex);
      list.push_back(f);
    };
  }
};

}  // namespace

TEST(Worker, KeepsTheFullNameAndCutsTheSystemName) {
  struct Case {
    std::string name, system;
  };
  const Case cases[] = {
      {"nivra-collection", "nivra-collectio"},   // 16 bytes
      {"nivra-original-job", "nivra-original-"},
      {"relay", "relay"},
      {"작업자-스레드", "작업자-스"},  // never splits a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb::system_thread_name(c.name), c.system);
    auto seen = names_seen_by(c.name);
    EXPECT_EQ(seen.full, c.name);
    EXPECT_EQ(seen.system, c.system);
  }
  EXPECT_EQ(nb::current_thread_name(), "");  // the test's own thread was never named
}

TEST(Worker, StopsWhenAskedAndWhenDropped) {
  std::atomic<int> rounds{0};
  std::promise<void> ended;
  {
    auto worker = nb::Worker::start("nivra-pass", "TEST_WORKER", [&](std::stop_token stop) {
      while (!stop.stop_requested()) rounds.fetch_add(1);
      ended.set_value();
    });
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->name(), "nivra-pass");
  }  // dropping the worker asks it to stop and waits for it
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(Worker, ADetachedWorkerRunsOnByItself) {
  std::promise<void> go;
  auto ended = std::make_shared<std::promise<std::string>>();
  auto result = ended->get_future();
  {
    auto worker = nb::Worker::start("nivra-detached", "TEST_WORKER", [ended, wait = go.get_future().share()](std::stop_token stop) {
      wait.wait();
      ended->set_value(stop.stop_requested() ? "stopped" : std::string(nb::current_thread_name()));
    });
    ASSERT_TRUE(worker);
    worker->detach();
    EXPECT_FALSE(worker->joinable());
  }  // dropping a detached worker neither stops nor waits for it
  go.set_value();
  EXPECT_EQ(result.get(), "nivra-detached");
}

TEST(Worker, EscapedExceptionsAreReportedUnderTheWorkersCode) {
  Reports own, hooked;
  nb::set_worker_failure_hook(hooked.sink());
  {
    auto loud = nb::Worker::start(
        "nivra-monitor", "MONITOR_STORAGE",
        [](std::stop_token) { throw std::runtime_error("disk gone"); }, own.sink());
    auto odd = nb::Worker::start(
        "nivra-publisher", "SUPPORT_INTERNAL", [](std::stop_token) { throw 42; }, own.sink());
    auto silent = nb::Worker::start(
        "nivra-original-job", "AUTOBID_INTERNAL",
        [](std::stop_token) {
          nb::set_current_thread_silent(true);
          throw std::logic_error("job step");
        },
        own.sink());
    ASSERT_TRUE(loud && odd && silent);
  }
  nb::set_worker_failure_hook({});

  auto find = [](const std::vector<nb::WorkerFailure>& list, const std::string& name) {
    for (const auto& f : list)
      if (f.worker_name == name) return std::optional(f);
    return std::optional<nb::WorkerFailure>();
  };
  ASSERT_EQ(own.list.size(), 3u);
  auto loud = find(own.list, "nivra-monitor");
  ASSERT_TRUE(loud);
  EXPECT_EQ(loud->code, "MONITOR_STORAGE");
  EXPECT_EQ(loud->detail, "disk gone");
  EXPECT_FALSE(loud->silent);
  EXPECT_EQ(find(own.list, "nivra-publisher")->detail, "unknown exception");
  EXPECT_TRUE(find(own.list, "nivra-original-job")->silent);

  // The process-wide hook hears only threads without the silent mark.
  EXPECT_EQ(hooked.list.size(), 2u);
  EXPECT_FALSE(find(hooked.list, "nivra-original-job"));
}

TEST(Worker, SilentMarkAndNameBelongToTheirThread) {
  nb::set_current_thread_silent(true);
  bool other_silent = true;
  std::jthread([&] { other_silent = nb::current_thread_silent(); }).join();
  EXPECT_FALSE(other_silent);
  EXPECT_TRUE(nb::current_thread_silent());
  nb::set_current_thread_silent(false);
}
