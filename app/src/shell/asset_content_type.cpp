#include "shell/asset_content_type.hpp"

namespace nivra::app {

std::string_view asset_content_type(std::string_view path, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".txt", "text/plain"},
  };
  for (const auto& [ext, type] : kByExtension)
    if (path.ends_with(ext)) return type;
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("wOF2")) return "application/font-woff";
  return "application/octet-stream";
}

}  // namespace nivra::app
