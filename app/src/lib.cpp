#include "lib.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app_paths.hpp"

namespace nivra::app {

int app_run(const RunOptions& options) {
  if (options.selfcheck_dir) {
    std::fprintf(stderr, "This build has no desktop window yet; the WebView checks cannot run.\n");
    return 1;
  }
  const auto data_dir = app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "데이터 폴더를 만들 수 없습니다: %s\n", data_dir.c_str());
    return 1;
  }
  std::printf("nivra-stoneleaf %s\n데이터 폴더: %s\n", NIVRA_APP_VERSION, data_dir.c_str());
  return 0;
}

}  // namespace nivra::app
