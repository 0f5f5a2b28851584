// Mutated store files fed to the store preflight's hold, digest, read-only open and
// inspection: no input may crash it, run without bound or change the file; a
// digest that succeeds is the SHA-256 of exactly the bytes written.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "inventory/core_preflight_source.hpp"
#include "nivra-base/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/nivra-preflight-fuzz-" + std::to_string(::getpid()) + ".sqlite";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string expected = nivra::base::sha256_hex(bytes);
  auto source = nivra::app::preflight_source_hold(path);
  if (source) {
    auto first = nivra::app::preflight_source_digest(**source);
    if (first && *first != expected) std::abort();
    if (auto db = nivra::app::preflight_source_open((*source)->canonical_path())) {
      const std::optional<nivra::app::CheckedProposal> proposal =
          nivra::app::CheckedProposal{"lab-main", std::string(64, 'a'), std::string(64, 'b')};
      (void)nivra::app::preflight_inspect(*db, "lab-main", proposal, 1000);
      if (db->in_transaction()) std::abort();
    }
    auto second = nivra::app::preflight_source_digest(**source);
    if (second && *second != expected) std::abort();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (after != bytes) std::abort();
  return 0;
}
