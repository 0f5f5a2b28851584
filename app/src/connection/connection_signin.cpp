#include "connection/connection_signin.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "browser/connection_chrome.hpp"
#include "browser/chrome_failure.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"
#include "platform/data_protection.hpp"
#include "connection/saved_account.hpp"

namespace nivra::app {

namespace {

using Clock = std::chrono::steady_clock;
using Holder = BrowserHolder;

// What a kind's part ends with.
struct Outcome {
  std::optional<std::string> code;  // none: success
  std::optional<std::int64_t> verified_at;  // success with the account verified
};

Outcome failed(std::string code) { return Outcome{std::move(code), std::nullopt}; }
Outcome failed(const nivra::base::Error& e) { return failed(e.code); }

std::filesystem::path store_path(const ConnectionState& state) {
  return state.connection_dir / std::string(kSavedAccountsFile);
}

bool cancelled(const ConnectionState& state, std::uint64_t ticket) {
  return !connection_ticket_current(state, ticket) || state.shutdown_started.load();
}

std::string member_hash_of(const Holder& holder) {
  return holder.member && holder.member->member_hash ? *holder.member->member_hash : std::string();
}

// The window rectangle: brought forward (120, 100) or moved out of sight.
nivra::base::Status window_rect(ConnectionState& state, std::uint64_t ticket, ChromeSession& session,
                                bool background) {
  const nlohmann::json body = {{"x", background ? -32000 : 120},
                               {"y", background ? -32000 : 100},
                               {"width", 1280},
                               {"height", 800}};
  auto reply = webdriver_session_command(session, "POST", "/window/rect", &body,
                                         [&] { return connection_ticket_current(state, ticket); });
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Ends the session part of a holder, closing the browser.
void drop_driver(Holder& holder) { holder.driver.reset(); }

nivra::base::Result<std::unique_ptr<ChromeSession>> chrome_start(ConnectionState& state, std::uint64_t ticket,
                                                                 const std::string& profile,
                                                                 const std::atomic<bool>* stop) {
  auto stopped = [&] { return stop != nullptr && stop->load(); };
  auto launched = chrome_launch(
      state.connection_dir, profile, [&] { return !connection_ticket_current(state, ticket) || stopped(); },
      state.launch_options);
  if (!launched) {
    if (!stopped()) connection_event_record(state, ticket, ConnectionStage::browser_prepare, launched.error().code);
    return std::unexpected(connection_code(launched.error().code));
  }
  if (connection_ticket_current(state, ticket) && !stopped()) return launched;
  launched->reset();
  return connection_fail("CONNECTION_CANCELLED");
}

nivra::base::Status session_prepare(ConnectionState& state, Holder& holder, std::uint64_t ticket,
                                    const std::string& profile, bool interactive) {
  const bool same_profile = holder.driver && holder.driver->profile_name() == profile;
  const bool parallel = interactive && !same_profile && !state.member_recheck_transient.load() &&
                        !state.shutdown_started.load() && connection_ticket_current(state, ticket);
  if (!holder.member) return connection_fail("CONNECTION_MEMBER_REQUIRED");
  if (parallel) {
    std::atomic<bool> stop{false};
    std::optional<nivra::base::Result<std::unique_ptr<ChromeSession>>> started;
    bool thread_failed = false;
    nivra::base::Result<MemberIdentity> recheck = connection_fail("CONNECTION_INTERNAL");
    {
      std::jthread chrome([&] {
        try {
          started.emplace(chrome_start(state, ticket, profile, &stop));
        } catch (...) {
          thread_failed = true;
        }
      });
      try {
        recheck = member_session_recheck(*holder.member);
      } catch (...) {
        stop.store(true);
        chrome.join();
        throw;
      }
      if (!recheck) stop.store(true);
    }
    if (!recheck) {
      if (member_code_transient(recheck.error().code)) state.member_recheck_transient.store(true);
      return std::unexpected(connection_code(recheck.error().code));
    }
    state.member_recheck_transient.store(false);
    if (cancelled(state, ticket)) return connection_fail("CONNECTION_CANCELLED");
    drop_driver(holder);
    if (thread_failed || !started) return connection_fail("CONNECTION_INTERNAL");
    if (!*started) return std::unexpected(started->error());
    holder.driver = std::move(**started);
    return {};
  }
  auto recheck = member_session_recheck(*holder.member);
  if (!recheck) {
    if (member_code_transient(recheck.error().code)) state.member_recheck_transient.store(true);
    return std::unexpected(connection_code(recheck.error().code));
  }
  state.member_recheck_transient.store(false);
  if (cancelled(state, ticket)) return connection_fail("CONNECTION_CANCELLED");
  if (same_profile) return {};
  drop_driver(holder);
  auto started = chrome_start(state, ticket, profile, nullptr);
  if (!started) return std::unexpected(started.error());
  holder.driver = std::move(*started);
  return {};
}

Outcome verify_once(ConnectionState& state, Holder& holder, std::uint64_t ticket) {
  if (!holder.driver) return failed("CONNECTION_CHROME_REQUIRED");
  if (!state.market_login.reuse_check) return failed("CONNECTION_INTERNAL");
  auto identity = state.market_login.reuse_check(*holder.driver, ticket);
  if (!identity) return failed(identity.error());
  if (identity->account_hash.empty() || identity->driver_hash.empty() || identity->credential_hash.empty() ||
      identity->checked_at_ms <= 0)
    return failed(std::string(chrome_failure_code(ChromeFailureKind::kInvalidResponse)));
  if (!connection_ticket_current(state, ticket)) return failed("CONNECTION_CANCELLED");
  if (!holder.member) return failed("CONNECTION_MEMBER_REQUIRED");
  if (auto member = member_me_fetch(*holder.member, false); !member) return failed(member.error());
  return Outcome{std::nullopt, identity->checked_at_ms};
}

constexpr std::string_view kLoginRequired = "CHROME_LOGIN_REQUIRED";

Outcome verify_wait(ConnectionState& state, Holder& holder, std::uint64_t ticket) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (connection_ticket_current(state, ticket)) {
    connection_event_record(state, ticket, ConnectionStage::identity_check);
    Outcome once = verify_once(state, holder, ticket);
    if (once.code != kLoginRequired) return once;
    if (Clock::now() >= deadline) return once;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return failed("CONNECTION_CANCELLED");
}

struct Kept {
  std::string scope;
  SavedCredentials credentials;
};

struct FlowRun {
  ConnectionState& state;
  Holder& holder;
  std::uint64_t ticket;
  std::string workspace;
  const ConnectionRequest& request;
  std::atomic<bool>& submitted;
  bool interactive;
  std::optional<Kept> kept;
  bool brought_forward = false;  // the browser window was shown to the user

  ~FlowRun() {
    if (kept) platform::secure_wipe(kept->credentials.password);
  }

  nivra::base::Result<SavedCredentials> credentials(const std::string& scope) {
    if (!state.sealer) return connection_fail("ACCOUNT_STORAGE");
    auto resolved = signin_credentials(*state.sealer, store_path(state), scope, request.username, request.password,
                                       request.use_saved);
    if (!resolved) return std::unexpected(connection_code(resolved.error().code));
    return resolved;
  }

  void keep(const std::string& scope, const SavedCredentials& creds) {
    kept = Kept{scope, creds};
  }

  Outcome member_login() {
    connection_events_clear(state);
    connection_event_record(state, ticket, ConnectionStage::member_login);
    const bool untouched = !holder.member && holder.driver && !holder.driver->bound_user_id() &&
                           !chrome_session_identity(*holder.driver) && !holder.driver->closed() &&
                           !holder.driver->login_submitted();
    if (!untouched) drop_driver(holder);
    holder.member.reset();
    auto scope = saved_account_scope(workspace, std::nullopt);
    if (!scope) return failed(scope.error());
    auto creds = credentials(*scope);
    if (!creds) return failed(creds.error());
    auto session = nivra::app::member_login(state.member_settings, creds->username, creds->password);
    if (!session) {
      platform::secure_wipe(creds->password);
      return failed(session.error());
    }
    if (!connection_ticket_current(state, ticket)) {
      platform::secure_wipe(creds->password);
      return failed("CONNECTION_CANCELLED");
    }
    auto identity = member_session_identity(*session);
    if (!identity || identity->member_hash.empty() || identity->member_name_hash.empty() || identity->verified_at < 1) {
      platform::secure_wipe(creds->password);
      return failed("MEMBER_INVALID_RESPONSE");
    }
    holder.member = std::move(*session);
    if (request.remember) keep(*scope, *creds);
    platform::secure_wipe(creds->password);
    return {};
  }

  Outcome kream_login() {
    const std::string member = member_hash_of(holder);
    if (member.empty()) return failed("CONNECTION_MEMBER_REQUIRED");
    auto scope = saved_account_scope(workspace, std::string_view(member));
    if (!scope) return failed(scope.error());
    auto creds = credentials(*scope);
    if (!creds) return failed(creds.error());
    struct Wipe {
      std::string& text;
      ~Wipe() { platform::secure_wipe(text); }
    } wipe{creds->password};
    connection_event_record(state, ticket, ConnectionStage::browser_prepare);
    const std::string profile = kream_profile_dir_name(member, kream_profile_account_part(creds->username));
    if (auto ready = session_prepare(state, holder, ticket, profile, interactive); !ready) return failed(ready.error());
    if (!holder.driver) return failed("CONNECTION_CHROME_REQUIRED");
    if (!state.market_login.login_click) return failed("CONNECTION_INTERNAL");
    ConnectionEventRecorder recorder(state, ticket, submitted);
    auto outcome = state.market_login.login_click(*holder.driver, ticket, creds->username, creds->password, recorder);
    if (!outcome) {
      recorder.fail(outcome.error().code);
      return failed(outcome.error());
    }
    if (request.remember && !(*request.remember && *outcome == 2)) keep(*scope, *creds);
    Outcome verified = verify_wait(state, holder, ticket);
    if (*outcome == 0 && holder.driver) {
      holder.driver->set_marker_deadline(std::nullopt);
      // The marketplace refused the e-mail or password: a known outcome, so the
      // form may be submitted again, with the refusal as the answer.
      if (verified.code == kLoginRequired && state.market_login.login_refused) {
        auto refused = state.market_login.login_refused(*holder.driver);
        if (refused && *refused) return failed("CHROME_LOGIN_INPUT_INVALID");
      }
    }
    return verified;
  }

  Outcome naver_open() {
    connection_event_record(state, ticket, ConnectionStage::browser_prepare);
    const std::string profile = kream_profile_dir_name(member_hash_of(holder), "naver");
    if (auto ready = session_prepare(state, holder, ticket, profile, interactive); !ready) return failed(ready.error());
    connection_event_record(state, ticket, ConnectionStage::naver_open);
    if (!holder.driver) return failed("CONNECTION_CHROME_REQUIRED");
    if (auto shown = window_rect(state, ticket, *holder.driver, false); !shown) return failed(shown.error());
    brought_forward = true;
    if (!state.market_login.login_open) return failed("CONNECTION_INTERNAL");
    ConnectionEventRecorder recorder(state, ticket, submitted);
    auto outcome = state.market_login.login_open(*holder.driver, ticket, recorder);
    if (!outcome) return failed(outcome.error());
    if (*outcome == 2) return verify_wait(state, holder, ticket);
    return {};
  }

  Outcome chrome_open() {
    connection_event_record(state, ticket, ConnectionStage::browser_prepare);
    const std::string member = member_hash_of(holder);
    std::string part = kream_profile_pending_part();
    if (!member.empty() && state.sealer) {
      if (auto saved = saved_account_read_scope(*state.sealer, store_path(state), workspace, std::string_view(member)))
        part = kream_profile_account_part(*saved);
    }
    const std::string profile = kream_profile_dir_name(member, part);
    if (cancelled(state, ticket)) return failed("CONNECTION_CANCELLED");
    if (holder.driver) return {};
    auto started = chrome_start(state, ticket, profile, nullptr);
    if (!started) return failed(started.error());
    holder.driver = std::move(*started);
    return {};
  }

  Outcome verify() {
    connection_event_record(state, ticket, ConnectionStage::identity_check);
    if (holder.driver && holder.driver->login_submitted() && !holder.driver->bound_user_id()) {
      if (!holder.member) return failed("CONNECTION_MEMBER_REQUIRED");
      if (state.market_login.capture_after_login) {
        auto page = state.market_login.capture_after_login(*holder.driver);
        if (!page && page.error().code == kLoginRequired) return failed(page.error());
      }
      if (!connection_ticket_current(state, ticket)) return failed("CONNECTION_CANCELLED");
    }
    if (!holder.member) return failed("CONNECTION_MEMBER_REQUIRED");
    if (auto member = member_me_fetch(*holder.member, false); !member) return failed(member.error());
    if (!connection_ticket_current(state, ticket)) return failed("CONNECTION_CANCELLED");
    return verify_once(state, holder, ticket);
  }

  Outcome run_kind() {
    switch (request.kind) {
      case ConnectionKind::member_login: return member_login();
      case ConnectionKind::kream_login: return kream_login();
      case ConnectionKind::naver_open: return naver_open();
      case ConnectionKind::chrome_open: return chrome_open();
      case ConnectionKind::verify: return verify();
    }
    return failed("CONNECTION_INTERNAL");
  }

  void apply_failure(const std::string& code) {
    static constexpr std::string_view kDropsBoth[] = {"MEMBER_AUTH_REJECTED",     "MEMBER_IDENTITY_CHANGED",
                                                      "MEMBER_INVALID_RESPONSE",  "MEMBER_REDIRECT_REJECTED",
                                                      "MEMBER_BODY_TOO_LARGE",    "MEMBER_SESSION_REVOKED"};
    static constexpr std::string_view kDropsChrome[] = {
        "CHROME_CANCELLED",       "CHROME_DRIVER_UNAVAILABLE", "CHROME_DRIVER_PROTOCOL", "CHROME_AUTH_REJECTED",
        "CHROME_IDENTITY_CHANGED", "CHROME_INVALID_RESPONSE",  "CHROME_SESSION_REVOKED"};
    static constexpr std::string_view kShowsWindow[] = {"CHROME_LOGIN_REQUIRED", "CHROME_LOGIN_PAGE_CHANGED",
                                                        "CHROME_LOGIN_FORM_UNAVAILABLE",
                                                        "CHROME_LOGIN_SUBMISSION_UNKNOWN"};
    auto in = [&](auto& list) {
      for (std::string_view c : list)
        if (c == code) return true;
      return false;
    };
    if (in(kDropsBoth)) {
      drop_driver(holder);
      holder.member.reset();
    } else if (in(kDropsChrome)) {
      drop_driver(holder);
    } else if (in(kShowsWindow) && holder.driver) {
      brought_forward = window_rect(state, ticket, *holder.driver, false).has_value();
      connection_event_record(state, ticket, ConnectionStage::user_authentication);
    }
  }

  // Saves or deletes the kept account under the status lock; the code of a
  // store failure, or nothing.
  nivra::base::Result<std::optional<std::string>> save_account(bool remember) {
    auto s = state.status.lock_any();
    if (s.poisoned()) return connection_fail("ACCOUNT_STORAGE");
    if (cancelled(state, ticket)) return connection_fail("CONNECTION_CANCELLED");
    nivra::base::Status stored = connection_fail("ACCOUNT_STORAGE");
    if (remember && state.sealer) {
      stored = saved_account_write(*state.sealer, store_path(state), kept->scope, kept->credentials);
    } else if (!remember) {
      stored = saved_account_delete(store_path(state), kept->scope);
    }
    if (!stored) return std::optional<std::string>(stored.error().code);
    return std::optional<std::string>();
  }
};

}  // namespace

std::string kream_profile_pending_part() { return std::string("\x01pending", 8); }

std::string kream_profile_account_part(std::string_view username) {
  std::string part(nivra::base::trim_white_space(username));
  for (char& c : part)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return part;
}

std::string kream_profile_dir_name(std::string_view member_hash, std::string_view account_part) {
  std::string input = "nivra-kream-profile-v1";
  input += member_hash;
  input += '\0';
  input += account_part;
  const std::string digest = nivra::base::sha256_bytes(input);
  nivra::base::Uuid id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(digest[i]);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return nivra::base::uuid_text(id);
}

nivra::base::Result<ConnectionStatus> connection_signin(const std::shared_ptr<ConnectionState>& shared,
                                                        std::uint64_t ticket, std::string_view workspace,
                                                        const ConnectionRequest& request,
                                                        std::atomic<bool>& login_submitted, bool interactive) {
  ConnectionState& state = *shared;
  auto holder = state.browser.lock_any();
  if (holder.poisoned()) return connection_fail("CONNECTION_INTERNAL");
  if (!connection_ticket_current(state, ticket)) return connection_fail("CONNECTION_CANCELLED");
  FlowRun run{state, *holder, ticket, std::string(workspace), request, login_submitted, interactive, std::nullopt};
  const Outcome outcome = run.run_kind();

  if (!connection_ticket_current(state, ticket)) {
    drop_driver(*holder);
    holder->member.reset();
    return connection_fail("CONNECTION_CANCELLED");
  }
  ConnectionStatus result = connection_status_fresh(workspace, 0);
  connection_event_record(state, ticket, ConnectionStage::completed, outcome.code);
  if (outcome.code) {
    run.apply_failure(*outcome.code);
    result.error_code = outcome.code;
  }
  const bool verified = !outcome.code && outcome.verified_at.has_value();
  if (verified && holder->driver) {
    (void)window_rect(state, ticket, *holder->driver, true);
    connection_event_record(state, ticket, ConnectionStage::browser_background);
  }
  result.member_verified = connection_holder_member_present(*holder);
  if (run.kept && result.member_verified &&
      (!outcome.code || (*outcome.code == kLoginRequired && request.remember != true))) {
    auto saved = run.save_account(request.remember == true);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) result.error_code = **saved;
  }
  result.chrome_running = holder->driver != nullptr;
  if (verified) {
    result.account_verified = true;
    result.checked_at = outcome.verified_at;
    result.bound_identity = connection_state_account_identity(*holder);
    result.phase = std::string(phase::kIdentityVerified);
  } else if (result.member_verified && result.chrome_running && holder->driver->login_submitted()) {
    result.phase = std::string(phase::kLoginRequired);
  } else if (result.member_verified && result.chrome_running) {
    result.phase = std::string(phase::kBrowserReady);
  } else if (result.member_verified) {
    result.phase = std::string(phase::kMemberReady);
  }
  const bool clear_relogin =
      interactive && ((request.kind == ConnectionKind::member_login && result.member_verified && !result.error_code) ||
                      ((request.kind == ConnectionKind::kream_login || request.kind == ConnectionKind::verify) &&
                       result.account_verified));
  // A browser the program started or moved out of sight may still hold the keyboard.
  const bool put_away = holder->driver != nullptr && !run.brought_forward && interactive;
  {
    auto release = std::move(holder);  // the holder is released before the commit
  }
  if (put_away && state.browser_put_away) state.browser_put_away();
  if (!connection_state_commit(state, ticket, std::move(result), clear_relogin))
    return connection_fail("CONNECTION_CANCELLED");
  return connection_state_view(state, workspace);
}

nivra::base::Result<ConnectionStatus> connection_signin_guarded(const std::shared_ptr<ConnectionState>& state,
                                                                WorkLockGuard& guard, std::string_view workspace,
                                                                const ConnectionRequest& request,
                                                                std::atomic<bool>& login_submitted, bool interactive) {
  nivra::base::Result<ConnectionStatus> flow = connection_fail("CONNECTION_INTERNAL");
  bool panicked = false;
  try {
    flow = connection_signin(state, guard.ticket(), workspace, request, login_submitted, interactive);
  } catch (...) {
    panicked = true;
  }
  guard.release();
  if (panicked) {
    connection_fail_disconnect(state);
    return connection_fail("CONNECTION_INTERNAL");
  }
  return flow;
}

}  // namespace nivra::app
