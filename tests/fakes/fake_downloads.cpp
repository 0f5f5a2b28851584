// The download index: Chrome for Testing's version index and the driver archive
// it points at, zipped from the local chromedriver.
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "fake_peers_shared.hpp"

namespace nivra::fakes::peers {
namespace {

// ---- Chrome for Testing: version index and driver archive ----
std::string driver_version() {
  std::lock_guard lock(g_state.mutex);
  if (g_state.driver_version.empty()) {
    std::string cmd = "'" + g_state.driver.string() + "' --version 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256] = {};
      std::string out;
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
      std::smatch m;
      if (std::regex_search(out, m, std::regex("([0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+)"))) g_state.driver_version = m[1];
    }
  }
  return g_state.driver_version;
}

// Zips the driver as the one regular entry the archive should hold (or under a
// climbing name for the unsafe variant); made once per variant and kept.
fs::path driver_archive(const std::string& variant) {
  fs::path out = g_state.dir / ("chromedriver-" + variant + ".zip");
  std::lock_guard lock(g_state.mutex);
  if (fs::exists(out)) return out;
  fs::path tmp = out;
  tmp += ".tmp";
  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return {};
  std::string entry = variant == "dotdot" ? "../chromedriver" : "chromedriver-linux64/chromedriver";
  if (variant != "dotdot") zip_dir_add(z, "chromedriver-linux64/", ZIP_FL_ENC_UTF_8);
  zip_source_t* src = zip_source_file(z, g_state.driver.c_str(), 0, -1);
  zip_int64_t index = src ? zip_file_add(z, entry.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
  if (index < 0) {
    if (src) zip_source_free(src);
    zip_discard(z);
    return {};
  }
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  if (zip_close(z) != 0) return {};
  fs::rename(tmp, out);
  return out;
}

}  // namespace

void serve_cft_index(const httplib::Request& req, httplib::Response& res) {
  if (req.path != kCftIndexPath) return void(res.status = 404);
  std::string scenario = g_state.scenario("cft-index");
  if (scenario == "404") return void(res.status = 404);
  std::string version = driver_version();
  std::string build = version.substr(0, version.rfind('.'));
  std::string variant = g_state.scenario("cft-archive");
  std::string base = g_state.origin(kCftDownloadHost) + "/chrome-for-testing-public/" + version;
  json drivers = json::array({{{"platform", "mac-arm64"}, {"url", base + "/mac-arm64/chromedriver-mac-arm64.zip"}}});
  if (scenario != "no-linux64")
    drivers.push_back({{"platform", "linux64"}, {"url", base + "/linux64/chromedriver-linux64.zip?variant=" + variant}});
  json index{{"timestamp", "2026-01-01T00:00:00.000Z"},
             {"builds", {{build, {{"version", version}, {"revision", "1"}, {"downloads", {{"chromedriver", drivers}}}}}}}};
  std::string body = index.dump();
  if (scenario == "malformed") body.pop_back();
  if (scenario == "oversized") body.resize(8388609, ' ');
  res.set_content(body, "application/json");
}

void serve_cft_download(const httplib::Request& req, httplib::Response& res) {
  std::string variant = req.get_param_value("variant");
  if (!req.path.ends_with("/linux64/chromedriver-linux64.zip") || variant == "404") return void(res.status = 404);
  fs::path zip = driver_archive(variant == "dotdot" ? "dotdot" : "plain");
  std::ifstream in(zip, std::ios::binary);
  if (zip.empty() || !in) return void(res.status = 500);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  res.set_content(std::move(bytes), "application/zip");
}

}  // namespace nivra::fakes::peers
