// Every valid UTF-8 text must quote to a string that starts and ends with '"'
// and contains no raw control character; invalid text must quote to nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nivra-base/json_escape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quoted = nivra::base::json_quote(text);
  if (!nivra::base::utf8_valid(text)) {
    if (!quoted.empty()) std::abort();
    return 0;
  }
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  for (unsigned char c : quoted)
    if (c < 0x20) std::abort();
  return 0;
}
