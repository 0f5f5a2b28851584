#include "selfcheck/native_roundtrip.hpp"

#include <gtest/gtest.h>

#include "support/inventory_fixture.hpp"

using namespace nivra::app;

namespace {

struct Captured {
  int code = -1;
  std::string out, err;
};

std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);
  return text;
}

Captured run(const std::vector<std::string>& rest) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c;
  c.code = native_roundtrip_selfcheck(rest, out, err);
  c.out = drain(out);
  c.err = drain(err);
  return c;
}

}  // namespace

TEST(NativeRoundtrip, PassesOnceThenRefusesTheUsedDirectory) {
  nivra::app::testing::TempFolder parent;
  const std::string dir = (parent.path() / "check").string();
  const Captured first = run({dir, "ignored"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "{\"demoRows\":24,\"duplicateSkipped\":1,\"mode\":\"lab\",\"ok\":true,\"reopenedRows\":1}\n");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "selfcheck.sqlite"));

  const Captured second = run({dir});
  EXPECT_EQ(second.code, 2);
  EXPECT_EQ(second.err, "Internal selfcheck requires a new absolute directory.\n");
  const Captured relative = run({"relative/dir"});
  EXPECT_EQ(relative.code, 2);
  const Captured none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "Usage: nivra-stoneleaf --selfcheck <isolated-directory>\n");
}
