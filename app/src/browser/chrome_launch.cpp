#include "browser/chrome_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "browser/chrome_failure.hpp"
#include "browser/chrome_orphans.hpp"
#include "browser/chrome_provision.hpp"
#include "browser/connection_chrome.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kVersionTimeout = std::chrono::seconds(10);
constexpr auto kDriverStartLimit = std::chrono::seconds(20);
constexpr std::string_view kDriverHashLabel = "nivra-driver-v1";

bool make_private_dirs(const fs::path& dir) { return base::create_private_folders(dir, true).has_value(); }

// Waits for chromedriver's "... started successfully on port N." line in its
// output file; none when the driver ends or the limit passes first.
// Reads the driver's port from its start-up output. On failure `why` says whether
// the driver ended or never reported, with the end of what it printed (the driver
// runs without logging, so its output holds no page content).
std::optional<int> driver_port(const fs::path& output, platform::ContainedGroup& driver, std::string& why) {
  static const std::regex kStarted("started successfully on port ([0-9]{1,5})");
  auto deadline = Clock::now() + kDriverStartLimit;
  std::string text;
  auto tail = [&text] {
    constexpr std::size_t kTail = 300;
    return text.size() > kTail ? text.substr(text.size() - kTail) : text;
  };
  while (Clock::now() < deadline) {
    std::ifstream in(output);
    text.assign((std::istreambuf_iterator<char>(in)), {});
    std::smatch m;
    if (std::regex_search(text, m, kStarted)) {
      int port = std::stoi(m[1]);
      if (port > 0 && port < 65536) return port;
      return std::nullopt;
    }
    if (!driver.leader_running()) {
      why = "the driver ended before reporting its port: " + tail();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = "the driver did not report its port in time: " + tail();
  return std::nullopt;
}

nlohmann::json session_capabilities(const BrowserFound& browser, const fs::path& profile_dir,
                                    const ChromeLaunchOptions& options, int relay_port) {
  nlohmann::json args = nlohmann::json::array();
  args.push_back("--user-data-dir=" + profile_dir.string());
  // The browser's network holds only its own loopback: every request, loopback
  // names included (the test services are *.localhost), goes out through the
  // relay, which resolves names itself.
  args.push_back("--proxy-server=socks5://127.0.0.1:" + std::to_string(relay_port));
  args.push_back("--proxy-bypass-list=<-loopback>");
  args.push_back("--window-size=1280,800");
  // The browser opens out of sight; the sign-in brings it forward only when the user
  // has something to do in it.
  args.push_back("--window-position=-32000,-32000");
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  // The test table's fake services present a certificate of a made-up CA; the
  // browser trusts exactly that certificate's key, nothing wider.
  if (options.origins.is_test() && !options.origins.spki_pin.empty())
    args.push_back("--ignore-certificate-errors-spki-list=" + options.origins.spki_pin);
  for (const auto& a : options.extra_browser_args) args.push_back(a);
  return {{"capabilities",
           {{"alwaysMatch",
             {{"browserName", "chrome"},
              {"pageLoadStrategy", "normal"},
              {"goog:chromeOptions", {{"binary", browser.path.string()}, {"args", args}}}}}}}};
}

}  // namespace

bool chrome_launch_cancelled(const ChromeCancelTest& cancel) noexcept {
  // The gate's question the other way round; a test that throws stops too.
  return cancel && !chrome_gate_passes([&cancel] { return !cancel(); });
}

ChromeLaunchOptions chrome_launch_options(const OriginTable& origins) {
  ChromeLaunchOptions options;
  options.browser_candidates = {"/usr/bin/chromium", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable",
                                "/opt/google/chrome/chrome"};
  options.driver_candidates = {"/usr/bin/chromedriver"};
  options.origins = origins;
  return options;
}

std::optional<ChromeVersion> chrome_version_parse(std::string_view output) {
  static const std::regex kVersion("(^|[^0-9.])(([0-9]{1,6})\\.([0-9]{1,6})\\.([0-9]{1,6}))\\.([0-9]{1,6})($|[^0-9.])");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, kVersion)) return std::nullopt;
  return ChromeVersion{m[2].str() + "." + m[6].str(), m[2].str()};
}

base::Result<BrowserFound> chrome_find_browser(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) continue;
    auto output = platform::run_for_output(candidate, {"--version"}, 4096, kVersionTimeout);
    auto version = output ? chrome_version_parse(*output) : std::nullopt;
    if (!version) return chrome_fail(ChromeFailureKind::kVersionInvalid, candidate.string() + " reports no version");
    return BrowserFound{candidate, *version};
  }
  return chrome_fail(ChromeFailureKind::kNotFound, "no installed Chromium or Chrome");
}

base::Result<fs::path> chrome_profile_dir(const fs::path& connection_dir, std::string_view profile_name) {
  bool plain = !profile_name.empty() && profile_name.size() <= 128 && profile_name != "." && profile_name != "..";
  for (char c : profile_name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      plain = false;
  if (!plain) return chrome_fail(ChromeFailureKind::kStorage, "profile name is not a plain folder name");
  return connection_dir / "profiles" / std::string(profile_name);
}

base::Result<std::unique_ptr<ChromeSession>> chrome_launch(const fs::path& connection_dir, std::string_view profile_name,
                                                           const ChromeCancelTest& cancel,
                                                           const ChromeLaunchOptions& options) {
  auto stop = [] { return chrome_fail(ChromeFailureKind::kCancelled, "launch cancelled"); };
  if (chrome_launch_cancelled(cancel)) return stop();
  auto profile_dir = chrome_profile_dir(connection_dir, profile_name);
  if (!profile_dir) return std::unexpected(profile_dir.error());
  if (!make_private_dirs(*profile_dir) || !make_private_dirs(connection_dir / "run"))
    return chrome_fail(ChromeFailureKind::kStorage, "cannot create the profile or run folder");

  auto browser = chrome_find_browser(options.browser_candidates);
  if (!browser) return std::unexpected(browser.error());
  if (chrome_launch_cancelled(cancel)) return stop();

  auto driver_path = chrome_provision_driver(connection_dir, browser->version, options, cancel);
  if (!driver_path) return std::unexpected(driver_path.error());
  if (chrome_launch_cancelled(cancel)) return stop();

  // Start the driver. Never with --log-path or --verbose: its log would hold
  // what the sign-in types into the page. It runs, with the browser it starts,
  // in a private network: neither its port nor the browser's DevTools port is
  // reachable by any other process of the machine (both are unauthenticated and
  // would hand over the signed-in session). No private network, no launch.
  auto random = base::random_hex32();
  if (!random) return chrome_fail(ChromeFailureKind::kDriverStart, "no random source");
  fs::path output = connection_dir / "run" / ("driver-" + *random + ".out");
  auto driver = platform::start_contained({*driver_path, {"--port=0"}, output, true});
  if (!driver) {
    std::error_code ec;
    fs::remove(output, ec);
    return chrome_fail(ChromeFailureKind::kDriverStart, driver.error().message);
  }
  ChromeLaunchRecord record{(*driver)->group(), (*driver)->leader(), (*driver)->start_time(), profile_dir->string()};
  // The output file takes the group's name beside its record (the driver keeps
  // writing to the renamed file).
  fs::path named_output = connection_dir / "run" / (std::to_string(record.pgid) + ".out");
  std::error_code rename_ec;
  fs::rename(output, named_output, rename_ec);
  if (!rename_ec) output = named_output;
  bool recorded = chrome_launch_record_write(connection_dir, record);
  std::string port_failure;
  auto port = driver_port(output, **driver, port_failure);
  std::string base_url = port ? "http://127.0.0.1:" + std::to_string(*port) : "";
  // Driver connections use sockets made inside the private network; the
  // browser's relay listens on one made there too.
  std::function<int()> driver_socket;
  std::unique_ptr<platform::SocksRelay> relay;
  if (const auto& network = (*driver)->private_network()) {
    driver_socket = [network] { return network->open_socket(platform::PrivateSocket::kStream); };
    if (int listening = network->open_socket(platform::PrivateSocket::kListening); listening >= 0)
      relay = std::make_unique<platform::SocksRelay>(listening);
  }
  int relay_port = relay ? relay->port() : 0;
  auto client = chrome_http_client_new(false, {}, driver_socket);

  // From here the session owns the driver: dropping it stops the group and
  // removes the record and the output file.
  ChromeSessionParts parts;
  parts.driver_base_url = base_url;
  if (client) parts.driver_client = std::move(*client);
  parts.driver_hash = base::identity_digest_parts({kDriverHashLabel, base_url, profile_dir->string(), *random});
  parts.profile_dir = *profile_dir;
  parts.profile_name = std::string(profile_name);
  parts.driver = std::move(*driver);
  parts.launch_record = recorded ? chrome_launch_record_path(connection_dir, record.pgid) : fs::path();
  parts.driver_output = output;
  parts.driver_socket = std::move(driver_socket);
  parts.relay = std::move(relay);
  auto session = std::make_unique<ChromeSession>(std::move(parts));
  if (!recorded) return chrome_fail(ChromeFailureKind::kStorage, "cannot write the launch record");
  if (!port) return chrome_fail(ChromeFailureKind::kDriverStart, port_failure);
  if (relay_port == 0) return chrome_fail(ChromeFailureKind::kDriverStart, "no relay for the browser's network");
  if (!client) return std::unexpected(client.error());
  if (chrome_launch_cancelled(cancel)) return stop();

  auto capabilities = session_capabilities(*browser, *profile_dir, options, relay_port);
  ChromeGate gate = [&cancel] { return !chrome_launch_cancelled(cancel); };
  auto opened = webdriver_command(*session, "POST", "/session", &capabilities, gate);
  if (!opened) return std::unexpected(opened.error());
  auto id = opened->is_object() ? opened->find("sessionId") : opened->end();
  if (id == opened->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return chrome_fail(ChromeFailureKind::kDriverProtocol, "the new session has no id");
  session->adopt_session_id(id->get<std::string>());
  // The first tab shows the browser's own start page; begin on a blank one.
  nlohmann::json blank{{"url", "about:blank"}};
  auto navigated = webdriver_session_command(*session, "POST", "/url", &blank, gate);
  if (!navigated) return std::unexpected(navigated.error());
  return session;
}

}  // namespace nivra::app
