#include "nivra-legacy/import_records.hpp"

#include "nivra-legacy/ledger_digest.hpp"

namespace nivra::legacy {

namespace {
const base::RecordMember<AmountTotal> kAmountTotalMembers[] = {
    ledger_field<&AmountTotal::known>("known"),
    ledger_field<&AmountTotal::unknown>("unknown"),
};
const base::RecordSpec<AmountTotal> kAmountTotal{"AmountTotal", kAmountTotalMembers, kLedgerRecordPolicy};

const base::RecordMember<LegacySummary> kSummaryMembers[] = {
    ledger_field<&LegacySummary::table_counts>("tableCounts"),
    ledger_field<&LegacySummary::unit_statuses>("unitStatuses"),
    ledger_field<&LegacySummary::purchase_cost>("purchaseCost"),
    ledger_field<&LegacySummary::sale_price>("salePrice"),
    ledger_field<&LegacySummary::payout>("payout"),
    ledger_field<&LegacySummary::fee>("fee"),
    ledger_field<&LegacySummary::orphan_count>("orphanCount"),
    ledger_field<&LegacySummary::open_review_count>("openReviewCount"),
    ledger_field<&LegacySummary::unknown_sale_dates>("unknownSaleDates"),
    ledger_field<&LegacySummary::deleted_units>("deletedUnits"),
    ledger_field<&LegacySummary::current_inventory>("currentInventory"),
};
const base::RecordSpec<LegacySummary> kSummary{"LegacySummary", kSummaryMembers, kLedgerRecordPolicy};

const base::RecordMember<ApplyRequest> kRequestMembers[] = {
    ledger_field<&ApplyRequest::scope>("scope"),
    ledger_field<&ApplyRequest::command_id>("commandId"),
    ledger_field<&ApplyRequest::expected_revision>("expectedRevision"),
    ledger_field<&ApplyRequest::expected_fingerprint>("expectedFingerprint"),
};
const base::RecordSpec<ApplyRequest> kRequest{"ApplyRequest", kRequestMembers, kLedgerRecordPolicy};

const base::RecordMember<Reconciliation> kReconciliationMembers[] = {
    ledger_field<&Reconciliation::source_summary>("sourceSummary"),
    ledger_field<&Reconciliation::target_summary>("targetSummary"),
    ledger_field<&Reconciliation::source_digest>("sourceDigest"),
    ledger_field<&Reconciliation::target_digest>("targetDigest"),
    ledger_field<&Reconciliation::difference_count>("differenceCount"),
};
const base::RecordSpec<Reconciliation> kReconciliation{"Reconciliation", kReconciliationMembers, kLedgerRecordPolicy};

const base::RecordMember<ApplyResult> kResultMembers[] = {
    ledger_field<&ApplyResult::revision>("revision"),
    ledger_field<&ApplyResult::fingerprint>("fingerprint"),
    ledger_field<&ApplyResult::data_digest>("dataDigest"),
    ledger_field<&ApplyResult::reconciliation>("reconciliation"),
    ledger_field<&ApplyResult::replayed>("replayed"),
};
const base::RecordSpec<ApplyResult> kResult{"ApplyResult", kResultMembers, kLedgerRecordPolicy};
}  // namespace

const base::RecordSpec<AmountTotal>& LedgerRecord<AmountTotal>::spec() { return kAmountTotal; }
const base::RecordSpec<LegacySummary>& LedgerRecord<LegacySummary>::spec() { return kSummary; }
const base::RecordSpec<ApplyRequest>& LedgerRecord<ApplyRequest>::spec() { return kRequest; }
const base::RecordSpec<Reconciliation>& LedgerRecord<Reconciliation>::spec() { return kReconciliation; }
const base::RecordSpec<ApplyResult>& LedgerRecord<ApplyResult>::spec() { return kResult; }

LedgerResult<std::string> legacy_apply_request_digest(const ApplyRequest& request) {
  return ledger_record_digest(request);
}

bool apply_result_clean(const ApplyResult& result) {
  const auto& r = result.reconciliation;
  return r.difference_count == 0 && result.data_digest == r.target_digest && r.source_digest == r.target_digest &&
         r.source_summary == r.target_summary;
}

}  // namespace nivra::legacy
