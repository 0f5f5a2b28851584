#pragma once
// The support code catalogue: the one list of failure codes the support side keeps.
// Its text is frontend/src/support-codes.json, embedded at build time (the build
// refuses a document that breaks the rules of support_codes_check), so the native
// program and the front end always carry the same codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/error.hpp"

namespace nivra::base {

// The two codes that stand in for codes outside the catalogue.
inline constexpr std::string_view kUnexpectedFailure = "UNEXPECTED_FAILURE";
inline constexpr std::string_view kUnexpectedUnmapped = "UNEXPECTED_UNMAPPED";
// The group of the ledger-restore codes, which the front end never reports directly.
inline constexpr std::string_view kMappedGroup = "mapped";
inline constexpr std::string_view kLedgerRestorePrefix = "LEDGER_RESTORE_";
// Error code of a refused catalogue document (build tooling and tests only).
inline constexpr std::string_view kSupportCodesInvalid = "SUPPORT_CODES_INVALID";

struct SupportCode {
  std::string code;
  std::string group;
  friend bool operator==(const SupportCode&, const SupportCode&) = default;
};

// A parsed catalogue: its codes in document order and a by-name index.
// Read-only once built; safe to share between threads.
class SupportCodeCatalogue {
 public:
  // Every code with its group, in the order of the document.
  const std::vector<SupportCode>& entries() const { return entries_; }
  // Every code, in ascending byte order. Views into this catalogue.
  std::vector<std::string_view> sorted_codes() const;
  // The distinct groups, in the order of their first code in the document.
  std::vector<std::string_view> groups() const;
  // Exact, case-sensitive membership; no normalising.
  bool contains(std::string_view code) const;
  // The code's group, or nothing when the code is not in the catalogue.
  std::optional<std::string_view> group_of(std::string_view code) const;
  // The code as stored in this catalogue (a view that lives as long as it), or nothing.
  std::optional<std::string_view> find(std::string_view code) const;

 private:
  friend Result<SupportCodeCatalogue> support_codes_parse(std::string_view text);
  const SupportCode* lookup(std::string_view code) const;
  std::vector<SupportCode> entries_;
  std::vector<std::uint32_t> by_code_;  // indices into entries_, sorted by code
};

// The embedded document text, byte for byte as in the source tree. Lives as long
// as the program. Defined by the build's generated source.
std::string_view support_codes_document();

// Parses a catalogue document: a JSON object whose member "codes" is an object
// mapping each code to its group (a string). Other top-level members are ignored.
// Fails with kSupportCodesInvalid and an English reason when the text is not one
// JSON object, "codes" is absent or not an object, a value in it is not a string,
// or a code or "codes" itself appears twice.
Result<SupportCodeCatalogue> support_codes_parse(std::string_view text);

// The structural rules the build enforces, beyond what support_codes_parse needs:
// exactly the members "_doc" (a string) and "codes", in that order; at least one
// code; every code well formed; every group the code's first "_"-separated word in
// lower case, except "mapped" for the codes beginning "LEDGER_RESTORE_"; both
// stand-in codes present. Fails with kSupportCodesInvalid naming the first fault.
Status support_codes_check(std::string_view text);

// True when `code` is 3 to 64 bytes, each one of 'A'-'Z', '0'-'9' and '_'.
bool support_code_well_formed(std::string_view code);

// The catalogue parsed from the embedded document, built once on first use (also
// when two threads ask at once) and shared for the rest of the process.
// A build whose embedded document does not parse is defective: then every call
// throws std::logic_error whose message begins "src/support-codes.json is valid".
// This is a deliberate panic (the crash log records it); a correct build never throws.
const SupportCodeCatalogue& support_codes_load();

// Whether `code` is in the embedded catalogue, compared exactly as given.
bool support_code_allowed(std::string_view code);

// The code to store for any input text: kUnexpectedFailure when the text is not
// well formed, else the code itself when it is in the catalogue, else
// kUnexpectedUnmapped (with the embedded catalogue, which holds both stand-ins, the
// result is always a catalogue code). The view lives at least as long as the
// catalogue used. The first form uses the embedded catalogue: its one failure is
// that of support_codes_load.
std::string_view support_code_normalize(std::string_view code);
std::string_view support_code_normalize(std::string_view code,
                                        const SupportCodeCatalogue& catalogue);

}  // namespace nivra::base
