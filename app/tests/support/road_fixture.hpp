#pragma once
// A command road with every state the road itself needs, calls built in one
// line, and replies captured.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "command/call.hpp"
#include "command/dispatch.hpp"
#include "command/invoke.hpp"
#include "command/jobs.hpp"
#include "shell/command_handlers.hpp"

namespace nivra::app::testing {

// Breaks a lock the way a holder that throws does.
template <class T>
void break_lock(nivra::base::Guarded<T>& guarded) {
  (void)guarded.with_lock(nivra::base::Error{}, [](T&) -> void { throw std::runtime_error("broken on purpose"); });
}

struct Reply {
  bool answered = false;
  bool ok = false;
  std::string json;
};

inline Call make_call(std::string command, std::string body, std::shared_ptr<Reply> reply,
                      std::string label = "main") {
  Call call;
  call.command = std::move(command);
  call.label = std::move(label);
  call.body = std::move(body);
  call.responder = Responder([reply](bool ok, std::string json) {
    reply->answered = true;
    reply->ok = ok;
    reply->json = std::move(json);
  });
  return call;
}

struct RoadFixture {
  std::shared_ptr<ConnectionState> connection = connection_state_new("connection", "market.sqlite3", false);
  std::shared_ptr<AuthGateState> gate = std::make_shared<AuthGateState>();
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();
  InlineRunner runner;
  CommandRoad road;

  explicit RoadFixture(bool selfcheck_run = false) {
    gate->connection = connection;
    gate->selfcheck_run = selfcheck_run;
    road.states.put(StateSlot::auth_gate, gate);
    road.states.put(StateSlot::connection, connection);
    road.states.put(StateSlot::job_registry, jobs);
    road.states.put(StateSlot::admission, std::make_shared<Admission>());
    road.runtime = &runner;
    road.handlers = &app_command_handlers();
  }

  // Signs the connection in for `workspace`; `member` is the member key the
  // member's stores are opened with.
  void sign_in(std::string workspace = "lab-main", std::string member = std::string(64, 'a')) {
    BoundIdentity identity{std::move(member), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'),
                           std::string(64, 'e')};
    connection->holder_backed_for_tests = identity;
    auto s = connection->status.lock_any();
    s->workspace = std::move(workspace);
    s->member_verified = s->chrome_running = s->account_verified = true;
    s->checked_at = 1;
    s->phase = "identityVerified";
    s->bound_identity = identity;
  }

  Reply invoke(std::string command, std::string body, std::string label = "main") {
    auto reply = std::make_shared<Reply>();
    invoke_handler(road, make_call(std::move(command), std::move(body), reply, std::move(label)));
    return *reply;
  }

  std::uint64_t outstanding() {
    auto t = gate->table->lock_any();
    return authority_table_total(*t);
  }
};

}  // namespace nivra::app::testing
