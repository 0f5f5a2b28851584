#pragma once
// The overlay's records as this ledger writes and reads them: the observed marketplace
// row (LedgerObservation) with its references and its date and cycle evidence, the
// page batch with its receipt and row outcomes, and the pieces of a whole-listing
// request (native scope, page). Each is declared once as a member table (see
// ledger_json.hpp): members in written order, absent optional values written as null,
// except `shipDeadline`, which is left out when absent (and may be left off the end of
// the array form). The plain and bounded writers give identical bytes.
//
// The digests here are the lowercase hex SHA-256 of compact JSON with no domain tag, so
// the member order and spelling are part of every stored digest.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/json_writer.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// One marketplace identifier seen for a row: `role` ("ask", "order", "oid",
// "storage_ref", "storage_id", "inventory_id"), `value`, the reply member it came from
// (`source`) and the reply (`origin`: "list" or "detail").
struct LedgerReference {
  std::string role;
  std::string value;
  std::string source;
  std::string origin;
  friend bool operator==(const LedgerReference&, const LedgerReference&) = default;
};

// A trade or settlement date as a reply gave it, with its Korean calendar day.
struct LedgerDateEvidence {
  std::string source;
  std::string original;
  std::string business_day;
  friend bool operator==(const LedgerDateEvidence&, const LedgerDateEvidence&) = default;
};

// The ask cycle's time as a reply wrote it, and the same instant in RFC 3339.
struct LedgerCycleEvidence {
  std::string original;
  std::string absolute;
  friend bool operator==(const LedgerCycleEvidence&, const LedgerCycleEvidence&) = default;
};

// One observed row of the seller's marketplace lists (26 members): the fourteen
// business facts, then the evidence gathered for them. Times are epoch seconds.
struct LedgerObservation {
  std::string kind;
  std::string external_id;
  std::string product_id;
  std::string product_name;
  std::string model_code;
  std::string size;
  std::string status;
  OptText cancel_reason;
  OptI64 sale_price;
  OptI64 fee;
  OptI64 payout;
  OptText sale_date;
  OptText settled_date;
  std::int64_t observed_at = 0;
  std::vector<LedgerReference> references;
  std::optional<LedgerCycleEvidence> list_cycle;
  std::optional<LedgerCycleEvidence> detail_cycle;
  std::optional<LedgerDateEvidence> list_trade_date;
  std::optional<LedgerDateEvidence> detail_trade_date;
  std::optional<LedgerDateEvidence> list_settled_date;
  std::optional<LedgerDateEvidence> detail_settled_date;
  std::int64_t list_observed_at = 0;
  OptI64 detail_observed_at;
  std::string business_digest;
  std::string evidence_digest;
  OptText ship_deadline;  // left out when absent
  friend bool operator==(const LedgerObservation&, const LedgerObservation&) = default;
};

// A collected page handed to the overlay (1 to 50 rows).
struct LedgerOverlayBatch {
  LegacyScope scope;
  std::string batch_id;
  std::string run_id;
  std::string page_receipt_id;
  std::string page_receipt_digest;
  std::string native_binding_digest;
  std::int64_t expected_overlay_revision = 0;
  OptText expected_base_digest;
  std::vector<LedgerObservation> rows;
  friend bool operator==(const LedgerOverlayBatch&, const LedgerOverlayBatch&) = default;
};

// What the overlay made of one row: "applied", "review" (with `reason`) or "duplicate".
struct LedgerRowOutcome {
  std::string kind;
  std::string external_id;
  std::string outcome;
  OptText reason;
  friend bool operator==(const LedgerRowOutcome&, const LedgerRowOutcome&) = default;
};

// The overlay's answer to a batch; `rows` is the number of rows.
struct LedgerOverlayReceipt {
  LegacyScope scope;
  std::string batch_id;
  std::string request_digest;
  std::int64_t overlay_revision = 0;
  std::int64_t effective_revision = 0;
  std::string data_digest;
  std::uint64_t rows = 0;
  std::vector<LedgerRowOutcome> outcomes;
  bool replayed = false;
  bool complete = false;
  bool ready = false;
  friend bool operator==(const LedgerOverlayReceipt&, const LedgerOverlayReceipt&) = default;
};

// The marketplace reading session of a whole listing: the run's market scope itself
// (workspace, ownerHash, memberHash, accountHash, driverHash, credentialHash,
// generation), read and written here by the ledger's record rules.
using LedgerNativeScope = market::MarketScope;

// One listing page: the overlay batch that carried it and that batch's request digest.
struct LedgerWholePage {
  std::string batch_id;
  std::string request_digest;
  friend bool operator==(const LedgerWholePage&, const LedgerWholePage&) = default;
};

NIVRA_LEDGER_RECORD(LedgerReference);
NIVRA_LEDGER_RECORD(LedgerDateEvidence);
NIVRA_LEDGER_RECORD(LedgerCycleEvidence);
NIVRA_LEDGER_RECORD(LedgerObservation);
NIVRA_LEDGER_RECORD(LedgerOverlayBatch);
NIVRA_LEDGER_RECORD(LedgerRowOutcome);
NIVRA_LEDGER_RECORD(LedgerOverlayReceipt);
NIVRA_LEDGER_RECORD(LedgerNativeScope);
NIVRA_LEDGER_RECORD(LedgerWholePage);

// The part of an observation that a rows digest covers: its first fourteen members,
// written as an object in the observation's order (absent values as null).
void ledger_rows_digest_entry_write(base::JsonWriter& writer, const LedgerObservation& row);

// The batch's compact text (its stored request body) and the request digest over it.
LedgerResult<std::string> overlay_batch_request_text(const LedgerOverlayBatch& batch);
LedgerResult<std::string> overlay_batch_request_digest(const LedgerOverlayBatch& batch);
// The receipt's compact text (its stored result).
LedgerResult<std::string> overlay_receipt_result_text(const LedgerOverlayReceipt& receipt);

// The digest of an observation's compact text (a trade-evidence body digest).
LedgerResult<std::string> ledger_observation_digest(const LedgerObservation& row);
// `nativeBindingDigest`: the digest of the native scope's compact text.
LedgerResult<std::string> overlay_native_binding_digest(const LedgerNativeScope& native);
// The event id of an observed row: digest of [scope key, kind, externalId, row key].
LedgerResult<std::string> overlay_row_digest(std::string_view scope_key, std::string_view kind,
                                             std::string_view external_id, std::string_view row_key);
// `evidenceDigest` of a whole listing: digest of the array of its rows, each written whole.
LedgerResult<std::string> overlay_whole_receipt_digest(std::span<const LedgerObservation> rows);
// `pairsDigest` of a compaction: digest of the array of [record key, body digest] pairs
// in list order ("[]" for none).
LedgerResult<std::string> overlay_compaction_digest(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace nivra::legacy
