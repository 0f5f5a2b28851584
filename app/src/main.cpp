// nivra-stoneleaf: the desktop program's entry point.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app_paths.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  const auto data_dir = nivra::app::app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    std::fprintf(stderr, "데이터 폴더를 만들 수 없습니다: %s\n", data_dir.c_str());
    return 1;
  }
  std::printf("nivra-stoneleaf %s\n데이터 폴더: %s\n", NIVRA_APP_VERSION, data_dir.c_str());
  return 0;
}
