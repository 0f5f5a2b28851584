#include "shell/crash_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "shell/app_paths.hpp"
#include "nivra-base/worker.hpp"

using namespace nivra::app;

namespace {

std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("nivra-crash-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs in the re-executed child: installs the log and throws on a named thread.
[[noreturn]] void crash_on_named_thread(const std::filesystem::path& data_home) {
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  crash_log_install();
  std::thread([] {
    nivra::base::set_current_thread_name("worker-1");
    throw std::runtime_error("SECRET-CUSTOMER-TEXT");
  }).join();
  std::abort();
}

}  // namespace

TEST(CrashLabels, SourceThreadAndFileNames) {
  const struct {
    const char* in;
    const char* source;
  } kSources[] = {
      {"C:\\Users\\kim\\work\\app\\src\\main.rs", "app/src/main.rs"},
      {"/home/kim/work/app/src/x/main.cpp", "app/src/x/main.cpp"},
      {"lib.rs", "lib.rs"},
      {"/a/src/b/src/c.cpp", "b/src/c.cpp"},
      {"/home/kim/notes/x y.cpp", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : kSources) EXPECT_EQ(crash_source_label(c.in), c.source) << c.in;
  EXPECT_EQ(crash_thread_label(""), "unnamed");
  EXPECT_EQ(crash_thread_label("main"), "main");
  EXPECT_EQ(crash_thread_label("nivra:collection_1.x"), "nivra:collection_1.x");
  EXPECT_EQ(crash_thread_label(std::string(41, 'a')), "other");
  EXPECT_EQ(crash_thread_label("a b"), "other");
  EXPECT_EQ(crash_file_name(1767225600000u, 0), "crash-00000001767225600000-0000.json");
  EXPECT_TRUE(crash_file_name_match("crash-00000001767225600000-0000.json"));
  EXPECT_FALSE(crash_file_name_match("crash-0000000176722560000-00000.json"));
  EXPECT_FALSE(crash_file_name_match("crash-00000001767225600000-000a.json"));
}

// The re-executed child of a death test runs the test body again up to its
// statement: it must find the parent's folder, not make a new one.
std::filesystem::path shared_home(const char* name) {
  const char* inherited = std::getenv("NIVRA_TEST_CRASH_HOME");
  const auto home = inherited != nullptr ? std::filesystem::path(inherited) : fresh_dir(name);
  ::setenv("NIVRA_TEST_CRASH_HOME", home.c_str(), 1);
  return home;
}

TEST(CrashLogDeathTest, ThrowOnNamedThreadLeavesOneRecordWithoutTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto home = shared_home("one");
  const auto folder = home / kAppIdentifier / "crash-log";
  EXPECT_DEATH(crash_on_named_thread(home), "");
  ::unsetenv("NIVRA_TEST_CRASH_HOME");
  const auto names = crash_log_list(folder);
  ASSERT_EQ(names.size(), 1u);
  std::ifstream in(folder / names[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"thread\": \"worker-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"format\": \"nivra-stoneleaf-crash-v1\""), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat((folder / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(home);
}

TEST(CrashLogDeathTest, TwentyOneCrashesLeaveTwenty) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto home = shared_home("many");
  for (int i = 0; i < 21; ++i) EXPECT_DEATH(crash_on_named_thread(home), "");
  ::unsetenv("NIVRA_TEST_CRASH_HOME");
  EXPECT_EQ(crash_log_list(home / kAppIdentifier / "crash-log").size(), 20u);
  const std::string status = crash_log_latest_status(home / kAppIdentifier);
  EXPECT_NE(status.find(R"("retained":20,"state":"recorded")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("thread":"worker-1")"), std::string::npos) << status;
  std::filesystem::remove_all(home);
}

TEST(CrashLogStatus, EditedRecordsAreRelabelledOrLeftOut) {
  const auto data = fresh_dir("status");
  const auto folder = data / "crash-log";
  std::filesystem::create_directories(folder);
  auto put = [&](std::uint64_t ms, const std::string& text) {
    std::ofstream(folder / crash_file_name(ms, 0)) << text;
  };
  put(1, R"({"appVersion":"2.0.7","format":"nivra-stoneleaf-crash-v1","location":{"file":"x/src/a.cpp","line":5000000000},"thread":7,"timeMs":1})");
  put(2, R"({"appVersion":"2.0.7","format":"other","location":{"file":"a","line":1},"thread":"t","timeMs":2})");
  put(3, R"({"appVersion":"2.0.7","format":"nivra-stoneleaf-crash-v1","location":{"file":"a","line":1},"timeMs":3})");
  put(4, std::string(5000, ' '));
  const std::string status = crash_log_latest_status(data);
  EXPECT_EQ(status,
            R"({"keepLimit":20,"latest":[{"appVersion":"2.0.7","location":{"file":"x/src/a.cpp","line":4294967295},"thread":"unnamed","timeMs":1}],"retained":4,"state":"recorded"})");
  EXPECT_EQ(crash_log_latest_status(data / "missing"), R"({"keepLimit":20,"latest":[],"retained":0,"state":"none"})");
  std::filesystem::remove_all(data);
}
