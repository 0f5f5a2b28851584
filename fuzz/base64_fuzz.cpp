// Strict decoding means: whatever text a decoder accepts is exactly what the encoder
// writes for the decoded bytes, in both forms; and the two forms accept the same
// byte strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nivra-base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nb = nivra::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = nb::base64_decode(text)) {
    if (nb::base64_encode(*bytes) != text) std::abort();
  }
  if (auto bytes = nb::base64url_decode(text)) {
    if (nb::base64url_encode(*bytes) != text) std::abort();
    // The same bytes spelled in the standard form must decode there too.
    if (nb::base64_decode(nb::base64_encode(*bytes)) != *bytes) std::abort();
  }
  // Any input taken as bytes round-trips through both encoders.
  if (nb::base64_decode(nb::base64_encode(text)) != text) std::abort();
  if (nb::base64url_decode(nb::base64url_encode(text)) != text) std::abort();
  return 0;
}
