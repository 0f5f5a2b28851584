#include "collection/collection_browser_checks.hpp"

#include <nlohmann/json.hpp>

#include "browser/browser_capture.hpp"
#include "browser/chrome_failure.hpp"
#include "browser/connection_chrome.hpp"
#include "collection/collection_failure_codes.hpp"
#include "collection/collection_page_read.hpp"
#include "collection/collection_relogin.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_signin.hpp"
#include "connection/rate_waits.hpp"
#include "connection/saved_account.hpp"
#include "market_read/connection_chrome_read.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::app {

namespace {

using K = ChromeFailureKind;

std::unexpected<base::Error> fail(std::string_view code) {
  return std::unexpected(base::Error{std::string(code), ""});
}

std::uint64_t generation_of(const ConnectionState& connection) { return connection.work_lock->ticket_counter.load(); }

std::optional<BoundIdentity> run_identity(CollectionStepContext& ctx) {
  auto status = ctx.connection.status.lock_any();
  if (status.poisoned() || status->workspace != ctx.workspace || !status->bound_identity) return std::nullopt;
  return *status->bound_identity;
}

// The session's last cookie record; none without one.
std::optional<CookieObservation> kept_cookies(const ChromeSession* session) {
  if (!session) return std::nullopt;
  const CookieObservation seen = session->cookie_observation();
  if (!seen.list_valid) return std::nullopt;
  return seen;
}

std::optional<ChromeFailureKind> kind_of(const base::Error& error) { return chrome_failure_kind(error); }

// The run's scope as the market store and the rate waits key it.
market::MarketScope scope_of(const CollectionStepContext& ctx, const BoundIdentity& id) {
  return market::MarketScope{std::string(ctx.workspace), id.owner_hash,      id.member_hash, id.account_hash,
                             id.driver_hash,             id.credential_hash, ctx.generation};
}

// The step's browser session as the Chrome failure plans see it.
class BrowserPlanSession final : public ChromePlanSession {
 public:
  BrowserPlanSession(CollectionStepContext& ctx, BoundIdentity identity) : ctx_(ctx), identity_(std::move(identity)) {}

  std::optional<RefreshState> credential_state() override {
    return ctx_.sessions.driver ? ctx_.sessions.driver->refresh_state() : std::nullopt;
  }
  std::optional<CookieObservation> last_cookies() override { return kept_cookies(ctx_.sessions.driver.get()); }
  bool run_member_current() override {
    return ctx_.sessions.member && ctx_.sessions.member->member_hash == identity_.member_hash &&
           generation_of(ctx_.connection) == ctx_.generation;
  }
  void bind_run_identity() override {
    ChromeSession* session = ctx_.sessions.driver.get();
    if (!session || chrome_session_identity(*session)) return;
    (void)chrome_session_bind_identity(
        *session, KreamAccountIdentity{identity_.account_hash, identity_.driver_hash, identity_.credential_hash, 0});
  }
  base::Status rate_retry_at(const std::optional<RetryAfter>& retry_after) override {
    auto store = market::market_store_open(ctx_.connection.market_store_path.string());
    if (!store) return fail(kCollectionStorageUncertain);
    return market_rate_retry_at(*ctx_.connection.rate_waits, *store, scope_of(ctx_, identity_),
                                rate_retry_hint_from(retry_after));
  }

 private:
  CollectionStepContext& ctx_;
  BoundIdentity identity_;
};

// The step's browser session as the page checks see it.
class BrowserPagePort final : public CollectionPagePort {
 public:
  BrowserPagePort(CollectionStepContext& ctx, BoundIdentity identity, const CollectionReloginRecord& record)
      : ctx_(ctx),
        identity_(std::move(identity)),
        origins_(ctx.connection.launch_options.origins),
        openings_(record.home_openings),
        renewals_(record.home_renewals) {
    context_.key = identity_.member_hash;
    context_.generation = ctx.generation;
    context_.account_digest = identity_.account_hash;
    context_.driver_digest = identity_.driver_hash;
    context_.credential_digest = identity_.credential_hash;
    // The step holds the session lock and the run's lease: its reads go on while the
    // run's generation is the connection's.
    ConnectionState* connection = &ctx.connection;
    const std::uint64_t generation = ctx.generation;
    gate_ = [connection, generation](const ReadIdentity&) { return generation_of(*connection) == generation; };
  }

  std::optional<ReadFailure> reverify() override {
    ChromeSession* session = ctx_.sessions.driver.get();
    if (!session) return read_failure_blank(context_, K::kDriverUnavailable);
    CredentialReader reader{*session, origins_, gate_};
    auto proved = identity_reverify(reader, context_, CredentialMode::kCollection, &counts_);
    if (!proved) return proved.error();
    context_.credential_digest = proved->credential_hash;
    return std::nullopt;
  }

  bool may_navigate() override {
    const ChromeSession* session = ctx_.sessions.driver.get();
    return session && !session->closed();
  }

  bool navigate_home() override {
    if (!ctx_.sessions.driver || !driver_gate()) return false;
    const nlohmann::json body = {{"url", origins_.web_origin + "/"}};
    return webdriver_session_command(*ctx_.sessions.driver, "POST", "/url", &body, driver_gate_fn()).has_value();
  }

  HomeRenewal open_home() override {
    ChromeSession* session = ctx_.sessions.driver.get();
    openings_ += 1;
    if (!session || session->closed()) return HomeRenewal::kDriverError;
    const CookieObservation before = session->cookie_observation();
    const nlohmann::json body = {{"url", origins_.web_origin + "/"}};
    if (auto sent = webdriver_session_command(*session, "POST", "/url", &body, driver_gate_fn()); !sent)
      return kind_of(sent.error()) == K::kCancelled ? HomeRenewal::kCancelled : HomeRenewal::kDriverError;
    auto captured = browser_capture(*session, origins_, driver_gate_fn());
    const CookieObservation after = session->cookie_observation();
    if (!captured) {
      const auto kind = kind_of(captured.error());
      if (kind == K::kCancelled) return HomeRenewal::kCancelled;
      if (kind == K::kPageNotKream) return HomeRenewal::kPageNotKream;
      if (kind != K::kLoginRequired) return HomeRenewal::kDriverError;
      return after.refresh_token_present ? HomeRenewal::kNotRenewed : HomeRenewal::kNoRefresh;
    }
    if (after.token_state == 1 && after.token_fingerprint != before.token_fingerprint) {
      renewals_ += 1;
      return HomeRenewal::kRenewed;
    }
    return HomeRenewal::kNotRenewed;
  }

  std::pair<std::uint32_t, std::uint32_t> home_counters() override { return {openings_, renewals_}; }

  std::optional<CookieObservation> last_cookies() override { return kept_cookies(ctx_.sessions.driver.get()); }

  std::optional<std::int64_t> token_seconds_left() override {
    ChromeSession* session = ctx_.sessions.driver.get();
    if (!session || session->closed()) return std::nullopt;
    auto cookies = webdriver_session_command(*session, "GET", "/cookie", nullptr, driver_gate_fn());
    if (!cookies) return std::nullopt;
    const CookieObservation seen = kream_cookie_list_parse(origins_, *cookies);
    session->set_cookie_observation(seen);
    if (!seen.list_valid || seen.token_state != 1 || !seen.expiry) return std::nullopt;
    auto now = collection_unix_now(*collection_state(ctx_.connection).hooks.wall);
    if (!now) return std::nullopt;
    return *seen.expiry - *now;
  }

  bool writes_pending() override { return collection_writes_pending(connection_data_dir(ctx_.connection)); }

  SavedAccountCheck saved_account() override {
    auto credentials = saved_credentials();
    if (!credentials) return SavedAccountCheck::kNotSaved;
    const ChromeSession* session = ctx_.sessions.driver.get();
    if (session && session->profile_name() &&
        *session->profile_name() !=
            kream_profile_dir_name(identity_.member_hash, kream_profile_account_part(credentials->username)))
      return SavedAccountCheck::kProfileOther;
    return SavedAccountCheck::kReady;
  }

  EnsurePageResult relogin() override {
    ChromeSession* session = ctx_.sessions.driver.get();
    ConnectionState& connection = ctx_.connection;
    if (!session || session->closed()) return K::kDriverUnavailable;
    if (!connection.market_login.login_click || !connection.market_login.reuse_check) return EnsurePage::kNotOwned;
    auto credentials = saved_credentials();
    if (!credentials) return EnsurePage::kNeedsUser;
    if (generation_of(connection) != ctx_.generation) return EnsurePage::kCancelled;
    // The run proved its account on this session after any earlier submission of the
    // form, so that submission's outcome is known: the form may be sent again.
    if (session->login_submitted()) session->clear_login_submitted();
    std::atomic<bool> submitted{false};
    ConnectionEventRecorder recorder(connection, ctx_.generation, submitted);
    auto clicked = connection.market_login.login_click(*session, ctx_.generation, credentials->username,
                                                       credentials->password, recorder);
    if (!clicked) {
      const auto kind = kind_of(clicked.error());
      if (kind == K::kCancelled) return EnsurePage::kCancelled;
      return kind.value_or(K::kLoginFormUnavailable);
    }
    auto identity = connection.market_login.reuse_check(*session, ctx_.generation);
    if (!identity) {
      const auto kind = kind_of(identity.error());
      if (kind == K::kLoginRequired) return EnsurePage::kNeedsUser;
      if (kind == K::kCancelled) return EnsurePage::kCancelled;
      return kind.value_or(K::kLoginFormUnavailable);
    }
    return EnsurePage::kOk;
  }

  void window_on_screen() override {
    if (!ctx_.sessions.driver) return;
    const nlohmann::json body = {{"x", 120}, {"y", 100}};
    (void)webdriver_session_command(*ctx_.sessions.driver, "POST", "/window/rect", &body, driver_gate_fn());
  }

  const ReadIdentity& context() const { return context_; }

 private:
  bool driver_gate() const { return generation_of(ctx_.connection) == ctx_.generation; }
  ChromeGate driver_gate_fn() const {
    return [this] { return driver_gate(); };
  }
  std::optional<SavedCredentials> saved_credentials() {
    ConnectionState& connection = ctx_.connection;
    if (!connection.sealer) return std::nullopt;
    auto scope = saved_account_scope(ctx_.workspace, identity_.member_hash);
    if (!scope) return std::nullopt;
    auto read = saved_account_read(*connection.sealer, connection.connection_dir / std::string(kSavedAccountsFile),
                                   *scope);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
  }

  CollectionStepContext& ctx_;
  BoundIdentity identity_;
  OriginTable origins_;
  ReadIdentity context_;
  ReadGate gate_;
  CookieRotationCounts counts_;
  std::uint32_t openings_ = 0;
  std::uint32_t renewals_ = 0;
};

}  // namespace

std::string collection_read_failure_plan(CollectionStepContext& ctx, const ReadFailure& failure) {
  const auto identity = run_identity(ctx);
  if (!ctx.run || !identity) return std::string(chrome_failure_collection_code(failure));
  BrowserPlanSession session(ctx, *identity);
  ChromePlanRun plan_run{identity->account_hash, ctx.failure_point, ctx.run->relogin};
  plan_run.soft_retries = ctx.run->soft_retries;
  std::string code = collection_chrome_failure_plan(plan_run, session, failure);
  if (plan_run.soft_retry_requested) ctx.soft_retry_requested = true;
  if (plan_run.browser_session_lost) ctx.browser_session_lost = true;
  return code;
}

base::Status collection_member_check_stage(CollectionStepContext& ctx) {
  if (!ctx.sessions.member) return fail(kCollectionConnectionRequired);
  CollectionState& state = collection_state(ctx.connection);
  ConnectionState& connection = ctx.connection;
  const std::uint64_t generation = ctx.generation;
  const MemberBackoffPort port = collection_member_backoff_port(
      *ctx.sessions.member, [&connection, generation] { return generation_of(connection) == generation; },
      *state.hooks.mono);
  const MemberCheckResult result = collection_member_check(port, ctx.failure_point);
  if (!result.code) return {};
  ctx.member_session_lost = result.member_session_lost;
  return fail(*result.code);
}

base::Status collection_page_stage(CollectionStepContext& ctx) {
  if (!ctx.run || !ctx.sessions.driver) return fail(kCollectionConnectionRequired);
  CollectionRun& run = *ctx.run;
  CollectionState& state = collection_state(ctx.connection);
  const auto identity = run_identity(ctx);
  if (!identity) return fail(kCollectionConnectionRequired);
  auto now = collection_unix_now(*state.hooks.wall);
  if (!now) return fail(kCollectionClockInvalid);

  BrowserPagePort port(ctx, *identity, run.relogin);
  PageReadRun page{run.relogin, run.plan.auto_retry_count, run.plan.retry_delay_override, run.plan.expiry_wait_mark,
                   generation_of(ctx.connection) == ctx.generation};
  if (auto code = collection_page_prepare(page, port, *now)) return fail(*code);
  if (auto plan = collection_page_read(page, state, port, *now)) {
    BrowserPlanSession session(ctx, *identity);
    ChromePlanRun plan_run{identity->account_hash, ctx.failure_point, run.relogin};
    bool drop = false;
    // The session keeps neither a count of consecutive failures nor the time of its
    // last credential renewal: both read as none.
    const std::string code = collection_chrome_failure_outcome(page, plan_run, session, *plan, 0, 1, drop);
    if (drop) ctx.browser_session_lost = true;
    return fail(code);
  }

  // The session is bound for this step: remember the token's life and the account a
  // relogin must land on; a bind clears the strikes of earlier relogins.
  const CookieObservation seen = ctx.sessions.driver->cookie_observation();
  if (seen.list_valid && seen.token_state == 1 && seen.expiry)
    run.relogin.token_seconds_left = *seen.expiry - *now;
  else
    run.relogin.token_seconds_left.reset();
  run.relogin.too_soon_waits = 0;
  {
    auto shared = state.shared.lock_any();
    if (!shared.poisoned()) {
      relogin_tally_session_bound(shared->relogin_tally);
      shared->relogin_account = identity->account_hash;
    }
  }
  return {};
}

void collection_browser_check_hooks(CollectionStepHooks& hooks) {
  hooks.member_check = collection_member_check_stage;
  hooks.page_and_open = collection_page_stage;
}

}  // namespace nivra::app
