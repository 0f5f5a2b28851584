#pragma once
// The connection state as the command road uses it: the facts that admit a
// signed-in call, and the checks the gate, the `auth` argument and the task
// commands run on it. Sign-in fills these facts; until it does, every check
// refuses with AUTH_REQUIRED. Tests set the facts directly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_reply.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct ConnectionFacts {
  std::string workspace = "lab-main";
  std::uint64_t generation = 0;
  bool member_verified = false;
  bool chrome_running = false;
  bool account_verified = false;
  bool shut_down = false;
  bool work_running = false;  // connection work holds the lease
  std::string member_key;     // identity of the signed-in member
  std::string account_key;    // 64 lowercase hexadecimal characters when known
  std::vector<StopFlag> binding_stops;  // stop flags of the bindings handed out
};

struct ConnectionState {
  nivra::base::Guarded<ConnectionFacts> facts;
};

// A checked connection binding.
struct CheckedBinding {
  std::string workspace;
  std::shared_ptr<ConnectionState> state;
  StopFlag stop;
  std::uint64_t generation = 0;
};

// The identity a binding is bound to: workspace, member key, account key.
struct BoundIdentity {
  std::string workspace;
  std::string member_key;
  std::string account_key;
  friend bool operator==(const BoundIdentity&, const BoundIdentity&) = default;
};

// Hands out a binding when the member and the marketplace account are
// verified, the browser runs, the connection is not shut down and, when
// `workspace` is given, it is the connection's; AUTH_REQUIRED otherwise (a
// poisoned lock too); WORK_BUSY (connection message) while connection work
// runs. Never waits for connection work.
nivra::base::Result<CheckedBinding> connection_admission_check(const std::shared_ptr<ConnectionState>& state,
                                                               std::optional<std::string_view> workspace);
// Re-checks a binding: the same facts, plus its stop flag unset and the same
// workspace and generation.
nivra::base::Status connection_binding_check(const CheckedBinding& binding);
// connection_binding_check, then the account key (AUTH_REQUIRED when absent).
nivra::base::Result<std::string> connection_binding_check_unverified(const CheckedBinding& binding);
// connection_binding_check plus equality of `workspace` with the binding's.
nivra::base::Result<BoundIdentity> connection_binding_check_workspace(const CheckedBinding& binding,
                                                                      std::string_view workspace);

// The connection guard: under the connection state's lock, the checks of
// connection_binding_check, then `step` while the lock is still held (the step
// must not take the connection lock again). The checks' error, or the step's.
nivra::base::Status connection_guarded(const CheckedBinding& binding, const std::function<nivra::base::Status()>& step);

}  // namespace nivra::app
