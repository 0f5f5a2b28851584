#include <fmt/format.h>

#include "nivra-base/json_escape.hpp"
#include "platform/shell.hpp"

namespace nivra::app::platform {

std::string bridge_script(std::string_view post, const MarketHosts& market) {
  // The reply envelope is {"ok":true,"value":V} or {"ok":false,"error":E}. A
  // rejection carries E exactly as the native side sent it; the bridge's own
  // failures are plain objects with their own `code` member.
  return fmt::format(R"JS((() => {{
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__NIVRA__')) return;
  const post = {0};
  const listeners = new Map();
  const fail = (code, message) => ({{ code, message }});
  const invoke = (name, args) => {{
    let body;
    try {{
      body = JSON.stringify(args === undefined || args === null ? {{}} : args);
    }} catch (e) {{
      return Promise.reject(fail('BRIDGE_PAYLOAD_INVALID', String(e)));
    }}
    if (typeof body !== 'string') return Promise.reject(fail('BRIDGE_PAYLOAD_INVALID', 'arguments are not JSON'));
    return Promise.resolve()
      .then(() => post({{ cmd: String(name), body }}))
      .then((text) => {{
        let reply;
        try {{ reply = JSON.parse(text); }} catch (e) {{ reply = undefined; }}
        if (reply === null || typeof reply !== 'object') throw fail('BRIDGE_NO_REPLY', 'no reply');
        if (reply.ok === true) return reply.value;
        if (!Object.prototype.hasOwnProperty.call(reply, 'error')) throw fail('BRIDGE_NO_REPLY', 'no reply');
        throw reply.error;
      }}, (e) => {{
        throw (e && typeof e === 'object' && Object.prototype.hasOwnProperty.call(e, 'code'))
          ? e : fail('BRIDGE_FAILED', String(e && e.message ? e.message : e));
      }});
  }};
  const listen = (event, handler) => {{
    const key = String(event);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return () => {{ const set = listeners.get(key); if (set) set.delete(handler); }};
  }};
  const dispatch = (event, payload) => {{
    const set = listeners.get(String(event));
    if (!set) return;
    for (const handler of Array.from(set)) {{
      try {{ handler({{ event: String(event), payload }}); }} catch (e) {{ setTimeout(() => {{ throw e; }}); }}
    }}
  }};
  Object.defineProperty(window, '__NIVRA__', {{
    value: Object.freeze({{ native: true, invoke, listen, dispatch,
      market: Object.freeze({{ webHost: {1}, imageHost: {2} }}) }}),
    writable: false, enumerable: false, configurable: false,
  }});
}})();
)JS",
                     post, base::json_quote(market.web_host), base::json_quote(market.image_host));
}

}  // namespace nivra::app::platform
