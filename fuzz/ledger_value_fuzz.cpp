// Runs the ledger's value-tree reader and the ledger record readers (scope, import,
// base-snapshot, overlay, whole-listing and compaction records, the attention question
// map) over arbitrary bytes: nothing may crash, a value that is
// accepted re-writes to text that reads back equal, and a record that is accepted
// re-writes to bytes that read back to the same record and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nivra-legacy/attention_question_map.hpp"
#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/ledger_value.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot_records.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

using namespace nivra::legacy;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void record_round_trip(std::string_view text) {
  auto record = ledger_read_text<T>(text);
  if (!record) return;
  auto written = ledger_encode_plain(*record);
  check(written.has_value());
  auto again = ledger_read_text<T>(*written);
  check(again.has_value() && *again == *record);
  check(*ledger_encode_plain(*again) == *written);
  auto bounded = ledger_encode_bounded(*record);
  check(bounded.has_value() && *bounded == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = ledger_value_parse(text)) {
    const std::string written = ledger_value_text(*value);
    check(!written.empty());
    auto again = ledger_value_parse(written);
    check(again.has_value() && *again == *value);
    check(ledger_value_text(*again) == written);
    if (auto scope = ledger_from_value<LegacyScope>(*value)) {
      nlohmann::json form;
      check(ledger_to_value(*scope, form).has_value());
      check(ledger_from_value<LegacyScope>(form).value() == *scope);
    }
  }
  record_round_trip<LegacyScope>(text);
  record_round_trip<ApplyRequest>(text);
  record_round_trip<ApplyResult>(text);
  record_round_trip<LegacySnapshot>(text);
  record_round_trip<PhysicalUnit>(text);
  record_round_trip<MarketState>(text);
  record_round_trip<SourceHistoryProof>(text);
  record_round_trip<LedgerObservation>(text);
  record_round_trip<LedgerOverlayBatch>(text);
  record_round_trip<LedgerOverlayReceipt>(text);
  record_round_trip<LedgerWholeRequest>(text);
  record_round_trip<LedgerWholeReceipt>(text);
  record_round_trip<UnresolvedOnly>(text);
  record_round_trip<CompactedScope>(text);
  record_round_trip<CompactedTrade>(text);
  (void)attention_question_map_read(text);
  return 0;
}
