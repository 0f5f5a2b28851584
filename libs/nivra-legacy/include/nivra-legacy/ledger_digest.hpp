#pragma once
// Ledger digests: the lowercase hex SHA-256 of compact JSON in one of two forms. The
// record form hashes one value exactly as its record format writes it; the array form
// hashes a JSON array written element by element, usually starting with a versioned
// tag. The preimage bytes are part of the stored format.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

// The 32 raw digest bytes of `bytes`.
std::string ledger_sha256(std::string_view bytes);

// Record form: the digest of the value's compact text; INVALID_DATA when it cannot be
// written. The text streams into the digest, so a large value is never held whole.
template <class T>
LedgerResult<std::string> ledger_record_digest(const T& value) {
  base::Sha256Builder digest;
  if (!ledger_write_into(digest, value)) return ledger_fail(kInvalidData);
  return digest.finish_hex();
}

// Array form: "[" + the elements `write` puts through the writer (the tag first where
// the layout has one; absent values as null) + "]", hashed. INVALID_DATA when writing fails.
template <class Write>
LedgerResult<std::string> ledger_tagged_digest(Write&& write) {
  base::Sha256Builder digest;
  base::JsonWriter writer(digest);
  writer.begin_array();
  write(writer);
  writer.end_array();
  if (!writer.ok()) return ledger_fail(kInvalidData);
  return digest.finish_hex();
}

// The string pair key ["a","b"] and the string row key ["a","b",n], compact.
std::string ledger_string_pair_encode(std::string_view first, std::string_view second);
std::string ledger_row_json_encode(std::string_view first, std::string_view second, std::int64_t number);

}  // namespace nivra::legacy
