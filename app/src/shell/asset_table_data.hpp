#pragma once
// The generated part of the asset table (written at build time by nivra-asset-pack).
// Used only by asset_table.cpp.
#include <cstddef>
#include <span>
#include <string_view>

namespace nivra::app::asset_data {

struct AssetEntry {
  std::string_view path;           // "/..." exactly as the page requests it
  std::size_t offset;              // start of the Brotli bytes in blob()
  std::size_t compressed_size;
  std::size_t size;                // plain size
  std::string_view content_type;
  std::string_view sha256_hex;     // of the plain bytes, lower-case hex
};

// Every asset, sorted by path.
std::span<const AssetEntry> entries();
// The compressed bytes of every asset, one after another.
const unsigned char* blob();

}  // namespace nivra::app::asset_data
