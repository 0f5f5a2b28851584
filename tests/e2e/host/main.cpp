// The loopback test host: the front end in an ordinary browser, talking to the real
// command road. It runs the real set-up against folders of its own, answers the
// page's requests with the same asset function as the desktop shell's scheme, and
// hands each call to the same invoke entry with the label "main". Only the
// transport differs: HTTP on 127.0.0.1 instead of the custom scheme and script
// messages. Test-only; never installed.
//
//   nivra-e2e-host [--headless-browser] [--reopen] DIR
//
// DIR is a new folder for the host's data; with --reopen, a folder an earlier run of
// the host made, so that a test can restart the program on the same data.
//
// With NIVRA_E2E_LEGACY_COPY set to a path, the host writes the synthetic copy of the
// older edition's ledger file there before it serves, and the file dialog answers
// every choice with that file (without it, the host has no dialogs).
//
// --headless-browser runs the controlled browser of the real sign-in headless, with
// the flags of the C++ browser tests, so that a test can sign in against the fake
// services (NIVRA_TEST_PEERS) on a machine without a display. On the way out the host
// closes that browser, as the desktop shell does when its window closes.
//
//   nivra-e2e-host --ledger-records LEDGER-FILE
//
// prints the ledger's overlay records as one JSON array of [kind, key] pairs in key
// order and exits, reading the file without changing it, so that a test can count the
// rows a run left in the ledger.
//
// Prints "listening http://127.0.0.1:PORT/" once it serves. The bridge script a
// browser must run at document start is served at /__nivra/bridge.js; calls are
// POSTed to /__nivra/invoke as {cmd, body}. Ends on SIGTERM or SIGINT, or when a
// command asks the application to exit.
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app_control.hpp"
#include "shell/app_setup.hpp"
#include "shell/asset_table.hpp"
#include "connection/connection.hpp"
#include "shell/entry.hpp"
#include "command/blocking_pool.hpp"
#include "command/invoke.hpp"
#include "command/jobs.hpp"
#include "browser/origins.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell.hpp"
#include "nivra-base/sqlite.hpp"

using namespace nivra::app;
namespace fs = std::filesystem;

namespace {

constexpr auto kReplyWait = std::chrono::seconds(60);
// With the charset named, cpp-httplib leaves the replies uncompressed: brotli on a list
// page of 1,000 items costs about a second, which a loopback transport has no use for.
constexpr const char* kReplyType = "application/json; charset=utf-8";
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
  platform::Dialogs* dialogs() override { return dialogs_; }
  void set_dialogs(platform::Dialogs* dialogs) { dialogs_ = dialogs; }
  int code() {
    std::lock_guard lock(mutex_);
    return code_.value_or(0);
  }

 private:
  httplib::Server& server_;
  fs::path data_;
  platform::Dialogs* dialogs_ = nullptr;
  std::mutex mutex_;
  std::optional<int> code_;
};

std::string envelope(bool ok, const std::string& json) {
  return ok ? "{\"ok\":true,\"value\":" + json + "}" : "{\"ok\":false,\"error\":" + json + "}";
}

struct Options {
  bool reopen = false;
  bool headless_browser = false;
  std::string dir;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless-browser") {
      options.headless_browser = true;
    } else if (arg == "--reopen") {
      options.reopen = true;
    } else if (!arg.starts_with("--") && options.dir.empty()) {
      options.dir = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.dir.empty()) return std::nullopt;
  if (options.reopen) {
    std::error_code ec;
    if (!fs::path(options.dir).is_absolute() || !fs::is_directory(options.dir, ec) ||
        !fs::is_directory(fs::path(options.dir) / "data", ec))
      return std::nullopt;
  } else if (!new_absolute_directory(options.dir) || ::mkdir(options.dir.c_str(), 0700) != 0) {
    return std::nullopt;
  }
  return options;
}

// Debian's Chromium without a display, started as the browser tests start it.
bool run_browser_headless(const CommandRoad& road) {
  auto state = road.states.get<ConnectionState>(StateSlot::connection);
  if (!state) return false;
  state->launch_options.browser_candidates = {"/usr/bin/chromium"};
  state->launch_options.extra_browser_args = {"--headless",           "--disable-gpu",  "--disable-background-networking",
                                              "--disable-component-update", "--no-first-run", "--disable-sync"};
  return true;
}

// Cancels what runs and closes the controlled browser, so that no browser of this
// host's profiles outlives it.
void close_connection(const CommandRoad& road) {
  auto state = road.states.get<ConnectionState>(StateSlot::connection);
  if (!state || state->shutdown_started.exchange(true)) return;
  if (auto cancelled = connection_cancel(*state, std::nullopt)) connection_disconnect_step(*state, cancelled->ticket);
}

// The --ledger-records mode: 0 after printing, 1 when the file cannot be read.
int print_ledger_records(const std::string& file) {
  nivra::base::SqliteOpenOptions read_only;
  read_only.mode = nivra::base::SqliteOpenMode::kReadOnly;
  auto db = nivra::base::Db::open(file, read_only);
  if (!db) return 1;
  auto stmt = db->prepare("SELECT kind, record_key FROM ledger_overlay_records ORDER BY kind, record_key");
  if (!stmt) return 1;
  nlohmann::json records = nlohmann::json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return 1;
    if (!*row) break;
    auto kind = stmt->text(0);
    auto key = stmt->text(1);
    if (!kind || !key) return 1;
    records.push_back({*kind, *key});
  }
  std::printf("%s\n", records.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--ledger-records") return print_ledger_records(argv[2]);
  const auto options = read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: nivra-e2e-host [--headless-browser] [--reopen] ABSOLUTE-DIR\n");
    return 2;
  }
  const fs::path dir = options->dir;
  httplib::Server server;
  auto app = std::make_shared<HostApp>(server, dir / "data");
  // Commands that ask the user for a file get the scripted answers.
  platform::ScriptedDialogs dialogs;
  if (const char* copy = std::getenv("NIVRA_E2E_LEGACY_COPY"); copy != nullptr && *copy != '\0') {
    if (!nivra::legacy::legacy_fixture_write(copy, nivra::legacy::LegacyFixtureVariant::kPlain)) {
      std::fprintf(stderr, "cannot write the older-edition copy\n");
      return 101;
    }
    for (int i = 0; i < 16; ++i) dialogs.push_answer(fs::path(copy));
    app->set_dialogs(&dialogs);
  }

  CommandRoad road;
  JobWorkers job_workers;
  BlockingPool blocking;
  ThreadPoolRunner pool(4);
  road.runtime = &pool;
  road.blocking = &blocking;
  road.job_runner = &job_workers;
  road.app = app;
  if (auto setup = app_setup(setup_context_from(RunOptions{}), app, road); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().message.c_str());
    return 101;
  }
  if (options->headless_browser && !run_browser_headless(road)) {
    std::fprintf(stderr, "cannot set up the controlled browser\n");
    return 101;
  }

  const OriginTable origins = load_origin_table().value_or(production_origins());
  const platform::MarketHosts market{origins.web_host, image_host(origins)};
  const std::string bridge = platform::bridge_script(kPost, market);
  server.Get("/__nivra/bridge.js", [&bridge](const httplib::Request&, httplib::Response& res) {
    res.set_content(bridge, "text/javascript");
  });
  server.Post("/__nivra/invoke", [&road](const httplib::Request& req, httplib::Response& res) {
    const auto message = nlohmann::json::parse(req.body, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() || !message.contains("body") ||
        !message["body"].is_string()) {
      res.set_content(envelope(false, R"({"code":"BRIDGE_MESSAGE_INVALID","message":"malformed bridge message"})"),
                      kReplyType);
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
    res.set_content(future.get(), kReplyType);
  });
  server.Get(R"(/.*)", [&origins](const httplib::Request& req, httplib::Response& res) {
    platform::WebResponse answer = serve_asset(req.path, origins.image_origin);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(std::move(answer.body), answer.content_type);
  });

  // Replies go out at once instead of waiting on the delayed acknowledgement of the
  // request (about 40 ms per call on loopback).
  server.set_tcp_nodelay(true);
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
  close_connection(road);
  job_workers.stop(road.states.get<JobRegistry>(StateSlot::job_registry));
  return app->code();
}
