#pragma once
// What the peers of nivra-fake-peers share: the fake host names and test
// accounts, the server's state (scenarios, request log, stalls), small request
// helpers, and each peer's request handler. One process and one TLS server serve
// every peer; each peer's handler lives in its own source file.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nivra::fakes::peers {

namespace fs = std::filesystem;
using nlohmann::json;

// The fake hosts. Each production host of the origin table has one here.
inline constexpr const char* kWebHost = "kream.localhost";
inline constexpr const char* kApiHost = "api.kream.localhost";
inline constexpr const char* kImageHost = "kream-phinf.localhost";
inline constexpr const char* kNaverHost = "nid.naver.localhost";
inline constexpr const char* kVendorHost = "vendor.localhost";
inline constexpr const char* kCftIndexHost = "googlechromelabs.localhost";
inline constexpr const char* kCftDownloadHost = "storage.googleapis.localhost";
inline constexpr const char* kProbeHost = "probe.localhost";  // generic endpoints for client tests
inline const std::vector<std::string> kDiscordHosts = {"discord.localhost", "discordapp.localhost",
                                                       "ptb.discord.localhost", "canary.discord.localhost"};
inline constexpr const char* kCftIndexPath =
    "/chrome-for-testing/latest-patch-versions-per-build-with-downloads.json";

// Test accounts the fake services accept.
inline constexpr const char* kKreamEmail = "seller@example.com";
inline constexpr const char* kKreamPassword = "correct horse 1";
inline constexpr std::uint64_t kKreamUserId = 4242;
inline constexpr const char* kKreamToken = "test-access-token-4242";
inline constexpr const char* kKreamRefresh = "test-refresh-token-4242";
inline constexpr const char* kKreamDeviceId = "test-device-0001";
inline constexpr const char* kVendorUser = "member01";
inline constexpr const char* kVendorPassword = "member-password";
inline constexpr std::uint64_t kVendorUserId = 77;
inline constexpr const char* kVendorSession = "vendor-session-77";

struct State {
  std::mutex mutex;
  std::condition_variable released_cv;
  std::uint64_t release_count = 0;
  bool stopping = false;
  json log = json::array();
  std::map<std::string, std::string> scenarios;
  int port = 0;
  fs::path dir;
  fs::path driver = "/usr/bin/chromedriver";
  std::string driver_version;  // filled on first use
  std::uint64_t token_generation = 0;  // access-token rotations so far

  std::string scenario(const std::string& service) {
    std::lock_guard lock(mutex);
    auto it = scenarios.find(service);
    return it == scenarios.end() ? "default" : it->second;
  }
  std::string origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(port); }

  // Blocks a handler until the control port releases stalls, the server stops, or
  // a minute passes; what a stalled peer looks like to the client.
  void stall() {
    std::unique_lock lock(mutex);
    auto seen = release_count;
    released_cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping || release_count != seen; });
  }
};

extern State g_state;

std::string host_of(const httplib::Request& req);
std::string target_of(const httplib::Request& req);
std::string cookie_value(const httplib::Request& req, const std::string& name);
void html(httplib::Response& res, const std::string& title, const std::string& body);

// The marketplace's current access token: the first one until a reply rotates it
// (the seller API's "rotate-cookie" scenario), then the token of that rotation.
std::string kream_token();
// Sets the session cookies (with the current access token) on the web domain.
void set_kream_cookies(httplib::Response& res);

// The peers' handlers, one source file each.
void serve_web(const httplib::Request& req, httplib::Response& res);    // fake_kream_web.cpp
void serve_naver(const httplib::Request& req, httplib::Response& res);  // fake_kream_web.cpp
void serve_api(const httplib::Request& req, httplib::Response& res);    // fake_kream_api.cpp
void serve_image(const httplib::Request& req, httplib::Response& res);  // fake_images.cpp
void serve_vendor(const httplib::Request& req, httplib::Response& res); // fake_vendor.cpp
void serve_cft_index(const httplib::Request& req, httplib::Response& res);     // fake_downloads.cpp
void serve_cft_download(const httplib::Request& req, httplib::Response& res);  // fake_downloads.cpp

}  // namespace nivra::fakes::peers
