#pragma once
// A command road with an inventory store in a fresh folder, background jobs held
// until the test runs them, and small helpers to read replies.
#include <deque>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "nivra-core/store.hpp"
#include "support/road_fixture.hpp"
#include "selfcheck/selfcheck.hpp"

namespace nivra::app::testing {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nivra-app-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keeps every task until run_all() (jobs: a test decides when the worker runs).
class HeldRunner final : public TaskRunner {
 public:
  void spawn(Task task) override { tasks_.push_back(std::move(task)); }
  std::size_t run_all() {
    std::size_t n = 0;
    while (!tasks_.empty()) {
      Task t = std::move(tasks_.front());
      tasks_.pop_front();
      t();
      ++n;
    }
    return n;
  }
  std::size_t held() const { return tasks_.size(); }

 private:
  std::deque<Task> tasks_;
};

struct InventoryFixture : RoadFixture {
  TempFolder dir;
  HeldRunner jobs_runner;
  std::shared_ptr<core::CoreStore> store;

  explicit InventoryFixture(bool selfcheck_run = true) : RoadFixture(selfcheck_run) {
    auto opened = core::store_open(dir.path() / "stoneleaf-v1.sqlite");
    if (!opened) throw std::runtime_error(opened.error().message);
    store = std::make_shared<core::CoreStore>(*opened);
    road.states.put(StateSlot::core_store, store);
    road.job_runner = &jobs_runner;
    road.states.put(StateSlot::webview_selfcheck, std::make_shared<WebviewSelfcheck>(std::nullopt));
  }

  // Calls `command` with `payload` (JSON text) as its payload member.
  Reply call(const std::string& command, const std::string& payload) {
    return invoke(command, "{\"payload\":" + payload + "}");
  }
  nlohmann::json ok(const std::string& command, const std::string& payload) {
    Reply r = call(command, payload);
    if (!r.ok) throw std::runtime_error(command + " failed: " + r.json);
    return nlohmann::json::parse(r.json);
  }
  // The error code of a refused call ("" when it succeeded).
  std::string code(const std::string& command, const std::string& payload) {
    Reply r = call(command, payload);
    if (r.ok) return "";
    auto j = nlohmann::json::parse(r.json, nullptr, false);
    return j.is_object() ? j.value("code", std::string("?")) : r.json;
  }
};

inline std::string input_json(const std::string& name, int quantity = 1) {
  return R"({"name":")" + name + R"(","sku":"SKU-1","size":"270","quantity":)" + std::to_string(quantity) +
         R"(,"buyPrice":15000,"buyDate":"2026-09-30","store":"shop","memo":""})";
}

}  // namespace nivra::app::testing
