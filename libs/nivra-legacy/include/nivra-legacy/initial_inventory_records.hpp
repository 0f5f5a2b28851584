#pragma once
// The stored records of the initial inventory: the template row, the issue request, the
// session with its rows and bound trades, and the registration's request, receipt and
// creation proof. Each is a member table (see ledger_json.hpp): read from the object or
// the array form, written compact in declared order; every optional member that is none
// is written as null except `tradeEvidence` (left out when empty) and `policy` (left out
// when none).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nivra-legacy/ledger_enums.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// One row of the template workbook; the thirteen members are its columns A to M.
struct EditableRow {
  std::string row_id;
  std::string product_name;
  OptText model_code;
  OptText size;
  std::uint32_t quantity = 1;
  OptText purchase_source;
  OptText purchase_date;
  OptI64 purchase_price;
  std::string account_marker;
  OptText trade_kind;
  OptText stage_marker;
  OptText external_id;
  OptText observed_at;
  friend bool operator==(const EditableRow&, const EditableRow&) = default;
};

struct IssueRequest {
  LegacyScope scope;
  std::string request_id;
  std::uint64_t blank_rows = 0;
  bool prefill = false;
  std::string output_path;
  std::string created_at;
  friend bool operator==(const IssueRequest&, const IssueRequest&) = default;
};

inline constexpr std::string_view kSessionPrepared = "prepared";
inline constexpr std::string_view kSessionIssued = "issued";

struct StoredSession {
  LegacyScope scope;
  std::string session_id;
  std::string request_id;
  std::string request_digest;
  std::string account_marker;
  std::uint64_t row_count = 0;
  std::string rows_digest;
  std::string output_path;
  std::int64_t base_revision = 0;
  OptText base_digest;
  std::int64_t live_revision = 0;
  std::string ledger_digest;
  std::string state;
  OptText issued_file_sha;
  std::string created_at;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// The marketplace trade a prefilled row was made from; `stage` is its stage marker.
struct StoredTrade {
  std::string stage;
  std::string kind;
  std::string external_id;
  std::string event_id;
  std::string observed_at;
  std::string product_name;
  OptText model_code;
  OptText size;
  OptText product_id;
  friend bool operator==(const StoredTrade&, const StoredTrade&) = default;
};

struct StoredRow {
  EditableRow template_row;  // member "template"
  OptText product_id;
  std::optional<StoredTrade> trade;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

struct StoredRequest {
  LegacyScope scope;
  std::string command_id;
  std::string session_id;
  std::int64_t expected_live_revision = 0;
  std::string expected_ledger_digest;
  std::string preview_file_sha;
  std::vector<EditableRow> file_rows;
  std::vector<std::string> selected_uuids;
  std::string created_at;
  friend bool operator==(const StoredRequest&, const StoredRequest&) = default;
};

struct StoredRowUnits {
  std::string row_id;
  std::vector<std::string> unit_ids;
  friend bool operator==(const StoredRowUnits&, const StoredRowUnits&) = default;
};

struct StoredReceipt {
  LegacyScope scope;
  std::string command_id;
  std::string session_id;
  std::string request_digest;
  std::string preview_file_sha;
  std::vector<StoredRowUnits> row_units;
  std::uint64_t unit_count = 0;
  std::int64_t live_revision = 0;
  std::string ledger_digest;
  bool replayed = false;
  friend bool operator==(const StoredReceipt&, const StoredReceipt&) = default;
};

struct CreationTradeEvidence {
  MarketState market;
  bool historical_failure = false;
  std::optional<CreationEvidencePolicy> policy;  // left out when none
  friend bool operator==(const CreationTradeEvidence&, const CreationTradeEvidence&) = default;
};

struct CreationProof {
  std::vector<PhysicalUnit> units;
  std::vector<ExternalRef> external_refs;
  LegacySnapshot publication;
  std::vector<CreationTradeEvidence> trade_evidence;  // left out when empty
  friend bool operator==(const CreationProof&, const CreationProof&) = default;
};

NIVRA_LEDGER_RECORD(EditableRow);
NIVRA_LEDGER_RECORD(IssueRequest);
NIVRA_LEDGER_RECORD(StoredSession);
NIVRA_LEDGER_RECORD(StoredTrade);
NIVRA_LEDGER_RECORD(StoredRow);
NIVRA_LEDGER_RECORD(StoredRequest);
NIVRA_LEDGER_RECORD(StoredRowUnits);
NIVRA_LEDGER_RECORD(StoredReceipt);
NIVRA_LEDGER_RECORD(CreationTradeEvidence);
NIVRA_LEDGER_RECORD(CreationProof);

}  // namespace nivra::legacy
