#pragma once
// Stored trade evidence: the JSON forms of a page's typed trade rows (Row, with its
// references, cycles and dates), the typed page body and its receipt, their caps and
// canonical form, and the checks that decide whether stored evidence can be trusted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/trade_evidence.hpp"

namespace nivra::market {

inline constexpr std::size_t kTypedPageMaxBytes = 67'108'864;
inline constexpr std::size_t kReceiptMaxBytes = 4'096;
inline constexpr std::size_t kRowReferencesMax = 24;
// The stored-body caps as the checks apply them: a body passes at its cap.
constexpr bool typed_page_within_cap(std::size_t bytes) { return bytes <= kTypedPageMaxBytes; }
constexpr bool receipt_within_cap(std::size_t bytes) { return bytes <= kReceiptMaxBytes; }

// ---- Row (a stored TradeEvidenceRow) ----

void row_evidence_write(base::JsonWriter& writer, const TradeEvidenceRow& row);
std::string row_evidence_serialize(const TradeEvidenceRow& row);
base::JsonStatus row_evidence_read(base::JsonReader& reader, TradeEvidenceRow& out);
base::JsonStatus row_evidence_list_read(base::JsonReader& reader, std::vector<TradeEvidenceRow>& out);
base::JsonResult<TradeEvidenceRow> row_evidence_parse(std::string_view text);

// The (value, role, source) of every list-origin reference, in order.
struct ReferenceTriple {
  std::string value;
  std::uint8_t role = 0;
  std::string source;
  friend bool operator==(const ReferenceTriple&, const ReferenceTriple&) = default;
};
std::vector<ReferenceTriple> trade_reference_triples(const std::vector<Reference>& references);

// ---- typed page body and receipt ----

struct PageBody {
  std::uint32_t version = 1;
  PageResponse page;
  std::vector<TradeEvidenceRow> rows;
  friend bool operator==(const PageBody&, const PageBody&) = default;
};

struct ReceiptBody {
  std::uint32_t version = 1;
  std::string stable_id;
  std::string ticket_digest;
  std::string page_digest;
  std::string typed_digest;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t rows = 0;
  std::int64_t saved_at = 0;
  friend bool operator==(const ReceiptBody&, const ReceiptBody&) = default;
};

// Compact text; INVALID_DATA when the writer fails.
MarketResult<std::string> page_body_encode(const PageBody& body);
MarketResult<std::string> receipt_body_serialize(const ReceiptBody& receipt);
void receipt_body_write(base::JsonWriter& writer, const ReceiptBody& receipt);
// Object or array form, strict.
base::JsonResult<PageBody> page_body_parse(std::string_view text);
base::JsonResult<ReceiptBody> receipt_body_parse(std::string_view text);
base::JsonStatus receipt_body_read(base::JsonReader& reader, ReceiptBody& out);

struct PageResumeEvidence {
  std::string list_digest;
  std::string details_digest;
  std::string traversal_material;
  std::uint64_t evidence_bytes = 0;
  friend bool operator==(const PageResumeEvidence&, const PageResumeEvidence&) = default;
};

struct TypedPage {
  PageResponse page;
  std::string body;    // the PageBody text
  std::string digest;  // SHA-256 hex of body
  std::optional<PageResumeEvidence> resume;
};

// ---- building ----

// A normalized list page as the collection engine hands it over for saving.
struct NormalizedListPage {
  std::optional<std::uint64_t> total;
  std::vector<BusinessObservation> observations;
  std::vector<TradeEvidenceRow> trade_rows;  // one per observation
  std::vector<UnresolvedAsk> unresolved;
  std::optional<std::string> next_cursor;
  std::uint64_t running_raw_count = 0;  // raw rows of the category up to this page
  std::uint64_t raw_before = 0;         // raw rows of the category before this page
  std::int64_t observed_at = 0;
  std::uint8_t category = 0;
};

// The page's PageResponse (every refusal INVALID_DATA).
MarketResult<PageResponse> market_page_response(const NormalizedListPage& normalized, std::uint32_t page,
                                                const std::optional<std::string>& cursor);
// The typed page of a normalized page against its stored page, without resume evidence;
// TRADE_WORKROOM_LIMIT when the body would pass its cap.
MarketResult<TypedPage> market_trade_rows_check(const NormalizedListPage& normalized, const PageResponse& stored);

// ---- checks (every broken rule TRADE_EVIDENCE_INVALID unless named otherwise) ----

// The stored business observation check: INVALID_DATA for a malformed observation.
MarketStatus market_business_observation_check(const BusinessObservation& observation);
// A PageBody against its page (operation of the page body check).
MarketStatus page_body_check(const PageBody& body, const PageResponse& page);
// Sets the resume evidence when the three digests are 64 lower-case hex and the bytes
// at most the typed page cap; clears it otherwise. Never fails.
void typed_page_resume_set(TypedPage& typed, const std::optional<std::string>& list_digest,
                           const std::optional<std::string>& details_digest,
                           const std::optional<std::string>& traversal_material, std::uint64_t evidence_bytes);
// Size and digest of a stored body, its read, the page body check and its canonical form.
MarketResult<TypedPage> typed_page_body_check(const PageResponse& page, std::string_view body, std::string_view digest,
                                              std::optional<PageResumeEvidence> resume);
MarketStatus trade_evidence_digest_check(const TypedPage& typed, const PageResponse& page);
// The ask ids of the rows whose detail was read, after the full check of the typed page.
MarketResult<std::vector<std::string>> trade_evidence_verify(const TypedPage& typed);

struct ReceiptWithDigest {
  ReceiptBody receipt;
  std::string digest;
};
MarketResult<ReceiptWithDigest> receipt_body_build(std::string_view scope_key, const MarketRunRecord& run,
                                                   const PageResponse& page, const TypedPage& typed,
                                                   std::int64_t saved_at);
MarketResult<ReceiptWithDigest> receipt_body_rebuild(const ReceiptBody& earlier, std::string_view scope_key,
                                                     const MarketRunRecord& run, const PageResponse& page);

struct VerifiedTypedPair {
  std::vector<TradeEvidenceRow> rows;
  ReceiptBody receipt;
  std::string receipt_digest;
  std::vector<UnresolvedAsk> unresolved;
  std::string_view family;  // "selling" or "inventory"
  std::int64_t observed_at = 0;
};
MarketResult<VerifiedTypedPair> typed_page_pair_verify(std::string_view body, std::string_view body_digest,
                                                       std::int64_t encoded_bytes, std::string_view receipt_text,
                                                       std::string_view receipt_digest, std::string_view scope_key,
                                                       const MarketRunRecord& run, const PageResponse& page);
// Whether a well-formed receipt belongs to the run.
MarketResult<bool> receipt_body_run_match(const ReceiptBody& receipt, std::string_view stored_digest,
                                          const MarketRunRecord& run);

// Unchecked readers of a typed page (TRADE_EVIDENCE_INVALID when the body does not read).
MarketResult<std::vector<std::optional<std::string>>> typed_page_ship_deadlines(const TypedPage& typed);
MarketResult<std::vector<std::string>> typed_page_material_digests(const TypedPage& typed);
MarketResult<std::int64_t> typed_page_first_list_observed(const TypedPage& typed);

// The digest of the typed page body made time-free (observation times zeroed, evidence
// digests and ship deadlines removed), members in byte order.
MarketResult<std::string> market_replay_material_digest(const TypedPage& typed);

}  // namespace nivra::market
