// The embedded front end: every file of frontend/dist is served back byte for byte,
// with the right content type and digest, HTML with the policy, unknown paths with
// the page.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/app_context.hpp"
#include "shell/asset_content_type.hpp"
#include "shell/asset_table.hpp"
#include "browser/origins.hpp"
#include "nivra-base/sha256.hpp"

namespace fs = std::filesystem;
using nivra::app::asset_list;
using nivra::app::serve_asset;

namespace {


std::string header(const nivra::app::platform::WebResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

const fs::path kDist = fs::path(NIVRA_REPO_ROOT) / "frontend" / "dist";
constexpr std::string_view kImageOrigin = "https://image.kream.localhost:4443";

}  // namespace

TEST(AssetTable, ServesEveryBuiltFileExactlyWithTypeAndDigest) {
  if (!fs::exists(kDist / "index.html")) GTEST_SKIP() << "front end not built";
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(kDist)) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::ifstream in(item.path(), std::ios::binary);
    const std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = "/" + fs::relative(item.path(), kDist).generic_string();
    SCOPED_TRACE(path);
    const auto r = serve_asset(path, kImageOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == disk) << "served bytes differ from the build output";
    EXPECT_EQ(r.content_type, nivra::app::asset_content_type(path, disk));
    const auto found = nivra::app::find_asset(path);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_TRUE(**found == disk);
  }
  const auto list = asset_list();
  ASSERT_EQ(list.size(), files);
  for (const auto& a : list) {
    SCOPED_TRACE(std::string(a.path));
    const auto body = serve_asset(a.path, kImageOrigin).body;
    EXPECT_EQ(a.size, body.size());
    EXPECT_EQ(a.sha256_hex, nivra::base::sha256_hex(body));
  }
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& x, auto& y) { return x.path < y.path; }));
}

TEST(AssetTable, HtmlCarriesThePolicyAndUnknownPathsGetThePage) {
  if (asset_list().empty()) GTEST_SKIP() << "front end not built";
  const auto index = serve_asset("/index.html", kImageOrigin);
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  // The policy's image source is the table's image origin handed to the server.
  const std::string policy = header(index, "Content-Security-Policy");
  EXPECT_EQ(policy, nivra::app::content_security_policy(kImageOrigin));
  EXPECT_NE(policy.find("img-src 'self' data: https://image.kream.localhost:4443;"), std::string::npos) << policy;
  // The page's own head lines: a dark colour scheme and its description.
  EXPECT_NE(index.body.find(R"(<meta name="color-scheme" content="dark" />)"), std::string::npos);
  EXPECT_NE(index.body.find(R"(<meta name="description" content="NIVRA에서 재고와 자료를 관리합니다." />)"),
            std::string::npos);

  for (std::string_view path : {"/data", "/", "/index", "/assets/missing.js", "/no/such/page"}) {
    SCOPED_TRACE(std::string(path));
    const auto r = serve_asset(path, kImageOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, index.body);
    EXPECT_EQ(header(r, "Content-Security-Policy"), policy);
  }
  // Only HTML carries the policy; the main script is served as a module script type.
  for (const auto& a : asset_list()) {
    const auto r = serve_asset(a.path, kImageOrigin);
    if (a.content_type != "text/html") {
      EXPECT_EQ(header(r, "Content-Security-Policy"), "") << a.path;
    }
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(r.content_type, "text/javascript") << a.path;
    }
  }
  const auto absent = nivra::app::find_asset("/data");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value()) << "find_asset has no fallbacks";
}

TEST(AssetContentType, ByExtensionThenBySignature) {
  struct Case {
    std::string_view path, bytes, type;
  };
  const Case cases[] = {
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/index-x.js", "export{}", "text/javascript"},
      {"/assets/index-x.css", "", "text/css"},
      {"/favicon.svg", "<svg/>", "image/svg+xml"},
      {"/fonts/Pretendard-LICENSE.txt", "", "text/plain"},
      {"/brand/nivra-512.png", std::string_view("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"/brand/logo", std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"/fonts/PretendardVariable.woff2", "wOF2\0\1\0\0", "application/font-woff"},
      {"/fonts/x.woff2", "wOFF", "application/octet-stream"},
      {"/brand/fake.png", "GIF89a", "application/octet-stream"},
      {"/assets/x.js.map", "{}", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(nivra::app::asset_content_type(c.path, c.bytes), c.type) << c.path;
}

TEST(AppContext, PolicyTextKeepsItsDirectiveOrder) {
  const std::string& production_images = nivra::app::production_origins().image_origin;
  EXPECT_EQ(nivra::app::content_security_policy(production_images),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https://kream-phinf.pstatic.net; connect-src 'self' ipc: nivra://ipc");
  EXPECT_EQ(nivra::app::content_security_policy(production_images, "'sha256-abc'"),
            "default-src 'self'; script-src 'self' 'sha256-abc'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https://kream-phinf.pstatic.net; connect-src 'self' ipc: nivra://ipc");
  const auto& w = nivra::app::main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 940));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(360, 600));
  EXPECT_TRUE(w.maximized);
  const auto& text = nivra::app::app_config_text();
  EXPECT_NE(text.find("\"identifier\":\"app.nivra.stoneleaf.lab\""), std::string::npos);
  EXPECT_NE(text.find("\"version\":\"2.0.7\""), std::string::npos);
}
