#pragma once
// The automatic marketplace sign-in again after a sign-in from the saved account
// failed for a passing reason (the vendor service or the browser start was not
// available): the schedule lives in the state's collection control, where the
// status view reads its time as `autoRetryAt`, and one thread
// "nivra-relogin-retry" serves it. The first attempt comes 60 s after the
// failure; an attempt that fails for a passing reason again, or finds the
// connection busy, is tried again after 120, 300, 600 and then every 900 s. A
// success, any other failure, a shutdown, a required relogin, a changed member
// or a missing saved account ends the schedule. Stopping the schedule advances
// its epoch, which ends the thread at its next poll (every 500 ms).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connection.hpp"

namespace nivra::app {

// The failure codes that leave the member and the browser as they were and may
// pass by themselves (transport, rate limit, an unavailable service or browser start).
bool connection_relogin_passing_code(const std::optional<std::string>& code);

// The wait before the retry numbered `count` (1: 120 s, 2: 300 s, 3: 600 s, later 900 s).
std::int64_t connection_relogin_backoff_seconds(std::uint32_t count);

// One marketplace sign-in from the saved account `username`, run as the connection
// operation the user's own sign-in would be (not interactive).
struct ConnectionReloginSignin {
  bool finished = false;             // the flow ran to its end (else `code` is why not)
  std::optional<std::string> code;   // the failure, if any
  bool submitted = false;            // the login form was submitted
  bool logged_in = false;            // the account is verified afterwards
};
ConnectionReloginSignin connection_relogin_signin(const std::shared_ptr<ConnectionState>& state,
                                                  std::string_view workspace, std::string username);

// Cancels the schedule (its epoch moves on); with `forget_account` also forgets
// whose it was.
void connection_relogin_retry_stop(ConnectionState& state, bool forget_account);

// Schedules a retry for `workspace`: false when shutdown has begun, a relogin by
// the user is required, no member is signed in, or the member has no saved
// marketplace account. True when scheduled, or already scheduled for the same
// workspace and member (then nothing changes). The thread is started through
// state.relogin_retry.spawn; when it cannot start, the schedule is cancelled.
bool connection_relogin_retry_start(const std::shared_ptr<ConnectionState>& state, std::string_view workspace);

// The thread body for the schedule of `epoch`; returns when the retry is over.
void connection_relogin_task(const std::weak_ptr<ConnectionState>& state, std::uint64_t epoch);

}  // namespace nivra::app
