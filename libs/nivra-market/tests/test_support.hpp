#pragma once
// Helpers shared by the nivra-market tests: the reply fixtures of tests/vectors/market
// and small builders of reply values.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "nivra-market/kream_json.hpp"

namespace nivra::market::testing {

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(NIVRA_VECTORS_DIR "/market/") + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A reply value from JSON text that the test knows to be valid.
inline Json json(std::string_view text) { return kream_json_strict_parse(text).value(); }

// A fixed list observation time: 2024-03-05T03:00:00Z.
inline constexpr std::int64_t kListTime = 1'709'607'600;

}  // namespace nivra::market::testing
