#pragma once
// The run's hold on the process's connection state: the checks of a collection run's
// commits, progress publication and the collection binding, taken under the state's
// status lock (a store transaction is already open when a commit takes it).
#include <functional>
#include <memory>
#include <string>

#include "collection/collection_engine.hpp"
#include "connection/connection.hpp"

namespace nivra::app {

class ConnectionStateHold final : public CollectionConnection {
 public:
  struct Hooks {
    std::function<base::Status()> member_recheck;                   // empty: nothing to re-check
    std::function<base::Status(const ProgressSnapshot&)> publish;   // empty: nothing published
    // A further reason to give way (a quiet run's request count); empty: none.
    std::function<bool()> yield_requested;
  };
  ConnectionStateHold(std::shared_ptr<ConnectionState> state, std::string workspace, std::uint64_t generation,
                      Hooks hooks = {})
      : state_(std::move(state)), workspace_(std::move(workspace)), generation_(generation), hooks_(std::move(hooks)) {}

  base::Status holds() override;
  base::Status commit_under(const std::function<base::Status()>& body) override;
  base::Status publish(const ProgressSnapshot& progress) override;
  base::Status member_recheck() override;
  // True while foreground work waits for the connection's work lock (the run holds
  // it reserved, so such work waits instead of being refused), or when the hook asks.
  bool yield_requested() override;
  // Stores the binding as the connection's proof that its lists were collected, in
  // both proof slots, while the phase is "identityVerified" with a bound identity.
  base::Status binding_store(const CollectionBinding& binding) override;

 private:
  bool bound(const ConnectionStatus& status) const;

  std::shared_ptr<ConnectionState> state_;
  std::string workspace_;
  std::uint64_t generation_;
  Hooks hooks_;
};

}  // namespace nivra::app
