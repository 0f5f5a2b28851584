#pragma once
// The managed states: one instance per kind, registered by set-up before the
// first call and looked up by the dispatcher's argument keys and the gate.
#include <array>
#include <cstdint>
#include <memory>
#include <typeinfo>

namespace nivra::app {

// In set-up's registration order.
enum class StateSlot : std::uint8_t {
  core_store,
  core_preflight,
  ledger,
  initial_inventory,
  ledger_export,
  hometax,
  support,
  auth_gate,
  monitor,
  mobile,
  autobid_jobs,
  bid,
  storage_request,
  restore_controller,
  manual_controller,
  status_snapshot,
  connection,
  ordinary_deny,
  update,
  product_photo,
  admission,
  pipe_server,
  nivraplus_host,
  auto_backup,
  job_registry,
  webview_selfcheck,
  count,
};

class ManagedStates {
 public:
  // Registers `state` in `slot`, replacing an earlier one. Set-up only.
  template <class T>
  void put(StateSlot slot, std::shared_ptr<T> state) {
    auto& entry = slots_[static_cast<std::size_t>(slot)];
    entry.type = &typeid(T);
    entry.value = std::move(state);
  }
  // The state in `slot` when one of type T is registered there, else null.
  template <class T>
  std::shared_ptr<T> get(StateSlot slot) const {
    const auto& entry = slots_[static_cast<std::size_t>(slot)];
    if (!entry.value || entry.type == nullptr || *entry.type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(entry.value);
  }
  bool has(StateSlot slot) const { return static_cast<bool>(slots_[static_cast<std::size_t>(slot)].value); }

 private:
  struct Entry {
    const std::type_info* type = nullptr;
    std::shared_ptr<void> value;
  };
  std::array<Entry, static_cast<std::size_t>(StateSlot::count)> slots_{};
};

}  // namespace nivra::app
