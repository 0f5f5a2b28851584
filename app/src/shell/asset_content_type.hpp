#pragma once
// The content type an embedded asset is served with. Kept apart from the asset
// table so the build-time packer and the program choose types by the same rule.
#include <string_view>

namespace nivra::app {

// By extension: .html text/html, .js text/javascript, .css text/css,
// .svg image/svg+xml, .txt text/plain. Otherwise by content: a PNG signature
// gives image/png, a WOFF2 signature application/font-woff. Anything else is
// application/octet-stream.
std::string_view asset_content_type(std::string_view path, std::string_view bytes);

}  // namespace nivra::app
