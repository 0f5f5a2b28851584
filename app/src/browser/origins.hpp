#pragma once
// The origin table: every outside host the program talks to, in one place. The
// URL, page and cookie-domain checks are built from it, never from literals.
//
// A test build accepts one test-only setting, the environment variable
// NIVRA_TEST_PEERS naming the settings file that tests/fakes' server writes; it
// replaces the whole table with that server's *.localhost origins and adds its CA
// file (for libcurl) and certificate pin (for Chromium). Builds configured without
// tests or as Release are compiled without NIVRA_TEST_ORIGINS_ACCEPTED and refuse
// the setting instead of silently talking to production.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/error.hpp"

namespace nivra::app {

inline constexpr std::string_view kTestPeersVariable = "NIVRA_TEST_PEERS";
inline constexpr std::string_view kOriginsSettingRefused = "ORIGINS_TEST_SETTING_REFUSED";
inline constexpr std::string_view kOriginsSettingInvalid = "ORIGINS_TEST_SETTING_INVALID";

// Every build: the vendor service's origin. The production table holds only a
// placeholder on a reserved .invalid host (member sign-in then fails with its
// network failure) until this environment variable names the real origin.
inline constexpr std::string_view kVendorOriginVariable = "NIVRA_VENDOR_ORIGIN";
inline constexpr std::string_view kVendorSettingInvalid = "ORIGINS_VENDOR_SETTING_INVALID";

struct OriginTable {
  std::string web_origin;           // "https://" + web host: marketplace pages, Origin header
  std::string web_host;             // authority of the web origin (host, and a port in tests)
  std::string web_domain;           // host name alone: cookie domain and the page guard's domain
  std::string api_origin;           // marketplace API; its host is a subdomain of web_domain
  std::string image_origin;         // marketplace product images
  std::string naver_origin;         // the Naver sign-in host the login page links to
  std::string vendor_base_url;      // the vendor service (member sign-in, relay, update feed)
  std::string cft_index_url;        // Chrome for Testing version index
  std::string cft_download_origin;  // where the index's driver archives live
  std::vector<std::string> discord_hosts;  // webhook hosts (authority form)
  std::string ca_file;              // test table only: PEM of the fake's CA
  std::string spki_pin;             // test table only: pin of the fake's certificate for Chromium
  // The token the marketplace's web client sends as X-Kream-Web-Request-Secret
  // (17 characters: lowercase letters and one hyphen). A placeholder of that form
  // until the real value is configured.
  std::string web_request_secret = "nivra-placeholder";

  bool is_test() const { return !ca_file.empty(); }
};

// The authority of the image origin (its host, and a port in tests).
std::string image_host(const OriginTable& table);

// The production hosts.
const OriginTable& production_origins();

// Reads a fake server's settings file into a test table. Every origin must be
// https on a *.localhost host (so nothing leaves the machine), the API host must
// be a subdomain of the web host, and the CA file must exist; otherwise
// kOriginsSettingInvalid.
base::Result<OriginTable> origin_table_from_settings_file(const std::filesystem::path& path);

// Checks the vendor origin setting: "https://", a lower-case DNS name of at least
// two dot-separated labels (letters, digits, inner "-"; 63 bytes a label, 253 in
// all, not all digits), an optional port 1-65535, and nothing more (no user,
// path, query or fragment). The origin as given, or kVendorSettingInvalid.
base::Result<std::string> vendor_origin_from_setting(std::string_view setting);

// The table for the setting values (null or empty: not set). Test setting not
// set: production, with the vendor origin of `vendor_setting` when that is set.
// Test setting set: the test table when `test_build`, else
// kOriginsSettingRefused; the test table is whole, so a vendor setting beside it
// is refused (kVendorSettingInvalid).
base::Result<OriginTable> select_origin_table(const char* setting, bool test_build,
                                              const char* vendor_setting = nullptr);

// Whether this build was compiled to accept the test-only setting.
bool test_origins_accepted();

// select_origin_table for this process's environment and build, read at the first
// call and kept for the life of the process; set-up treats a failure as fatal.
base::Result<OriginTable> load_origin_table();

}  // namespace nivra::app
