#include "nivra-legacy/ledger_digest.hpp"

namespace nivra::legacy {

std::string ledger_sha256(std::string_view bytes) { return base::sha256_bytes(bytes); }

std::string ledger_string_pair_encode(std::string_view first, std::string_view second) {
  std::string out;
  base::StringSink sink(out);
  base::JsonWriter writer(sink);
  writer.begin_array().string(first).string(second).end_array();
  return out;
}

std::string ledger_row_json_encode(std::string_view first, std::string_view second, std::int64_t number) {
  std::string out;
  base::StringSink sink(out);
  base::JsonWriter writer(sink);
  writer.begin_array().string(first).string(second).i64(number).end_array();
  return out;
}

}  // namespace nivra::legacy
