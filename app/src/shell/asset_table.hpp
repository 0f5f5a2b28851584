#pragma once
// The embedded front end: every file of the front end's production build, stored
// Brotli-compressed inside the program, and the one serving function that both the
// desktop shell's custom scheme and the loopback test host answer the page with.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/error.hpp"
#include "platform/web_response.hpp"

namespace nivra::app {

struct AssetInfo {
  std::string_view path;          // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view content_type;  // the type the asset is served with
  std::string_view sha256_hex;    // SHA-256 of the plain bytes, lower-case hex
  std::size_t size;               // plain size in bytes
};

// Every embedded asset, sorted by path. Empty in a build made without the front end.
std::vector<AssetInfo> asset_list();

// The decompressed bytes of the asset with exactly this path, or nothing when no
// asset has it. A corrupt entry (a build defect) is an error "ASSET_CORRUPT".
base::Result<std::optional<std::string>> find_asset(std::string_view path);

// Answers a request of the page for `path` (the URL path, without query):
// the exact path, else path + ".html", else path + "/index.html", else the index
// page, so any unknown path of the single-page application gets the page. The
// content type comes from the table; an HTML answer also carries the
// Content-Security-Policy header, whose image source is `image_origin` (the
// origin table's product-image origin). Status 404 only when even the index page
// is missing; 500 when an entry cannot be decompressed.
platform::WebResponse serve_asset(std::string_view path, std::string_view image_origin);

}  // namespace nivra::app
