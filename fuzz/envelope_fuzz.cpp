// Envelope reader and check: no input may crash it, and an accepted envelope must
// write back to a text that is accepted again with the same checksum and records.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nivra-core/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::atomic<bool> never{false};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = nivra::core::export_envelope_verify("lab-main", text, never, nullptr);
  if (!first) return 0;
  const auto& e = first->envelope;
  auto sum = nivra::core::export_checksum(e.schema_version, e.items, e.sale ? &*e.sale : nullptr);
  if (!sum || *sum != e.checksum) std::abort();
  auto again_text = nivra::core::export_envelope_serialize(e);
  auto again = nivra::core::export_envelope_verify("lab-main", again_text, never, nullptr);
  if (!again || again->envelope.checksum != e.checksum || again->envelope.items != e.items ||
      again->envelope.sale != e.sale || again->envelope.origin != e.origin)
    std::abort();
  return 0;
}
