#include "collection/collection_relogin.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "collection/collection_failure_codes.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_relogin_retry.hpp"
#include "connection/saved_account.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/worker.hpp"

namespace nivra::app {

namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kStrikeQuietSecs = 1'799;
constexpr std::int64_t kDaySecs = 86'400;
constexpr auto kSpacingSlice = milliseconds(50);
constexpr std::int64_t kSpacingMostSecs = 330;
constexpr auto kBusyPause = milliseconds(1'500);
constexpr int kBusyRetries = 40;
constexpr std::int64_t kFirstRetrySecs = 60;
constexpr auto kRetryPoll = milliseconds(500);
constexpr std::string_view kReloginThread = "nivra-relogin";
constexpr std::string_view kRetryThread = "nivra-relogin-retry";

std::int64_t unix_seconds_or_zero(const base::WallClock& wall) {
  const std::int64_t s = wall.now().seconds;
  return s < 0 ? 0 : s;
}

void sleep_slice(const CollectionReloginWorld& world, milliseconds slice) {
  if (world.sleep)
    world.sleep(slice);
  else
    std::this_thread::sleep_for(slice);
}

void drop_old(std::vector<std::int64_t>& times, std::int64_t now) {
  std::erase_if(times, [now](std::int64_t at) { return at <= now - kDaySecs; });
}

bool spawn_named(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      base::set_current_thread_name(name);
      try {
        body();
      } catch (...) {
        // A relogin thread never takes the process down; the schedule ends with it.
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The journals of marketplace writes, by file name, in the data folder.
constexpr std::string_view kAutoBidStore = "auto-bids-v2.sqlite3";
constexpr std::string_view kAskRegistrations = "manual-bid-registrations-v1.sqlite3";
constexpr std::string_view kStorageRequests = "stock-requests-v1.sqlite3";
constexpr std::string_view kStorageCancels = "stock-cancels-v1.sqlite3";
constexpr std::string_view kBidJournal = "manual-bids-v1.sqlite3";

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;  // cannot tell: counts as present
  return status.type() != std::filesystem::file_type::not_found;
}

base::Result<base::Db> open_read_only(const std::filesystem::path& path) {
  base::SqliteOpenOptions options;
  options.mode = base::SqliteOpenMode::kReadOnly;
  return base::Db::open(path.string(), options);
}

// The storage cancel journal: its identity must be the journal's (or an empty file),
// and no cancel may be between preparation and a known outcome.
bool storage_cancels_pending(const std::filesystem::path& path) {
  auto db = open_read_only(path);
  if (!db) return true;
  auto app_id = db->application_id();
  auto version = db->user_version();
  auto tables = db->query_i64("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!app_id || !version || !tables || !*tables) return true;
  if (*app_id == base::sqlite_app_id("NSRC")) {
    if (*version != 1 || **tables != 1) return true;
  } else if (*app_id == 0) {
    return *version != 0 || **tables != 0;
  } else {
    return true;
  }
  auto unsettled = db->query_i64(
      "SELECT count(*) FROM stock_cancel WHERE stage NOT IN ('prepared','canceled','rejected','not_sent')");
  return !unsettled || !*unsettled || **unsettled > 0;
}

bool bid_journal_pending(const std::filesystem::path& path) {
  auto db = open_read_only(path);
  if (!db) return true;
  auto unsettled = db->query_i64(
      "SELECT count(*) FROM bid_intent WHERE stage IN "
      "('request_sending','complete_sending','cancel_sending','storage_sending','needs_check')");
  return !unsettled || !*unsettled || **unsettled > 0;
}

}  // namespace

// ---- the tally ----

void relogin_tally_ok(ReloginTally& tally, std::int64_t now) { relogin_tally_outcome(tally, "ok", now); }

void relogin_tally_identity_changed(ReloginTally& tally, std::int64_t now) {
  const bool struck = tally.strikes > 0;
  tally.undo_marker = kReloginUndoNone;
  tally.last_outcome = "identity_changed";
  tally.last_time = now;
  tally.state = ReloginState::kFailed;
  base::saturating_increment(tally.strikes);
  if (struck || tally.strikes >= 2) tally.two_strikes = true;
}

namespace {

void relogin_record_copy(CollectionReloginRecord& record, const ReloginSnapshot& snapshot) {
  record.relogin_attempts = snapshot.attempts;
  record.relogin_successes = snapshot.successes;
  record.relogin_outcome = snapshot.outcome;
}

}  // namespace

void collection_relogin_tally_snapshot(CollectionReloginRecord& record, CollectionState& state,
                                       std::string_view outcome) {
  relogin_record_copy(record, collection_relogin_tally_snapshot(state, outcome));
}

void collection_relogin_tally_outcome(CollectionState& state, CollectionReloginRecord& record,
                                      std::string_view outcome) {
  relogin_record_copy(record, collection_relogin_tally_outcome(state, outcome));
}

// ---- the throttle ----

ReloginThrottle relogin_throttle_decide(ReloginTally& tally, std::int64_t now) {
  drop_old(tally.attempt_times, now);
  drop_old(tally.success_times, now);
  if (tally.two_strikes) return {ReloginThrottle::Kind::kCircuitOpen, 0};
  std::uint32_t strikes = tally.strikes;
  if (tally.state == ReloginState::kSucceeded && now - tally.last_time <= kStrikeQuietSecs)
    strikes = base::saturating_add(strikes, std::uint32_t{1});
  if (strikes >= 2) {
    tally.two_strikes = true;
    return {ReloginThrottle::Kind::kCircuitOpen, 0};
  }
  if (!tally.attempt_times.empty()) {
    const std::int64_t last = *std::max_element(tally.attempt_times.begin(), tally.attempt_times.end());
    if (now - last < kReloginSpacingSecs) return {ReloginThrottle::Kind::kTooSoon, last + kReloginSpacingSecs - now};
  }
  if (tally.attempt_times.size() >= kReloginDailyAttempts) return {ReloginThrottle::Kind::kDailyLimit, 0};
  return {};
}

ReloginThrottle collection_relogin_throttle(CollectionState& state, std::int64_t now) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned()) return {ReloginThrottle::Kind::kCircuitOpen, 0};
  return relogin_throttle_decide(shared->relogin_tally, now);
}

// ---- pending writes ----

bool collection_writes_pending(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir || data_dir->empty()) return true;
  // The auto-bid store, the ask registration journal and the storage request journal
  // are read by their own features; this program cannot read them yet, so one that
  // exists cannot be shown to hold nothing unsettled.
  for (std::string_view name : {kAutoBidStore, kAskRegistrations, kStorageRequests})
    if (exists_no_follow(*data_dir / std::string(name))) return true;
  const auto cancels = *data_dir / std::string(kStorageCancels);
  if (exists_no_follow(cancels) && storage_cancels_pending(cancels)) return true;
  const auto bids = *data_dir / std::string(kBidJournal);
  if (exists_no_follow(bids) && bid_journal_pending(bids)) return true;
  return false;
}

// ---- the relogin ----

bool collection_relogin_token_current(CollectionReloginWorld& world, const ReloginToken& token) {
  const auto member = world.session_member ? world.session_member() : std::nullopt;
  return member && *member == token.member && collection_relogin_pending(*world.connection, token.epoch);
}

void collection_run_failure_code_set(CollectionState& state, std::string_view workspace, std::string_view code) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned() || !shared->status) return;
  CollectionStatus& status = *shared->status;
  if (status.workspace == workspace && status.phase == kPhaseFailed) status.error_code = std::string(code);
}

ReloginPlanAnswer collection_relogin_plan_wait(CollectionReloginWorld& world, std::string_view workspace,
                                               const std::optional<ReloginToken>& token) {
  ReloginPlanAnswer answer = world.plan(workspace, token);
  for (int retries = 0; answer.code == "WORK_BUSY" && retries < kBusyRetries; ++retries) {
    if (world.connection->shutdown_started.load()) break;
    if (token && !collection_relogin_token_current(world, *token)) break;
    sleep_slice(world, kBusyPause);
    answer = world.plan(workspace, token);
  }
  return answer;
}

ReloginResult collection_relogin(CollectionReloginWorld& world, std::string_view workspace,
                                 const std::optional<ReloginToken>& token) {
  ConnectionState& connection = *world.connection;
  CollectionState& state = collection_state(connection);
  const ReloginResult stopped{ReloginOutcome::kStopped, std::nullopt};

  const auto member = world.session_member ? world.session_member() : std::nullopt;
  if (!member) return stopped;
  if (token && (token->member != *member || !collection_relogin_token_current(world, *token))) return stopped;
  if (connection.shutdown_started.load() || connection.relogin_required.load()) return stopped;
  if (!world.saved_account || !world.saved_account(workspace, *member)) return stopped;
  std::optional<std::string> account;
  {
    auto shared = state.shared.lock_any();
    if (shared.poisoned()) return stopped;
    account = shared->relogin_account;
  }
  if (!account) return stopped;
  if (!world.writes_pending || world.writes_pending(workspace)) return stopped;

  auto token_current = [&] { return !token || collection_relogin_token_current(world, *token); };
  bool waited = false;
  for (;;) {
    if (connection.shutdown_started.load()) return stopped;
    const std::int64_t now = unix_seconds_or_zero(*world.wall);
    ReloginThrottle decision;
    {
      auto shared = state.shared.lock_any();
      if (shared.poisoned()) {
        collection_run_failure_code_set(state, workspace, kCollectionKreamReloginStopped);
        return stopped;
      }
      decision = relogin_throttle_decide(shared->relogin_tally, now);
    }
    if (decision.kind == ReloginThrottle::Kind::kTooSoon && !waited) {
      // One wait per call: until 300 s after the last attempt, plus a second.
      waited = true;
      const std::int64_t secs = std::min(decision.wait_seconds + 1, kSpacingMostSecs);
      const auto until = world.mono->now() + std::chrono::seconds(secs);
      while (world.mono->now() < until) {
        if (connection.shutdown_started.load() || !token_current()) break;
        sleep_slice(world, std::min(kSpacingSlice, std::chrono::ceil<milliseconds>(until - world.mono->now())));
      }
      if (!token_current() || connection.shutdown_started.load()) return stopped;
      continue;
    }
    if (decision.kind != ReloginThrottle::Kind::kGo) {
      collection_run_failure_code_set(state, workspace, kCollectionKreamReloginStopped);
      return stopped;
    }
    if (!token_current()) return stopped;
    collection_relogin_tally_apply(state, ReloginTallyOp::kBegin, now);
    const ReloginPlanAnswer answer = collection_relogin_plan_wait(world, workspace, token);
    const std::int64_t done_at = unix_seconds_or_zero(*world.wall);

    if (answer.code) {
      const std::string& code = *answer.code;
      const bool cancelled = code == "CHROME_CANCELLED" || code == "CONNECTION_CANCELLED";
      if (!answer.submitted && collection_signin_failure_passing(code)) {
        collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, done_at);
        return {ReloginOutcome::kPassing, code};
      }
      if (code == "WORK_BUSY") {
        collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, done_at);
        return {ReloginOutcome::kBusy, std::nullopt};
      }
      if (!answer.submitted || cancelled) {
        collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, done_at);
        return stopped;
      }
      collection_relogin_tally_apply(state, ReloginTallyOp::kFailed, done_at);
      collection_run_failure_code_set(state, workspace, kCollectionKreamAuthRequired);
      return stopped;
    }
    if (answer.logged_in) {
      const auto bound = world.bound_account ? world.bound_account() : std::nullopt;
      const bool same = bound && *bound == *account;
      {
        auto shared = state.shared.lock_any();
        if (!shared.poisoned()) {
          if (same)
            relogin_tally_ok(shared->relogin_tally, done_at);
          else
            relogin_tally_identity_changed(shared->relogin_tally, done_at);
        }
      }
      if (same) return {ReloginOutcome::kRelogged, std::nullopt};
      if (world.close_browser) world.close_browser();
      collection_run_failure_code_set(state, workspace, kCollectionKreamAuthRequired);
      return stopped;
    }
    collection_relogin_tally_apply(state, ReloginTallyOp::kNeedsUser, done_at);
    collection_run_failure_code_set(state, workspace, kCollectionKreamAuthRequired);
    return stopped;
  }
}

ReloginPlanAnswer collection_relogin_plan(CollectionReloginWorld& world, std::string_view workspace,
                                          const std::optional<ReloginToken>& token) {
  ConnectionState& connection = *world.connection;
  if (token && !collection_relogin_token_current(world, *token)) return {"RELOGIN_PLAN_CANCELLED"};
  if (connection.shutdown_started.load() || connection.relogin_required.load()) return {"RELOGIN_NOT_ALLOWED"};
  if (!world.writes_pending || world.writes_pending(workspace)) return {"WRITE_PENDING"};
  std::optional<std::string> member;
  {
    auto holder = connection.browser.try_lock();
    if (!holder) return {"WORK_BUSY"};
    if (holder->poisoned()) return {std::string(kCollectionInternal)};
    if ((*holder)->driver && chrome_session_identity(*(*holder)->driver)) return {"CONNECTION_ALREADY_VERIFIED"};
    if ((*holder)->member && (*holder)->member->member_hash) member = *(*holder)->member->member_hash;
  }
  if (!member || !connection.sealer) return {"ACCOUNT_NOT_SAVED"};
  auto username = saved_account_read_scope(*connection.sealer, connection.connection_dir / std::string(kSavedAccountsFile),
                                           workspace, *member);
  if (!username) return {"ACCOUNT_NOT_SAVED"};
  const ConnectionReloginSignin signin = connection_relogin_signin(world.connection, workspace, *username);
  ReloginPlanAnswer answer;
  answer.submitted = signin.submitted;
  if (!signin.finished) {
    answer.code = signin.code;
    return answer;
  }
  if (signin.code && !signin.logged_in && collection_signin_failure_passing(*signin.code)) {
    answer.code = signin.code;
    return answer;
  }
  answer.logged_in = signin.logged_in;
  return answer;
}

CollectionReloginWorld collection_relogin_world(const std::shared_ptr<ConnectionState>& connection) {
  CollectionReloginWorld world;
  world.connection = connection;
  CollectionState& state = collection_state(*connection);
  world.wall = state.hooks.wall;
  world.mono = state.hooks.mono;
  std::weak_ptr<ConnectionState> weak = connection;
  world.session_member = [weak]() -> std::optional<std::string> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto holder = c->browser.lock_any();
    if (holder.poisoned() || !holder->member) return std::nullopt;
    const auto id = member_session_identity(*holder->member);
    if (!id) return std::nullopt;
    return id->member_hash;
  };
  world.saved_account = [weak](std::string_view workspace, std::string_view member) {
    auto c = weak.lock();
    if (!c || !c->sealer) return false;
    return saved_account_read_scope(*c->sealer, c->connection_dir / std::string(kSavedAccountsFile), workspace, member)
        .has_value();
  };
  world.writes_pending = [weak](std::string_view) {
    auto c = weak.lock();
    return !c || collection_writes_pending(connection_data_dir(*c));
  };
  world.plan = [weak](std::string_view workspace, const std::optional<ReloginToken>& token) -> ReloginPlanAnswer {
    auto c = weak.lock();
    if (!c) return {"RELOGIN_NOT_ALLOWED"};
    CollectionReloginWorld inner = collection_relogin_world(c);
    return collection_relogin_plan(inner, workspace, token);
  };
  world.bound_account = [weak]() -> std::optional<std::string> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto holder = c->browser.lock_any();
    if (holder.poisoned() || !holder->driver) return std::nullopt;
    const auto identity = chrome_session_identity(*holder->driver);
    if (!identity) return std::nullopt;
    return identity->account_hash;
  };
  world.close_browser = [weak] {
    auto c = weak.lock();
    if (!c) return;
    auto holder = c->browser.lock_any();
    if (!holder.poisoned()) holder->driver.reset();
  };
  return world;
}

// ---- the retry ----

bool collection_relogin_retry_start(CollectionReloginWorld& world, std::string_view workspace) {
  ConnectionState& connection = *world.connection;
  if (connection.shutdown_started.load() || connection.relogin_required.load()) return false;
  const auto member = world.session_member ? world.session_member() : std::nullopt;
  if (!member || !world.saved_account || !world.saved_account(workspace, *member)) return false;
  const std::int64_t retry_at = unix_seconds_or_zero(*world.wall) + kFirstRetrySecs;
  {
    auto shared = collection_state(connection).shared.lock_any();
    if (shared.poisoned() || !shared->relogin_account) return false;
  }
  std::uint64_t epoch = 0;
  {
    auto control = connection.collection_control.lock_any();
    if (control.poisoned()) return false;
    const auto scheduled = control->relogin_schedule(workspace, *member, retry_at);
    if (!scheduled) return true;  // already pending
    epoch = *scheduled;
  }
  std::weak_ptr<ConnectionState> weak = world.connection;
  // The task builds its world from the same parts, holding the connection only weakly.
  CollectionReloginWorld hooks = world;
  hooks.connection.reset();
  std::function<void()> task = [weak, hooks, epoch] {
    collection_relogin_task(
        [weak, hooks]() -> std::optional<CollectionReloginWorld> {
          auto c = weak.lock();
          if (!c) return std::nullopt;
          CollectionReloginWorld w = hooks;
          w.connection = std::move(c);
          return w;
        },
        epoch);
  };
  const bool started = connection.relogin_retry.spawn ? connection.relogin_retry.spawn(std::move(task))
                                                      : spawn_named(kRetryThread, std::move(task));
  if (started) return true;
  collection_relogin_reset(connection);
  return false;
}

void collection_relogin_task(std::function<std::optional<CollectionReloginWorld>()> world_of, std::uint64_t epoch) {
  for (;;) {
    {
      auto world = world_of();
      if (!world) return;
      if (world->connection->relogin_retry.pause)
        world->connection->relogin_retry.pause();
      else
        sleep_slice(*world, kRetryPoll);
    }
    auto world = world_of();
    if (!world || world->connection->shutdown_started.load()) return;
    ConnectionState& connection = *world->connection;
    std::string workspace, member;
    std::optional<std::int64_t> retry_at;
    {
      auto control = connection.collection_control.lock_any();
      if (control.poisoned() || !control->relogin_enabled || control->relogin_epoch != epoch) return;
      workspace = control->relogin_workspace;
      member = control->relogin_member;
      retry_at = control->relogin_retry_at;
    }
    if (retry_at && unix_seconds_or_zero(*world->wall) < *retry_at) continue;
    const ReloginResult result = collection_relogin(*world, workspace, ReloginToken{member, epoch});
    auto control = connection.collection_control.lock_any();
    if (control.poisoned()) return;
    if (result.outcome == ReloginOutcome::kRelogged || result.outcome == ReloginOutcome::kStopped) {
      if (control->relogin_epoch == epoch) {
        control->relogin_enabled = false;
        control->relogin_retry_at.reset();
      }
      return;
    }
    if (control->relogin_epoch != epoch || !control->relogin_enabled) return;
    base::saturating_increment(control->relogin_retry_count);
    control->relogin_retry_at =
        unix_seconds_or_zero(*world->wall) + connection_relogin_backoff_seconds(control->relogin_retry_count);
  }
}

void collection_relogin_spawn(const std::shared_ptr<ConnectionState>& connection, std::string_view workspace) {
  std::weak_ptr<ConnectionState> weak = connection;
  (void)spawn_named(kReloginThread, [weak, workspace = std::string(workspace)] {
    auto c = weak.lock();
    if (!c) return;
    CollectionReloginWorld world = collection_relogin_world(c);
    const ReloginResult result = collection_relogin(world, workspace, std::nullopt);
    if (result.outcome == ReloginOutcome::kPassing) (void)collection_relogin_retry_start(world, workspace);
  });
}

}  // namespace nivra::app
