#include "shell/lib.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/app_control.hpp"
#include "shell/app_paths.hpp"
#include "shell/app_setup.hpp"
#include "command/blocking_pool.hpp"
#include "shell/asset_table.hpp"
#include "shell/panic_hook.hpp"
#include "command/gate_scripts.hpp"
#include "command/jobs.hpp"
#include "command/invoke.hpp"
#include "browser/origins.hpp"
#include "selfcheck/owned_worker_panic_0429.hpp"
#include "platform/dialogs.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "selfcheck/selfcheck.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kContextStack = 8u * 1024 * 1024;
constexpr auto kMainThreadWait = std::chrono::seconds(5);

// The folders the application and its web view use.
struct AppDirs {
  fs::path local_data;  // also the web view's profile
  fs::path cache;
};

AppDirs app_dirs(const RunOptions& options) {
  if (options.selfcheck_dir) {
    const fs::path profile = *options.selfcheck_dir / "webview-profile";
    return {profile, profile / "caches"};
  }
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path cache_base = cache != nullptr && cache[0] == '/'
                                  ? fs::path(cache)
                                  : fs::path(home != nullptr && home[0] == '/' ? home : "/tmp") / ".cache";
  return {app_data_dir(), cache_base / kAppIdentifier};
}

// A self-check run keeps everything inside its directory: it is created here,
// and the XDG folders that GTK, WebKit and the graphics stack write to are
// pointed inside it before any of them starts.
bool isolate_selfcheck_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  const fs::path profile = dir / "webview-profile";
  if (::mkdir(profile.c_str(), 0700) != 0 && errno != EEXIST) return false;
  ::setenv("XDG_DATA_HOME", profile.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", profile.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (profile / "caches").c_str(), 1);
  // GTK settings stay in memory instead of the per-user settings store.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}

// A start-up failure that ends the program: the panic hook reports it (in the
// normal run the crash log records it first, then the message goes to standard
// error), and the process ends with exit code 101.
int fatal_start_failure(const std::string& message, std::source_location where = std::source_location::current()) {
  panic_hook_call(PanicInfo{message, PanicLocation{where.file_name(), where.line()}});
  return 101;
}

enum class ContextBuild { built, no_thread, failed };

// Builds the fixed application context on a thread with a large stack.
ContextBuild build_context_on_large_stack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ContextBuild::no_thread;
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        (void)main_window_config();
        (void)app_config_text();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (created != 0) return ContextBuild::no_thread;
  return pthread_join(thread, nullptr) == 0 ? ContextBuild::built : ContextBuild::failed;
}

// The application handle over the desktop shell. Threads that outlive the
// event loop (the watchdog) may still hold it: once detached it ignores them.
class ShellApp final : public AppControl {
 public:
  ShellApp(platform::Shell& shell, fs::path local_data)
      : shell_(&shell),
        local_data_(std::move(local_data)),
        main_thread_(std::this_thread::get_id()),
        dialogs_(platform::gtk_dialogs_create(shell)) {}

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    if (shell_ != nullptr) shell_->exit(code);
  }

  base::Result<MainViewState> main_view() override {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr) return base::fail("STORAGE_ERROR", "the window is gone");
    platform::Shell* shell = shell_;
    auto read = [shell] { return MainViewState{shell->uri(), shell->visible(), shell->focused()}; };
    if (std::this_thread::get_id() == main_thread_) return read();
    auto promise = std::make_shared<std::promise<MainViewState>>();
    auto future = promise->get_future();
    shell->post([promise, read] { promise->set_value(read()); });
    if (future.wait_for(kMainThreadWait) != std::future_status::ready)
      return base::fail("STORAGE_ERROR", "the main web view did not answer");
    return future.get();
  }

  base::Result<fs::path> local_data_dir() override { return local_data_; }

  void raise_main_window() override {
    std::lock_guard lock(mutex_);
    if (shell_ != nullptr) shell_->present();
  }

  // None once the shell is gone: a late command must not reach a dead window.
  platform::Dialogs* dialogs() override {
    std::lock_guard lock(mutex_);
    return shell_ != nullptr ? dialogs_.get() : nullptr;
  }

  void detach() {
    std::lock_guard lock(mutex_);
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  platform::Shell* shell_;
  fs::path local_data_;
  std::thread::id main_thread_;
  std::unique_ptr<platform::Dialogs> dialogs_;
};

}  // namespace

int app_run(const RunOptions& options, const AppRunHooks& hooks) {
  owned_worker_panic_filter_install();
  if (options.selfcheck_dir && !isolate_selfcheck_dir(*options.selfcheck_dir)) {
    std::fputs(kWebviewDirMessage.data(), stderr);
    return 2;
  }
  switch (build_context_on_large_stack()) {
    case ContextBuild::built: break;
    case ContextBuild::no_thread: return fatal_start_failure("unable to create thread with 8MiB stack");
    case ContextBuild::failed:
      std::fputs("Building the application context failed.\n", stderr);
      return 101;
  }
  const SetupContext context = setup_context_from(options);
  const AppDirs dirs = app_dirs(options);
  const WindowConfig& window = main_window_config();

  // One running program per user in the normal run; a later start raises the
  // first one's window and ends.
  std::atomic<platform::Shell*> running_shell{nullptr};
  std::unique_ptr<platform::InstanceGuard> instance;
  if (!options.selfcheck_dir) {
    auto claim = platform::single_instance_claim(platform::runtime_dir(), kAppIdentifier, [&running_shell, &hooks] {
      platform::Shell* shell = running_shell.load();
      if (shell == nullptr) return;
      shell->present();
      if (hooks.on_raised) shell->post([shell, &hooks] { hooks.on_raised(*shell); });
    });
    // Without the slot a second program could run beside this one on the same stores.
    if (!claim) return fatal_start_failure("Failed to start app: single instance: " + claim.error().message);
    if (!claim->primary()) return 0;
    instance = std::move(claim->guard);
  }

  CommandRoad road;
  // Calls leave the window's thread at once: one gate thread admits them in
  // the order they came (a large body is read there, never on the window's
  // thread), command threads take their arguments, and bodies run on the
  // blocking pool. Declared in this order so each outlives what feeds it.
  // The job thread outlives them all: a command still running at the end may
  // hand over a job.
  JobWorkers job_workers;
  BlockingPool blocking;
  ThreadPoolRunner pool(4);
  ThreadPoolRunner gate_thread(1, "gate");
  road.runtime = &pool;
  road.blocking = &blocking;
  road.job_runner = &job_workers;
  platform::ShellOptions shell_options;
  shell_options.label = std::string(window.label);
  shell_options.title = std::string(window.title);
  shell_options.width = window.width;
  shell_options.height = window.height;
  shell_options.min_width = window.min_width;
  shell_options.min_height = window.min_height;
  shell_options.maximized = window.maximized;
  shell_options.background = "#0c0f13";  // the page's canvas colour (styles.css --canvas)
  // The gate and preflight windows, and every hidden self-check window, are
  // built hidden and never take the focus.
  shell_options.visible = !(context.held_main_window || context.hide_main_window);
  shell_options.scheme = std::string(kAppScheme);
  shell_options.origin = std::string(kAppOrigin);
  shell_options.start_uri = std::string(kAppOrigin) + "/" + std::string(window.page);
  // A table that cannot be read leaves the production hosts; set-up reports the table itself.
  const OriginTable origins = load_origin_table().value_or(production_origins());
  shell_options.serve = [image_origin = origins.image_origin](std::string_view path) {
    return serve_asset(path, image_origin);
  };
  if (context.held_main_window) {
    auto script = auth_gate_init_script(context.core_preflight_check, context.ordinary_deny_check);
    if (!script) return fatal_start_failure("Failed to setup app: " + script.error().message);
    shell_options.user_scripts.push_back(std::move(*script));
  }
  for (const auto& extra : hooks.extra_user_scripts) shell_options.user_scripts.push_back(extra);
  shell_options.market = {origins.web_host, image_host(origins)};
  shell_options.data_dir = dirs.local_data;
  shell_options.cache_dir = dirs.cache;
  shell_options.throttle_hidden_page_timers = !options.selfcheck_dir.has_value();
  if (!options.selfcheck_dir) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') shell_options.download_dir = fs::path(home) / "Downloads";
  }
  const bool plain_webview_run = context.has_result_folder && !context.auth_gate_check &&
                                 !context.ordinary_deny_check && !context.core_preflight_check;
  shell_options.on_page_loaded = [&running_shell, &hooks, plain_webview_run](const std::string&) {
    platform::Shell* shell = running_shell.load();
    if (shell == nullptr) return;
    if (plain_webview_run) shell->evaluate(std::string(kSelfcheckReloadScript));
    if (hooks.on_page_loaded) hooks.on_page_loaded(*shell);
  };
  std::shared_ptr<ShellApp> app;
  shell_options.on_close_requested = [&road, &app, &hooks] {
    if (app && main_window_close_requested(road.states, app) && hooks.on_shutdown) hooks.on_shutdown();
  };
  shell_options.invoke = [&road, &gate_thread](Call call) {
    gate_thread.spawn([&road, owned = std::move(call)]() mutable { invoke_handler(road, std::move(owned)); });
  };

  auto opened = platform::shell_open(std::move(shell_options));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  std::unique_ptr<platform::Shell> shell = std::move(*opened);
  app = std::make_shared<ShellApp>(*shell, dirs.local_data);

  road.app = app;
  SetupServices services;
  services.watchdog_delay = hooks.watchdog_delay;
  if (auto setup = app_setup(context, app, road, services); !setup)
    return fatal_start_failure("Failed to setup app: " + setup.error().message);
  running_shell.store(shell.get());
  const int code = shell->run();
  running_shell.store(nullptr);
  app->detach();
  // No job worker may still be inside a store when the process exits.
  job_workers.stop(road.states.get<JobRegistry>(StateSlot::job_registry));
  return code;
}

}  // namespace nivra::app
