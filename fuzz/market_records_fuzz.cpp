// The market record readers over any bytes: no input may crash them, and whatever one
// accepts must write to a text that reads back to the same record and writes the same
// bytes again (the first write may reorder members; after it the form is fixed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nivra-market/market_records.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nm = nivra::market;

namespace {

template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto first = parse(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = parse(written);
  if (!second || !(*second == *first) || write(*second) != written) std::abort();
}

std::string page_body_text(const nm::PageBody& body) { return nm::page_body_encode(body).value_or(""); }
std::string receipt_text(const nm::ReceiptBody& receipt) { return nm::receipt_body_serialize(receipt).value_or(""); }
std::string evidence_text(const nm::Evidence& evidence) { return nm::evidence_serialize(evidence).value_or(""); }

// Rows read from text carry no evidence length; compare them without it.
nivra::base::JsonResult<nm::TradeEvidenceRow> row_parse(std::string_view text) { return nm::row_evidence_parse(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0: round_trip(text, nm::market_scope_parse, nm::market_scope_serialize); break;
    case 1: round_trip(text, nm::business_observation_parse, nm::business_observation_serialize_stored); break;
    case 2: round_trip(text, nm::page_response_parse, nm::page_response_serialize); break;
    case 3: round_trip(text, nm::page_checkpoint_parse, nm::page_checkpoint_serialize); break;
    case 4: round_trip(text, nm::owned_ask_parse, nm::owned_ask_serialize); break;
    case 5: round_trip(text, nm::mutation_receipt_parse, nm::mutation_receipt_serialize); break;
    case 6: round_trip(text, row_parse, nm::row_evidence_serialize); break;
    case 7: round_trip(text, nm::page_body_parse, page_body_text); break;
    case 8: round_trip(text, nm::receipt_body_parse, receipt_text); break;
    default: round_trip(text, nm::evidence_parse, evidence_text); break;
  }
  return 0;
}
