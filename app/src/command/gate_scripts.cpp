#include "command/gate_scripts.hpp"

#include "command/command_reply.hpp"
#include "command/command_table.hpp"
#include "nivra-base/json_escape.hpp"

namespace nivra::app {

base::Result<std::string> auth_gate_init_script(bool core_preflight_check, bool ordinary_deny_check) {
  if (core_preflight_check) return std::string(kCorePreflightScript);
  std::string list = "[";
  for (std::string_view name : auth_gate_table_commands()) {
    const std::string quoted = base::json_quote(name);
    if (quoted.empty()) return std::unexpected(storage_error());
    if (list.size() > 1) list += ',';
    list += quoted;
  }
  list += ']';
  return "Object.defineProperty(window,'__NF_NATIVE_AUTH_GATE__',{value:Object.freeze({commands:Object.freeze(" +
         list + "),ordinary:" + (ordinary_deny_check ? "true" : "false") +
         "}),writable:false,configurable:false});";
}

}  // namespace nivra::app
