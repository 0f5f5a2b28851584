#include "shell/app_paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(AppPaths, DataDirFollowsXdgRules) {
  ::setenv("HOME", "/home/seller", 1);
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(nivra::app::app_data_dir(), "/data/x/app.nivra.stoneleaf.lab");
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // relative values are ignored
  EXPECT_EQ(nivra::app::app_data_dir(), "/home/seller/.local/share/app.nivra.stoneleaf.lab");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(nivra::app::app_data_dir(), "/home/seller/.local/share/app.nivra.stoneleaf.lab");
}
