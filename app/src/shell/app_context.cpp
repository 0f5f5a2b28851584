#include "shell/app_context.hpp"

#include <fmt/format.h>

#include "browser/origins.hpp"
#include "nivra-base/json_escape.hpp"

namespace nivra::app {

const WindowConfig& main_window_config() {
  static const WindowConfig config{};
  return config;
}

std::string content_security_policy(std::string_view image_origin, std::string_view extra_script_sources) {
  std::string script_src = "'self'";
  if (!extra_script_sources.empty()) {
    script_src += ' ';
    script_src += extra_script_sources;
  }
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: {}; connect-src 'self' ipc: {}",
      script_src, image_origin, kIpcOrigin);
}

const std::string& app_config_text() {
  static const std::string text = [] {
    using base::json_quote;
    const WindowConfig& w = main_window_config();
    return fmt::format(
        "{{\"productName\":{},\"version\":{},\"identifier\":{},\"packageName\":{},"
        "\"app\":{{\"windows\":[{{\"label\":{},\"url\":{},\"title\":{},\"width\":{},"
        "\"height\":{},\"minWidth\":{},\"minHeight\":{},\"maximized\":true,"
        "\"center\":false,\"dragDropEnabled\":true}}],"
        "\"security\":{{\"csp\":{}}}}},\"build\":{{\"devUrl\":{},\"frontendDist\":\"dist\"}},"
        "\"bundle\":{{\"active\":false,\"icon\":[\"icons/32x32.png\",\"icons/128x128.png\","
        "\"icons/128x128@2x.png\",\"icons/icon.icns\",\"icons/icon.ico\"]}}}}",
        json_quote(kProductName), json_quote(kAppVersion), json_quote(kAppIdentifier),
        json_quote(kPackageName), json_quote(w.label), json_quote(w.page), json_quote(w.title),
        w.width, w.height, w.min_width, w.min_height, json_quote(content_security_policy(production_origins().image_origin)),
        json_quote(kDevServerUrl));
  }();
  return text;
}

}  // namespace nivra::app
