#include "browser/origins.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace nivra::app {

namespace {

constexpr std::string_view kHttps = "https://";

base::Error invalid(std::string what) {
  return base::Error{std::string(kOriginsSettingInvalid), "test origin settings: " + what};
}

// "https://<host>[:port]" with a host under .localhost; returns the authority.
base::Result<std::string> local_authority(std::string_view origin, bool path_allowed) {
  if (!origin.starts_with(kHttps)) return std::unexpected(invalid("not https: " + std::string(origin)));
  std::string_view rest = origin.substr(kHttps.size());
  auto slash = rest.find('/');
  if (slash != std::string_view::npos && !path_allowed)
    return std::unexpected(invalid("origin with a path: " + std::string(origin)));
  std::string_view authority = rest.substr(0, slash);
  std::string_view host = authority.substr(0, authority.rfind(':'));
  if (!host.ends_with(".localhost") || host.size() == 10)
    return std::unexpected(invalid("host outside .localhost: " + std::string(origin)));
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return std::unexpected(invalid("host name: " + std::string(origin)));
  return std::string(authority);
}

}  // namespace

std::string image_host(const OriginTable& table) {
  std::string_view origin = table.image_origin;
  if (origin.starts_with(kHttps)) origin.remove_prefix(kHttps.size());
  return std::string(origin);
}

const OriginTable& production_origins() {
  static const OriginTable table = [] {
    OriginTable t;
    t.web_origin = "https://kream.co.kr";
    t.web_host = "kream.co.kr";
    t.web_domain = "kream.co.kr";
    t.api_origin = "https://api.kream.co.kr";
    t.image_origin = "https://kream-phinf.pstatic.net";
    t.naver_origin = "https://nid.naver.com";
    // Placeholder under the reserved .invalid domain: the real origin comes from
    // the vendor origin setting (kVendorOriginVariable).
    t.vendor_base_url = "https://vendor.nivra.invalid";
    t.cft_index_url =
        "https://googlechromelabs.github.io/chrome-for-testing/latest-patch-versions-per-build-with-downloads.json";
    t.cft_download_origin = "https://storage.googleapis.com";
    t.discord_hosts = {"discord.com", "discordapp.com", "ptb.discord.com", "canary.discord.com"};
    return t;
  }();
  return table;
}

base::Result<OriginTable> origin_table_from_settings_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(invalid("cannot read " + path.string()));
  nlohmann::json s = nlohmann::json::parse(in, nullptr, false);
  if (s.is_discarded() || !s.is_object() || !s.contains("origins") || !s["origins"].is_object())
    return std::unexpected(invalid("not a settings document"));
  const auto& o = s["origins"];
  auto text = [&](const nlohmann::json& obj, const char* name) -> std::string {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  OriginTable t;
  t.web_origin = text(o, "web");
  t.api_origin = text(o, "api");
  t.image_origin = text(o, "image");
  t.naver_origin = text(o, "naver");
  t.vendor_base_url = text(o, "vendor");
  t.cft_index_url = text(o, "cftIndex");
  t.cft_download_origin = text(o, "cftDownload");
  for (const std::string* origin : {&t.web_origin, &t.api_origin, &t.image_origin, &t.naver_origin,
                                    &t.vendor_base_url, &t.cft_download_origin}) {
    if (auto ok = local_authority(*origin, false); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = local_authority(t.cft_index_url, true); !ok) return std::unexpected(ok.error());
  if (!o.contains("discord") || !o["discord"].is_array() || o["discord"].size() != 4)
    return std::unexpected(invalid("discord hosts"));
  for (const auto& d : o["discord"]) {
    auto authority = local_authority(d.is_string() ? d.get<std::string>() : std::string(), false);
    if (!authority) return std::unexpected(authority.error());
    t.discord_hosts.push_back(*authority);
  }
  t.web_host = *local_authority(t.web_origin, false);
  t.web_domain = t.web_host.substr(0, t.web_host.rfind(':'));
  std::string api_authority = *local_authority(t.api_origin, false);
  std::string api_host = api_authority.substr(0, api_authority.rfind(':'));
  if (!api_host.ends_with("." + t.web_domain)) return std::unexpected(invalid("API host outside the web domain"));
  t.ca_file = text(s, "caFile");
  t.spki_pin = text(s, "spkiPin");
  std::error_code ec;
  if (t.ca_file.empty() || !std::filesystem::path(t.ca_file).is_absolute() ||
      !std::filesystem::is_regular_file(t.ca_file, ec))
    return std::unexpected(invalid("CA file"));
  if (t.spki_pin.empty()) return std::unexpected(invalid("certificate pin"));
  return t;
}

base::Result<std::string> vendor_origin_from_setting(std::string_view setting) {
  const auto invalid_vendor = [&] {
    return base::fail(std::string(kVendorSettingInvalid),
                      std::string(kVendorOriginVariable) + " must be an https origin such as https://vendor.example.com");
  };
  if (!setting.starts_with(kHttps)) return invalid_vendor();
  const std::string_view authority = setting.substr(kHttps.size());
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port[0] == '0') return invalid_vendor();
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return invalid_vendor();
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return invalid_vendor();
  }
  if (host.empty() || host.size() > 253) return invalid_vendor();
  std::size_t labels = 0;
  bool all_digits = true;
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return invalid_vendor();
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!(digit || (c >= 'a' && c <= 'z') || c == '-')) return invalid_vendor();
      if (!digit) all_digits = false;
    }
    ++labels;
    start = end + 1;
  }
  // A dotted number is an address, not a name; a single label names no public host.
  if (labels < 2 || all_digits) return invalid_vendor();
  return std::string(setting);
}

base::Result<OriginTable> select_origin_table(const char* setting, bool test_build, const char* vendor_setting) {
  const bool vendor_set = vendor_setting != nullptr && *vendor_setting != '\0';
  if (!setting || !*setting) {
    if (!vendor_set) return production_origins();
    auto vendor = vendor_origin_from_setting(vendor_setting);
    if (!vendor) return std::unexpected(vendor.error());
    OriginTable table = production_origins();
    table.vendor_base_url = std::move(*vendor);
    return table;
  }
  if (!test_build)
    return base::fail(std::string(kOriginsSettingRefused),
                      std::string(kTestPeersVariable) + " is set, but this build does not accept test origins");
  if (vendor_set)
    return base::fail(std::string(kVendorSettingInvalid),
                      std::string(kVendorOriginVariable) + " cannot be combined with " + std::string(kTestPeersVariable));
  return origin_table_from_settings_file(setting);
}

bool test_origins_accepted() {
#ifdef NIVRA_TEST_ORIGINS_ACCEPTED
  return true;
#else
  return false;
#endif
}

base::Result<OriginTable> load_origin_table() {
  static const base::Result<OriginTable> table =
      select_origin_table(std::getenv(std::string(kTestPeersVariable).c_str()), test_origins_accepted(),
                          std::getenv(std::string(kVendorOriginVariable).c_str()));
  return table;
}

}  // namespace nivra::app
