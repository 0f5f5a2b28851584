#include "nivra-legacy/initial_inventory_records.hpp"

namespace nivra::legacy {

namespace {

constexpr auto kOptional = base::MemberPresence::kOptional;

const base::RecordMember<EditableRow> kEditableRow[] = {
    ledger_field<&EditableRow::row_id>("rowId"),
    ledger_field<&EditableRow::product_name>("productName"),
    ledger_field<&EditableRow::model_code>("modelCode", kOptional),
    ledger_field<&EditableRow::size>("size", kOptional),
    ledger_field<&EditableRow::quantity>("quantity"),
    ledger_field<&EditableRow::purchase_source>("purchaseSource", kOptional),
    ledger_field<&EditableRow::purchase_date>("purchaseDate", kOptional),
    ledger_field<&EditableRow::purchase_price>("purchasePrice", kOptional),
    ledger_field<&EditableRow::account_marker>("accountMarker"),
    ledger_field<&EditableRow::trade_kind>("tradeKind", kOptional),
    ledger_field<&EditableRow::stage_marker>("stageMarker", kOptional),
    ledger_field<&EditableRow::external_id>("externalId", kOptional),
    ledger_field<&EditableRow::observed_at>("observedAt", kOptional),
};

const base::RecordMember<IssueRequest> kIssueRequest[] = {
    ledger_field<&IssueRequest::scope>("scope"),
    ledger_field<&IssueRequest::request_id>("requestId"),
    ledger_field<&IssueRequest::blank_rows>("blankRows"),
    ledger_field<&IssueRequest::prefill>("prefill"),
    ledger_field<&IssueRequest::output_path>("outputPath"),
    ledger_field<&IssueRequest::created_at>("createdAt"),
};

const base::RecordMember<StoredSession> kStoredSession[] = {
    ledger_field<&StoredSession::scope>("scope"),
    ledger_field<&StoredSession::session_id>("sessionId"),
    ledger_field<&StoredSession::request_id>("requestId"),
    ledger_field<&StoredSession::request_digest>("requestDigest"),
    ledger_field<&StoredSession::account_marker>("accountMarker"),
    ledger_field<&StoredSession::row_count>("rowCount"),
    ledger_field<&StoredSession::rows_digest>("rowsDigest"),
    ledger_field<&StoredSession::output_path>("outputPath"),
    ledger_field<&StoredSession::base_revision>("baseRevision"),
    ledger_field<&StoredSession::base_digest>("baseDigest", kOptional),
    ledger_field<&StoredSession::live_revision>("liveRevision"),
    ledger_field<&StoredSession::ledger_digest>("ledgerDigest"),
    ledger_field<&StoredSession::state>("state"),
    ledger_field<&StoredSession::issued_file_sha>("issuedFileSha", kOptional),
    ledger_field<&StoredSession::created_at>("createdAt"),
};

const base::RecordMember<StoredTrade> kStoredTrade[] = {
    ledger_field<&StoredTrade::stage>("stage"),
    ledger_field<&StoredTrade::kind>("kind"),
    ledger_field<&StoredTrade::external_id>("externalId"),
    ledger_field<&StoredTrade::event_id>("eventId"),
    ledger_field<&StoredTrade::observed_at>("observedAt"),
    ledger_field<&StoredTrade::product_name>("productName"),
    ledger_field<&StoredTrade::model_code>("modelCode", kOptional),
    ledger_field<&StoredTrade::size>("size", kOptional),
    ledger_field<&StoredTrade::product_id>("productId", kOptional),
};

const base::RecordMember<StoredRow> kStoredRow[] = {
    ledger_field<&StoredRow::template_row>("template"),
    ledger_field<&StoredRow::product_id>("productId", kOptional),
    ledger_field<&StoredRow::trade>("trade", kOptional),
};

const base::RecordMember<StoredRequest> kStoredRequest[] = {
    ledger_field<&StoredRequest::scope>("scope"),
    ledger_field<&StoredRequest::command_id>("commandId"),
    ledger_field<&StoredRequest::session_id>("sessionId"),
    ledger_field<&StoredRequest::expected_live_revision>("expectedLiveRevision"),
    ledger_field<&StoredRequest::expected_ledger_digest>("expectedLedgerDigest"),
    ledger_field<&StoredRequest::preview_file_sha>("previewFileSha"),
    ledger_field<&StoredRequest::file_rows>("fileRows"),
    ledger_field<&StoredRequest::selected_uuids>("selectedUuids"),
    ledger_field<&StoredRequest::created_at>("createdAt"),
};

const base::RecordMember<StoredRowUnits> kStoredRowUnits[] = {
    ledger_field<&StoredRowUnits::row_id>("rowId"),
    ledger_field<&StoredRowUnits::unit_ids>("unitIds"),
};

const base::RecordMember<StoredReceipt> kStoredReceipt[] = {
    ledger_field<&StoredReceipt::scope>("scope"),
    ledger_field<&StoredReceipt::command_id>("commandId"),
    ledger_field<&StoredReceipt::session_id>("sessionId"),
    ledger_field<&StoredReceipt::request_digest>("requestDigest"),
    ledger_field<&StoredReceipt::preview_file_sha>("previewFileSha"),
    ledger_field<&StoredReceipt::row_units>("rowUnits"),
    ledger_field<&StoredReceipt::unit_count>("unitCount"),
    ledger_field<&StoredReceipt::live_revision>("liveRevision"),
    ledger_field<&StoredReceipt::ledger_digest>("ledgerDigest"),
    ledger_field<&StoredReceipt::replayed>("replayed"),
};

const base::RecordMember<CreationTradeEvidence> kCreationTradeEvidence[] = {
    ledger_field<&CreationTradeEvidence::market>("market"),
    ledger_field<&CreationTradeEvidence::historical_failure>("historicalFailure"),
    ledger_defaulted<&CreationTradeEvidence::policy>("policy"),
};

const base::RecordMember<CreationProof> kCreationProof[] = {
    ledger_field<&CreationProof::units>("units"),
    ledger_field<&CreationProof::external_refs>("externalRefs"),
    ledger_field<&CreationProof::publication>("publication"),
    ledger_defaulted<&CreationProof::trade_evidence>("tradeEvidence"),
};

}  // namespace

#define NIVRA_II_SPEC(R, table, ...)                         \
  const base::RecordSpec<R>& LedgerRecord<R>::spec() {       \
    static const auto spec = ledger_spec(#R, table, ##__VA_ARGS__); \
    return spec;                                             \
  }

NIVRA_II_SPEC(EditableRow, kEditableRow)
NIVRA_II_SPEC(IssueRequest, kIssueRequest)
NIVRA_II_SPEC(StoredSession, kStoredSession)
NIVRA_II_SPEC(StoredTrade, kStoredTrade)
NIVRA_II_SPEC(StoredRow, kStoredRow)
NIVRA_II_SPEC(StoredRequest, kStoredRequest)
NIVRA_II_SPEC(StoredRowUnits, kStoredRowUnits)
NIVRA_II_SPEC(StoredReceipt, kStoredReceipt)
NIVRA_II_SPEC(CreationTradeEvidence, kCreationTradeEvidence)
NIVRA_II_SPEC(CreationProof, kCreationProof)

#undef NIVRA_II_SPEC

}  // namespace nivra::legacy
