#pragma once
// The base-snapshot records: the migrated ledger of one scope (LegacySnapshot) and the
// records of its eleven lists, the unit attention records, and the source-history
// proof. Each is declared once as a member table (see ledger_json.hpp) that reads the
// object and array forms and writes the compact form into a plain buffer or a bounded
// body with identical bytes; ledger_to_value gives the value form.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nivra-legacy/ledger_enums.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::legacy {

using OptText = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;

struct AttentionRef {
  std::string kind;
  std::string external_id;
  friend bool operator==(const AttentionRef&, const AttentionRef&) = default;
};

struct AttentionQuestion {
  std::string kind;
  std::string external_id;
  std::optional<CancelAttention> question;  // null: no attention known
  friend bool operator==(const AttentionQuestion&, const AttentionQuestion&) = default;
};

// A physical unit of the seller's stock. The last five members have defaults and are
// left out of the written form while they hold them.
struct PhysicalUnit {
  std::string unit_id;
  std::string product_name;
  OptText model_code;
  OptText size;
  OptText purchase_source;
  OptText purchase_date;
  OptI64 purchase_price;
  OptText product_id;
  std::string status;
  std::int64_t inspection_failed = 0;
  std::string created_at;
  std::string source;
  OptText source_key_hash;
  OptText deleted_at;
  OptText attention;                                  // default none
  std::optional<AttentionRef> attention_ref;          // default none
  std::vector<AttentionQuestion> attention_questions;  // default empty
  bool inspection_mark = false;                       // default false
  bool status_unconfirmed = false;                    // default false
  friend bool operator==(const PhysicalUnit&, const PhysicalUnit&) = default;
};

struct ExternalRef {
  std::string kind;
  std::string external_id;
  std::string unit_id;
  friend bool operator==(const ExternalRef&, const ExternalRef&) = default;
};

struct Candidate {
  std::string kind;
  std::string external_id;
  OptText resolved_unit_id;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Sale {
  std::string kind;
  std::string external_id;
  std::string unit_id;
  std::string status;
  OptI64 sale_price;
  OptText sale_date;
  OptI64 payout;
  OptText settled_date;
  OptI64 fee;
  bool detail_unconfirmed = false;  // default false
  friend bool operator==(const Sale&, const Sale&) = default;
};

struct MarketState {
  std::string kind;
  std::string external_id;
  OptText unit_id;
  bool active = false;
  OptText event_type;
  OptText last_event_id;
  OptText observed_at;
  OptText trade_date;
  OptI64 sale_price;
  OptI64 payout;
  OptText settled_date;
  OptI64 fee;
  OptText product_name;
  OptText model_code;
  OptText size;
  OptText product_id;
  bool review_required = false;
  OptText cancel_reason;  // default none
  friend bool operator==(const MarketState&, const MarketState&) = default;
};

struct Observation {
  std::string event_id;
  std::string payload_hash;
  std::string kind;
  std::string external_id;
  std::string event_type;
  OptText occurred_at;
  std::string outcome;
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct Review {
  std::string review_id;
  std::string kind;
  std::string external_id;
  std::string event_id;
  std::string reason_hash;
  bool resolved = false;
  friend bool operator==(const Review&, const Review&) = default;
};

struct RequestRecord {
  std::string request_id;
  std::string payload_hash;
  std::vector<std::string> unit_ids;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

struct ImportRow {
  std::string file_hash;
  std::string sheet_name;
  std::int64_t row_number = 0;
  std::vector<std::string> unit_ids;
  friend bool operator==(const ImportRow&, const ImportRow&) = default;
};

struct RestockRequest {
  std::string request_id;
  std::string unit_id;
  friend bool operator==(const RestockRequest&, const RestockRequest&) = default;
};

struct TemplateRow {
  std::string row_id;
  OptText kind;
  OptText external_id;
  OptText display_status;
  OptText observed_at;
  OptText product_name;
  OptText model_code;
  OptText size;
  OptText product_id;
  friend bool operator==(const TemplateRow&, const TemplateRow&) = default;
};

// The whole migrated ledger of one scope; all thirteen members always written.
struct LegacySnapshot {
  LegacyScope scope;
  std::string schema;
  std::vector<PhysicalUnit> units;
  std::vector<ExternalRef> external_refs;
  std::vector<Sale> sales;
  std::vector<Observation> observations;
  std::vector<Review> reviews;
  std::vector<MarketState> market_states;
  std::vector<Candidate> candidates;
  std::vector<RequestRecord> requests;
  std::vector<ImportRow> import_rows;
  std::vector<RestockRequest> restock_requests;
  std::vector<TemplateRow> template_rows;
  friend bool operator==(const LegacySnapshot&, const LegacySnapshot&) = default;
};

// The unit set: the snapshot's scope, schema, units and trade references.
struct LegacyUnitSet {
  LegacyScope scope;
  std::string schema;
  std::vector<PhysicalUnit> units;
  std::vector<ExternalRef> external_refs;
  friend bool operator==(const LegacyUnitSet&, const LegacyUnitSet&) = default;
};

// What an import covered, kept beside the migrated base (protocol 1 or 2; the import
// writes 2). `coveredInventoryKeys` is left out when absent.
struct SourceHistoryProof {
  std::uint32_t protocol = 2;
  LegacyScope scope;
  std::string fingerprint;
  std::string base_digest;
  bool observations_present = false;
  bool candidates_present = false;
  std::vector<std::string> covered_selling_keys;
  std::optional<std::vector<std::string>> covered_inventory_keys;  // default none
  friend bool operator==(const SourceHistoryProof&, const SourceHistoryProof&) = default;
};

NIVRA_LEDGER_RECORD(AttentionRef);
NIVRA_LEDGER_RECORD(AttentionQuestion);
NIVRA_LEDGER_RECORD(PhysicalUnit);
NIVRA_LEDGER_RECORD(ExternalRef);
NIVRA_LEDGER_RECORD(Candidate);
NIVRA_LEDGER_RECORD(Sale);
NIVRA_LEDGER_RECORD(MarketState);
NIVRA_LEDGER_RECORD(Observation);
NIVRA_LEDGER_RECORD(Review);
NIVRA_LEDGER_RECORD(RequestRecord);
NIVRA_LEDGER_RECORD(ImportRow);
NIVRA_LEDGER_RECORD(RestockRequest);
NIVRA_LEDGER_RECORD(TemplateRow);
NIVRA_LEDGER_RECORD(LegacySnapshot);
NIVRA_LEDGER_RECORD(LegacyUnitSet);
NIVRA_LEDGER_RECORD(SourceHistoryProof);

// The snapshot digest (data digest): the hex SHA-256 of the snapshot's compact text.
LedgerResult<std::string> legacy_snapshot_digest(const LegacySnapshot& snapshot);

// The source's table map: each source table's column names, both in byte order.
using SourceTableMap = std::map<std::string, std::set<std::string>>;
// The projection digest (fingerprint): ["legacy-projection-v1", table map, snapshot].
LedgerResult<std::string> legacy_projection_digest(const SourceTableMap& tables, const LegacySnapshot& snapshot);

// Both digests of a source snapshot, equal to the two functions above, from one writing
// of the snapshot (its compact text ends the fingerprint's preimage). INVALID_DATA when
// the snapshot cannot be written.
struct SourceDigests {
  std::string data_digest;
  std::string fingerprint;
};
LedgerResult<SourceDigests> legacy_source_digests(const SourceTableMap& tables, const LegacySnapshot& snapshot);

}  // namespace nivra::legacy
