#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "shell/app_context.hpp"
#include "shell/asset_table_data.hpp"

namespace nivra::app {

namespace {

const asset_data::AssetEntry* lookup(std::string_view path) {
  const auto table = asset_data::entries();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const asset_data::AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

base::Result<std::string> decompress(const asset_data::AssetEntry& entry) {
  std::string out(entry.size, '\0');
  std::size_t out_size = entry.size;
  const auto result =
      BrotliDecoderDecompress(entry.compressed_size, asset_data::blob() + entry.offset, &out_size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size)
    return base::fail("ASSET_CORRUPT", "embedded asset cannot be decompressed: " + std::string(entry.path));
  return out;
}

}  // namespace

std::vector<AssetInfo> asset_list() {
  std::vector<AssetInfo> out;
  for (const auto& e : asset_data::entries()) out.push_back({e.path, e.content_type, e.sha256_hex, e.size});
  return out;
}

base::Result<std::optional<std::string>> find_asset(std::string_view path) {
  const auto* entry = lookup(path);
  if (entry == nullptr) return std::optional<std::string>();
  auto bytes = decompress(*entry);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

platform::WebResponse serve_asset(std::string_view path, std::string_view image_origin) {
  const std::string p(path);
  const asset_data::AssetEntry* entry = lookup(p);
  if (entry == nullptr) entry = lookup(p + ".html");
  if (entry == nullptr) entry = lookup(p + "/index.html");
  if (entry == nullptr) entry = lookup("/index.html");

  platform::WebResponse response;
  if (entry == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  auto bytes = decompress(*entry);
  if (!bytes) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = bytes.error().message;
    return response;
  }
  response.content_type = std::string(entry->content_type);
  if (entry->content_type == "text/html")
    // The shell's own scripts reach the page as user scripts, not page elements,
    // so the policy needs no hashes or nonces of ours.
    response.headers.emplace_back("Content-Security-Policy", content_security_policy(image_origin));
  response.body = std::move(*bytes);
  return response;
}

}  // namespace nivra::app
