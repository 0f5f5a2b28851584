#include "shell/app_paths.hpp"

#include <cstdlib>
#include <vector>

namespace nivra::app {

std::filesystem::path app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/tmp") / ".local" / "share";
  }
  return base / kAppIdentifier;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p.lexically_normal())
      if (!c.empty()) out.push_back(c);
    return out;
  };
  return components(a) == components(b);
}

}  // namespace nivra::app
