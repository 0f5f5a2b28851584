#pragma once
// Run validation evidence: the record that proves a collection run was read whole,
// saved with its typed pages and receipts, and read a second time with the same
// content, with the digests that bind it to the run.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/stored_trade.hpp"

namespace nivra::market {

inline constexpr std::size_t kEvidenceMaxBytes = 1'048'576;
constexpr bool evidence_within_cap(std::size_t bytes) { return bytes <= kEvidenceMaxBytes; }

struct EvidenceEntry {
  std::string category;
  std::uint32_t page = 0;
  std::string page_digest;
  std::string typed_digest;
  std::string receipt_digest;
  ReceiptBody receipt;
  std::string material_digest;
  std::string replay_material_digest;
  std::int64_t original_list_at = 0;
  std::int64_t replay_list_at = 0;
  std::int64_t replay_observed_at = 0;
  std::uint64_t replay_bytes = 0;
  friend bool operator==(const EvidenceEntry&, const EvidenceEntry&) = default;
};

struct Evidence {
  std::uint32_t version = 1;
  std::string scope_digest;
  std::string ticket_digest;
  std::string pages_digest;
  std::int64_t verified_at = 0;
  std::vector<EvidenceEntry> entries;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// Compact text, members in declared order; INVALID_DATA when the writer fails.
MarketResult<std::string> evidence_serialize(const Evidence& evidence);
// Strict read (object or array form), refused above kEvidenceMaxBytes before reading.
base::JsonResult<Evidence> evidence_parse(std::string_view text);
// Entries in the writer's order: category bytewise (a prefix first), then page number.
void evidence_entries_sort(std::vector<EvidenceEntry>& entries);

// One page of a traversal: the page, its typed page, its material digest and its list time.
struct TraversalPage {
  PageResponse page;
  TypedPage typed;
  std::string material_digest;
  std::int64_t list_at = 0;
};

// [time-free page digest, traversal material, replay material digest] as three strings.
std::string market_material_digest(std::string_view page_material, std::string_view traversal_material,
                                   std::string_view replay_material);
// The material digest of a page and its typed page with the given traversal material.
MarketResult<std::string> market_traversal_material_digest(const PageResponse& page, const TypedPage& typed,
                                                           std::string_view traversal_material);

// The store's workroom test of a run and its pages (its own codes).
using WorkroomCheck = std::function<MarketStatus(const MarketRunRecord&, const std::vector<PageResponse>&)>;

// Tests a validation evidence record against the run it claims: its scope, run record
// and saved pages. SCOPE_MISMATCH, TRAVERSAL_EVIDENCE_INVALID, TRADE_WORKROOM_LIMIT,
// COLLECTION_INCOMPLETE and COLLECTION_CLOCK_INVALID, or the workroom test's codes.
MarketStatus market_validation_evidence_test(const MarketScope& scope, const MarketRunRecord& run,
                                             const std::vector<PageResponse>& pages, const Evidence& evidence,
                                             const WorkroomCheck& workroom);

}  // namespace nivra::market
