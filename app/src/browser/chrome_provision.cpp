#include "browser/chrome_provision.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;

constexpr auto kIndexTimeout = std::chrono::seconds(30);
constexpr auto kArchiveTimeout = std::chrono::seconds(60);
constexpr std::uint64_t kDigestFileMax = 256;

std::optional<std::string> read_capped(const fs::path& path, std::uint64_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > cap) return std::nullopt;
  }
  return bytes;
}

// One GET under a cap, with the kinds of a Chrome-for-Testing download.
base::Result<std::string> cft_fetch(const std::string& url, std::uint64_t cap, std::chrono::seconds timeout,
                                    const ChromeLaunchOptions& options, const ChromeCancelTest& cancel) {
  auto client = chrome_http_client_new(true, options.origins.ca_file);
  if (!client) return chrome_fail(ChromeFailureKind::kDownloadFailed, "no HTTP client");
  ChromeGate gate = [&cancel] { return !chrome_launch_cancelled(cancel); };
  base::HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  request.keep_waiting = gate;
  auto reply = client->send(request);
  if (!reply && reply.error().code == base::kHttpStopped)
    return chrome_fail(ChromeFailureKind::kCancelled, "download cancelled");
  if (!reply) return chrome_fail(ChromeFailureKind::kDownloadFailed, "request failed: " + reply.error().code);
  if (reply->status() < 200 || reply->status() > 299)
    return chrome_fail(ChromeFailureKind::kDownloadFailed, "status " + std::to_string(reply->status()));
  return http_body_read_capped(*reply, cap, gate);
}

struct IndexEntry {
  std::string version;
  std::string url;
};

base::Result<IndexEntry> index_entry(std::string_view body, const ChromeVersion& browser, const OriginTable& origins) {
  auto bad = [](std::string why) { return chrome_fail(ChromeFailureKind::kMetadataInvalid, std::move(why)); };
  auto tree = base::json_tree_parse(body);
  if (!tree || !tree->is_object()) return bad("index is not a JSON object");
  auto builds = tree->find("builds");
  if (builds == tree->end() || !builds->is_object()) return bad("index has no builds");
  auto build = builds->find(browser.build);
  if (build == builds->end() || !build->is_object()) return bad("index has no entry for " + browser.build);
  auto version = build->find("version");
  if (version == build->end() || !version->is_string()) return bad("entry has no version");
  auto v = chrome_version_parse(version->get_ref<const std::string&>());
  if (!v || v->full != version->get_ref<const std::string&>() || v->build != browser.build)
    return bad("entry version does not belong to the build");
  auto downloads = build->find("downloads");
  if (downloads == build->end() || !downloads->is_object()) return bad("entry has no downloads");
  auto drivers = downloads->find("chromedriver");
  if (drivers == downloads->end() || !drivers->is_array()) return bad("entry has no driver downloads");
  for (const auto& d : *drivers) {
    if (!d.is_object() || !d.contains("platform") || d["platform"] != "linux64") continue;
    if (!d.contains("url") || !d["url"].is_string()) return bad("linux64 driver has no address");
    const auto& url = d["url"].get_ref<const std::string&>();
    // Only from the download host the table names.
    if (!url.starts_with(origins.cft_download_origin + "/")) return bad("driver address is not on the download host");
    return IndexEntry{v->full, url};
  }
  return bad("no linux64 driver for " + browser.build);
}

bool machine_is_x86_64() {
  utsname u{};
  return ::uname(&u) == 0 && std::string_view(u.machine) == "x86_64";
}

std::optional<std::string> installed_driver_build(const fs::path& driver) {
  std::error_code ec;
  if (!fs::is_regular_file(driver, ec) || ::access(driver.c_str(), X_OK) != 0) return std::nullopt;
  auto output = platform::run_for_output(driver, {"--version"}, 4096, std::chrono::seconds(10));
  auto version = output ? chrome_version_parse(*output) : std::nullopt;
  if (!version) return std::nullopt;
  return version->build;
}

}  // namespace

base::Result<std::string> chrome_cft_driver_extract(std::string_view archive) {
  auto bad = [](std::string why) { return chrome_fail(ChromeFailureKind::kArchiveInvalid, std::move(why)); };
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) return bad("cannot read the archive");
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (!zip) {
    zip_source_free(source);
    return bad("not a valid zip archive");
  }
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{zip};

  std::optional<zip_uint64_t> driver_index;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (!raw) return bad("entry without a name");
    std::string_view name(raw);
    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return bad("unreadable entry");
    std::uint32_t type = opsys == ZIP_OPSYS_UNIX ? (attributes >> 16) & S_IFMT : 0;
    if (name == "chromedriver-linux64/" && (type == 0 || type == S_IFDIR)) continue;
    if (name != kCftDriverEntry) return bad("unexpected entry in the archive");
    if (driver_index) return bad("the driver entry occurs twice");
    if (type != 0 && type != S_IFREG) return bad("the driver entry is not a regular file");
    driver_index = index;
  }
  if (!driver_index) return bad("the archive holds no driver");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, *driver_index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > kCftDriverMaxBytes)
    return bad("the driver entry is too large");
  zip_file_t* file = zip_fopen_index(zip, *driver_index, 0);
  if (!file) return bad("cannot open the driver entry");
  std::string bytes;
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_fread(file, buf, sizeof buf)) > 0) {
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > st.size) break;  // never more than the entry declares
  }
  zip_fclose(file);
  if (n < 0 || bytes.size() != st.size) return bad("the driver entry does not read back whole");
  return bytes;
}

base::Result<fs::path> chrome_provision_driver(const fs::path& connection_dir, const ChromeVersion& browser,
                                               const ChromeLaunchOptions& options, const ChromeCancelTest& cancel) {
  for (const auto& candidate : options.driver_candidates)
    if (installed_driver_build(candidate) == browser.build) return candidate;

  const fs::path dir = connection_dir / "drivers" / browser.build;
  const fs::path driver = dir / "chromedriver";
  const fs::path digest_file = dir / "chromedriver.sha256";
  std::error_code ec;
  if (fs::exists(driver, ec)) {
    auto bytes = read_capped(driver, kCftDriverMaxBytes);
    auto stored = read_capped(digest_file, kDigestFileMax);
    if (!bytes || !stored || base::sha256_hex(*bytes) != std::string_view(*stored).substr(0, 64))
      return chrome_fail(ChromeFailureKind::kCacheInvalid, "the kept driver differs from the one downloaded");
    return driver;
  }

  if (!machine_is_x86_64()) return chrome_fail(ChromeFailureKind::kUnsupportedPlatform, "drivers exist for x86-64 only");
  if (chrome_launch_cancelled(cancel)) return chrome_fail(ChromeFailureKind::kCancelled, "cancelled");
  auto index = cft_fetch(options.origins.cft_index_url, kCftIndexCap, kIndexTimeout, options, cancel);
  if (!index) return std::unexpected(index.error());
  auto entry = index_entry(*index, browser, options.origins);
  if (!entry) return std::unexpected(entry.error());
  if (chrome_launch_cancelled(cancel)) return chrome_fail(ChromeFailureKind::kCancelled, "cancelled");
  auto archive = cft_fetch(entry->url, kCftArchiveCap, kArchiveTimeout, options, cancel);
  if (!archive) return std::unexpected(archive.error());
  auto bytes = chrome_cft_driver_extract(*archive);
  if (!bytes) return std::unexpected(bytes.error());

  if (!base::create_private_folders(dir, true)) return chrome_fail(ChromeFailureKind::kStorage, "cannot create " + dir.string());
  // The digest is stored first: a driver without its digest is never trusted.
  base::ReplaceOptions private_file;
  private_file.mode = 0600;
  base::ReplaceOptions program_file;
  program_file.mode = 0700;
  std::string digest = base::sha256_hex(*bytes);
  if (!base::atomic_replace(digest_file, digest + "\n", private_file) || !base::atomic_replace(driver, *bytes, program_file))
    return chrome_fail(ChromeFailureKind::kStorage, "cannot store the driver");
  auto version = platform::run_for_output(driver, {"--version"}, 4096, std::chrono::seconds(10));
  auto parsed = version ? chrome_version_parse(*version) : std::nullopt;
  if (!parsed || parsed->full != entry->version) {
    fs::remove(driver, ec);
    fs::remove(digest_file, ec);
    return chrome_fail(ChromeFailureKind::kArchiveInvalid, "the downloaded driver reports another version");
  }
  return driver;
}

}  // namespace nivra::app
