// The loopback test host: the front end in an ordinary browser, talking to the real
// command road. It runs the real set-up against folders of its own, answers the
// page's requests with the same asset function as the desktop shell's scheme, and
// hands each call to the same invoke entry with the label "main". Only the
// transport differs: HTTP on 127.0.0.1 instead of the custom scheme and script
// messages. Test-only; never installed.
//
//   nivra-e2e-host DIR     DIR: a new folder for the host's data
//
// Prints "listening http://127.0.0.1:PORT/" once it serves. The bridge script a
// browser must run at document start is served at /__nivra/bridge.js; calls are
// POSTed to /__nivra/invoke as {cmd, body}. Ends on SIGTERM or SIGINT, or when a
// command asks the application to exit.
#include <httplib.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app_control.hpp"
#include "app_setup.hpp"
#include "asset_table.hpp"
#include "entry.hpp"
#include "invoke.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell.hpp"

using namespace nivra::app;
namespace fs = std::filesystem;

namespace {

constexpr auto kReplyWait = std::chrono::seconds(60);
constexpr const char* kPost =
    "(m) => fetch('/__nivra/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' },"
    " body: JSON.stringify(m) }).then((r) => r.text())";

httplib::Server* g_server = nullptr;

class HostApp final : public AppControl {
 public:
  HostApp(httplib::Server& server, fs::path data) : server_(server), data_(std::move(data)) {}
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    if (code_) return;
    code_ = code;
    server_.stop();
  }
  nivra::base::Result<MainViewState> main_view() override {
    return nivra::base::fail("STORAGE_ERROR", "the test host has no web view of its own");
  }
  nivra::base::Result<fs::path> local_data_dir() override { return data_; }
  int code() {
    std::lock_guard lock(mutex_);
    return code_.value_or(0);
  }

 private:
  httplib::Server& server_;
  fs::path data_;
  std::mutex mutex_;
  std::optional<int> code_;
};

std::string envelope(bool ok, const std::string& json) {
  return ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !new_absolute_directory(argv[1]) || ::mkdir(argv[1], 0700) != 0) {
    std::fprintf(stderr, "usage: nivra-e2e-host NEW-ABSOLUTE-DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  httplib::Server server;
  auto app = std::make_shared<HostApp>(server, dir / "data");
  // Commands that ask the user get scripted answers (none queued: every dialog is cancelled).
  platform::ScriptedDialogs dialogs;

  CommandRoad road;
  ThreadPoolRunner pool(4);
  road.runtime = &pool;
  road.app = app;
  if (auto setup = app_setup(setup_context_from(RunOptions{}), app, road); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().message.c_str());
    return 101;
  }

  const std::string bridge = platform::bridge_script(kPost);
  server.Get("/__nivra/bridge.js", [&bridge](const httplib::Request&, httplib::Response& res) {
    res.set_content(bridge, "text/javascript");
  });
  server.Post("/__nivra/invoke", [&road](const httplib::Request& req, httplib::Response& res) {
    const auto message = nlohmann::json::parse(req.body, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() || !message.contains("body") ||
        !message["body"].is_string()) {
      res.set_content(envelope(false, R"({"code":"BRIDGE_MESSAGE_INVALID","message":"malformed bridge message"})"),
                      "application/json");
      return;
    }
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    Call call;
    call.command = message["cmd"].get<std::string>();
    call.body = message["body"].get<std::string>();
    call.label = "main";
    call.responder = Responder([answer](bool ok, std::string json) { answer->set_value(envelope(ok, json)); });
    invoke_handler(road, std::move(call));
    if (future.wait_for(kReplyWait) != std::future_status::ready) {
      res.status = 504;
      return;
    }
    res.set_content(future.get(), "application/json");
  });
  server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    platform::WebResponse answer = serve_asset(req.path);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(std::move(answer.body), answer.content_type);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  g_server = &server;
  std::signal(SIGTERM, [](int) { g_server->stop(); });
  std::signal(SIGINT, [](int) { g_server->stop(); });
  std::printf("listening http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return app->code();
}
