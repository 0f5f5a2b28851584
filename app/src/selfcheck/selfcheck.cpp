#include "selfcheck/selfcheck.hpp"
#include "command/command_handler.hpp"

#include <sys/stat.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"
#include "inventory/core_preflight_synthetic.hpp"
#include "shell/app_paths.hpp"
#include "selfcheck/auth_gate_probe.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/json_capped_sink.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_value.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

struct SelfcheckReport {
  bool ok = false;
  base::BufferedJson details;
};

struct Progress {
  std::string stage;
};

using base::JsonReader;
using base::MemberPresence;

constexpr base::RecordMember<SelfcheckReport> kReportMembers[] = {
    {"ok", MemberPresence::kRequired, [](JsonReader& r, SelfcheckReport& s) { return base::json_read_into(r, s.ok); }},
    {"details", MemberPresence::kRequired,
     [](JsonReader& r, SelfcheckReport& s) { return base::json_read_into(r, s.details); }},
};
constexpr base::RecordSpec<SelfcheckReport> kReport{"SelfcheckReport", kReportMembers, {}};

constexpr base::RecordMember<Progress> kProgressMembers[] = {
    {"stage", MemberPresence::kRequired, [](JsonReader& r, Progress& p) { return base::json_read_into(r, p.stage); }},
};
constexpr base::RecordSpec<Progress> kProgress{"Progress", kProgressMembers, {}};

bool stage_ok(std::string_view stage) {
  if (stage.empty() || stage.size() > 64) return false;
  for (char c : stage) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Status binding_recheck(const CommandAuth& auth) {
  if (auth) return connection_binding_check(*auth);
  return {};
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// {ok, details} as the report writes it: `ok` first, `details` with keys in
// byte order, two-space indentation, no final line break.
std::optional<std::string> report_text(bool ok, const nlohmann::json& details) {
  std::string out;
  base::StringSink sink(out);
  base::JsonWriter writer(sink, base::JsonLayout::kPretty);
  writer.begin_object().key("ok").boolean(ok).key("details");
  if (!base::json_tree_write(writer, details) || !writer.end_object().ok()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<int> WebviewSelfcheck::conclude(const std::function<std::optional<int>()>& finish) {
  std::lock_guard lock(mutex_);
  if (concluded_) return std::nullopt;
  std::optional<int> code = finish();
  if (code) concluded_ = true;
  return code;
}

bool WebviewSelfcheck::concluded() const {
  std::lock_guard lock(mutex_);
  return concluded_;
}

base::Status selfcheck_result_write_new(const fs::path& file, const nlohmann::json& value) {
  const std::string text = base::json_tree_pretty(value, false);
  if (text.empty()) return std::unexpected(storage_error());
  if (text.size() > kResultFileLimitBytes) return std::unexpected(invalid_input());
  const base::NewFileResult written = base::write_new_file(file, text);
  if (written.outcome != base::NewFileOutcome::created) return std::unexpected(storage_error());
  return {};
}

base::Result<std::string> selfcheck_report(const CommandAuth& auth, AppControl& app, WebviewSelfcheck& mode,
                                           AuthGateState& gate, std::string_view payload_json) {
  if (auto ok = binding_recheck(auth); !ok) return std::unexpected(ok.error());
  if (!mode.result_folder()) return std::unexpected(invalid_input());
  auto report = base::json_read_record_text(payload_json, kReport);
  if (!report) return std::unexpected(invalid_input());
  bool ok = report->ok;
  auto tree = base::json_tree_from_buffered(report->details);
  if (!tree) return std::unexpected(invalid_input());
  nlohmann::json details = std::move(*tree);

  if (gate.gate_probe) {
    auto summary = auth_gate_probe_report(gate, report->details);
    if (!summary) {
      ok = false;
      details = nlohmann::json{{"kind", "native-auth-gate"}, {"error", "AUTH_GATE_PROBE_INVALID"}};
    } else if (details.is_object()) {
      details["nativeAuthGate"] = std::move(*summary);
    }
  }

  auto view = app.main_view();
  if (!view) return std::unexpected(storage_error());
  if (details.is_object()) {
    if (gate.gate_probe) {
      details["webviewVisible"] = view->visible;
      details["webviewFocused"] = view->focused;
      if (view->visible != view->focused || view->visible) ok = false;
    }
    details["nativeMessageMoveProbe"] = message_move_summary(gate);
    details["webviewUrl"] = view->uri;
    auto profile = app.local_data_dir();
    if (!profile) return std::unexpected(storage_error());
    details["webviewProfileDir"] = profile->string();
  }
  if (view->uri.size() > 20 && view->uri.starts_with(kDevServerUrl)) {
    ok = false;
    if (details.is_object()) details["error"] = "selfcheck used Vite dev server";
  }

  const std::optional<std::string> text = report_text(ok, details);
  if (!text) return std::unexpected(storage_error());
  const bool within = text->size() <= kResultFileLimitBytes;
  const std::string_view content = within ? std::string_view(*text) : kResultOverLimitText;
  const fs::path file = *mode.result_folder() / kResultFileName;

  std::optional<base::Error> refusal;
  const std::optional<int> code = mode.conclude([&]() -> std::optional<int> {
    // A bound caller's binding must still hold when the result is written.
    if (auto still = binding_recheck(auth); !still) {
      refusal = still.error();
      return std::nullopt;
    }
    if (!base::atomic_replace(file, content)) {
      refusal = storage_error();
      return std::nullopt;
    }
    return ok && within ? 0 : 1;
  });
  // Without a code the run had concluded already, or the write failed.
  if (!code) return std::unexpected(refusal ? *refusal : storage_error());
  app.exit(*code);
  return std::string("null");
}

base::Result<std::string> selfcheck_progress(const CommandAuth& auth, WebviewSelfcheck& mode,
                                             CorePreflightState* preflight, std::string_view payload_json, const base::WallClock& clock) {
  if (auto ok = binding_recheck(auth); !ok) return std::unexpected(ok.error());
  if (!mode.result_folder()) return std::unexpected(invalid_input());
  auto progress = base::json_read_record_text(payload_json, kProgress);
  if (!progress || !stage_ok(progress->stage)) return std::unexpected(invalid_input());
  if (progress->stage.starts_with("core-preflight-")) {
    if (preflight == nullptr) return std::unexpected(invalid_input());
    if (auto ok = core_preflight_synthetic_stage(*preflight, auth, progress->stage); !ok)
      return std::unexpected(ok.error());
  }
  auto now = base::epoch_ms_checked(clock, "STORAGE_ERROR", kStorageErrorMessage);
  if (!now) return std::unexpected(now.error());
  std::string text;
  base::StringSink sink(text);
  base::JsonWriter writer(sink);
  writer.begin_object().key("stage").string(progress->stage).key("utcEpochMs").u64(static_cast<std::uint64_t>(*now));
  if (!writer.end_object().ok()) return std::unexpected(storage_error());
  if (!base::atomic_replace(*mode.result_folder() / kProgressFileName, text)) return std::unexpected(storage_error());
  return std::string("null");
}

void selfcheck_watchdog_fire(AppControl& app, WebviewSelfcheck& mode) {
  if (!mode.result_folder()) return;
  const fs::path file = *mode.result_folder() / kResultFileName;
  const std::optional<int> code = mode.conclude([&]() -> std::optional<int> {
    if (file_exists(file)) return std::nullopt;
    (void)selfcheck_result_write_new(
        file, nlohmann::json{{"ok", false}, {"details", {{"error", "WebView selfcheck timed out"}}}});
    return 1;
  });
  if (code) app.exit(*code);
}

bool selfcheck_watchdog_spawn(std::shared_ptr<AppControl> app, std::shared_ptr<WebviewSelfcheck> mode,
                              std::chrono::milliseconds delay) {
  try {
    std::thread([app = std::move(app), mode = std::move(mode), delay] {
      std::this_thread::sleep_for(delay);
      selfcheck_watchdog_fire(*app, *mode);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ordinary_deny_conclude(AppControl& app, WebviewSelfcheck& mode, const std::string& verdict) {
  const nlohmann::json failed{
      {"ok", false}, {"details", {{"kind", "ordinary-auth-deny-observer"}, {"error", "ORDINARY_DENY_INVALID"}}}};
  auto passed_body = [&]() -> std::optional<nlohmann::json> {
    if (verdict.empty() || !mode.result_folder()) return std::nullopt;
    const auto summary = nlohmann::json::parse(verdict, nullptr, false);
    if (summary.is_discarded()) return std::nullopt;
    auto view = app.main_view();
    // The address must be a page of the program's own origin ("nivra://app/...").
    const std::string own = std::string(kAppOrigin) + "/";
    if (!view || view->uri.size() <= kAppOrigin.size() || !view->uri.starts_with(own) || view->visible ||
        view->focused)
      return std::nullopt;
    auto profile = app.local_data_dir();
    if (!profile || !same_path_components(*profile, *mode.result_folder() / "webview-profile")) return std::nullopt;
    return nlohmann::json{{"ok", true},
                          {"details",
                           {{"kind", "ordinary-auth-deny-observer"},
                            {"ordinaryAuthGate", summary},
                            {"webviewUrl", view->uri},
                            {"webviewVisible", false},
                            {"webviewFocused", false},
                            {"webviewProfileDir", profile->string()}}}};
  };
  const std::optional<int> code = mode.conclude([&]() -> std::optional<int> {
    const std::optional<nlohmann::json> passed = passed_body();
    if (!mode.result_folder()) return 1;
    const bool written =
        selfcheck_result_write_new(*mode.result_folder() / kResultFileName, passed ? *passed : failed).has_value();
    return passed && written ? 0 : 1;
  });
  // A run that concluded before (the watchdog) has its exit code already.
  if (code) app.exit(*code);
}

namespace {

base::Result<std::string> report_body(CommandContext& c) {
  auto mode = c.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
  auto gate = c.states.get<AuthGateState>(StateSlot::auth_gate);
  auto app = app_control(c.app);
  if (!mode || !gate || !app) return std::unexpected(internal_error());
  return selfcheck_report(c.auth, *app, *mode, *gate, c.payload);
}

base::Result<std::string> progress_body(CommandContext& c) {
  auto mode = c.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
  if (!mode) return std::unexpected(internal_error());
  auto preflight = c.states.get<CorePreflightState>(StateSlot::core_preflight);
  return selfcheck_progress(c.auth, *mode, preflight.get(), c.payload);
}

constexpr CommandHandler kSelfcheckHandlers[] = {
    {"selfcheck_report", report_body},
    {"selfcheck_progress", progress_body},
};

}  // namespace

std::span<const CommandHandler> selfcheck_handlers() { return kSelfcheckHandlers; }

}  // namespace nivra::app
