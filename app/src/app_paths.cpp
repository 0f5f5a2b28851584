#include "app_paths.hpp"

#include <cstdlib>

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

}  // namespace nivra::app
