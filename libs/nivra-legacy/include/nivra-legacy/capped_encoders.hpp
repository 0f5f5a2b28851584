#pragma once
// The capped record encoders of the stored initial-inventory and base records: each
// writes one record through a fresh bounded ledger body and returns its compact text,
// LIMIT_EXCEEDED when the text would pass 64,000,000 bytes (whatever else failed), or
// INVALID_DATA for any other failure (a text that is not UTF-8). Stored bodies are made
// with these, and a body read back is re-encoded with the same encoder and compared.
#include <string>

#include "nivra-legacy/initial_inventory_records.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

inline LedgerResult<std::string> external_ref_encode_capped(const ExternalRef& r) { return ledger_encode_bounded(r); }
inline LedgerResult<std::string> template_row_encode_capped(const TemplateRow& r) { return ledger_encode_bounded(r); }
inline LedgerResult<std::string> physical_unit_encode_capped(const PhysicalUnit& r) { return ledger_encode_bounded(r); }
inline LedgerResult<std::string> request_record_encode_capped(const RequestRecord& r) {
  return ledger_encode_bounded(r);
}
inline LedgerResult<std::string> import_row_encode_capped(const ImportRow& r) { return ledger_encode_bounded(r); }
inline LedgerResult<std::string> issue_request_encode_capped(const IssueRequest& r) { return ledger_encode_bounded(r); }
inline LedgerResult<std::string> stored_session_encode_capped(const StoredSession& r) {
  return ledger_encode_bounded(r);
}
inline LedgerResult<std::string> stored_row_encode_capped(const StoredRow& r) { return ledger_encode_bounded(r); }
inline LedgerResult<std::string> stored_request_encode_capped(const StoredRequest& r) {
  return ledger_encode_bounded(r);
}
inline LedgerResult<std::string> stored_receipt_encode_capped(const StoredReceipt& r) {
  return ledger_encode_bounded(r);
}
inline LedgerResult<std::string> creation_proof_encode_capped(const CreationProof& r) {
  return ledger_encode_bounded(r);
}

}  // namespace nivra::legacy
