#pragma once
// The one start-up script the main web view gets in the gate and store-preflight
// self-check runs: a read-only window global that tells the front end which
// check to start before it renders the application.
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::app {

inline constexpr std::string_view kCorePreflightScript =
    "Object.defineProperty(window,'__NF_CORE_PREFLIGHT_CHECK__',{value:true,writable:false,configurable:false});";

// The core preflight run gets kCorePreflightScript; the gate runs get
// __NF_NATIVE_AUTH_GATE__, a frozen {commands: frozen gated list in table
// order, ordinary}. Fails with STORAGE_ERROR only if a name cannot be written
// as JSON.
base::Result<std::string> auth_gate_init_script(bool core_preflight_check, bool ordinary_deny_check);

}  // namespace nivra::app
