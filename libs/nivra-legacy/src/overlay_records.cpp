#include "nivra-legacy/overlay_records.hpp"

#include "nivra-legacy/ledger_digest.hpp"

namespace nivra::legacy {

namespace {

using base::MemberPresence;
constexpr auto kOptional = MemberPresence::kOptional;

const base::RecordMember<LedgerReference> kReference[] = {
    ledger_field<&LedgerReference::role>("role"),
    ledger_field<&LedgerReference::value>("value"),
    ledger_field<&LedgerReference::source>("source"),
    ledger_field<&LedgerReference::origin>("origin"),
};

const base::RecordMember<LedgerDateEvidence> kDateEvidence[] = {
    ledger_field<&LedgerDateEvidence::source>("source"),
    ledger_field<&LedgerDateEvidence::original>("original"),
    ledger_field<&LedgerDateEvidence::business_day>("businessDay"),
};

const base::RecordMember<LedgerCycleEvidence> kCycleEvidence[] = {
    ledger_field<&LedgerCycleEvidence::original>("original"),
    ledger_field<&LedgerCycleEvidence::absolute>("absolute"),
};

// The first fourteen members are also the rows-digest entry (kRowsDigestEntry below).
#define NIVRA_OBSERVATION_FACTS(R)                                  \
  ledger_field<&R::kind>("kind"),                                   \
      ledger_field<&R::external_id>("externalId"),                  \
      ledger_field<&R::product_id>("productId"),                    \
      ledger_field<&R::product_name>("productName"),                \
      ledger_field<&R::model_code>("modelCode"),                    \
      ledger_field<&R::size>("size"),                               \
      ledger_field<&R::status>("status"),                           \
      ledger_field<&R::cancel_reason>("cancelReason", kOptional),   \
      ledger_field<&R::sale_price>("salePrice", kOptional),         \
      ledger_field<&R::fee>("fee", kOptional),                      \
      ledger_field<&R::payout>("payout", kOptional),                \
      ledger_field<&R::sale_date>("saleDate", kOptional),           \
      ledger_field<&R::settled_date>("settledDate", kOptional),     \
      ledger_field<&R::observed_at>("observedAt")

const base::RecordMember<LedgerObservation> kObservation[] = {
    NIVRA_OBSERVATION_FACTS(LedgerObservation),
    ledger_field<&LedgerObservation::references>("references"),
    ledger_field<&LedgerObservation::list_cycle>("listCycle", kOptional),
    ledger_field<&LedgerObservation::detail_cycle>("detailCycle", kOptional),
    ledger_field<&LedgerObservation::list_trade_date>("listTradeDate", kOptional),
    ledger_field<&LedgerObservation::detail_trade_date>("detailTradeDate", kOptional),
    ledger_field<&LedgerObservation::list_settled_date>("listSettledDate", kOptional),
    ledger_field<&LedgerObservation::detail_settled_date>("detailSettledDate", kOptional),
    ledger_field<&LedgerObservation::list_observed_at>("listObservedAt"),
    ledger_field<&LedgerObservation::detail_observed_at>("detailObservedAt", kOptional),
    ledger_field<&LedgerObservation::business_digest>("businessDigest"),
    ledger_field<&LedgerObservation::evidence_digest>("evidenceDigest"),
    ledger_defaulted<&LedgerObservation::ship_deadline>("shipDeadline"),
};

const base::RecordMember<LedgerObservation> kRowsDigestEntry[] = {NIVRA_OBSERVATION_FACTS(LedgerObservation)};
#undef NIVRA_OBSERVATION_FACTS

const base::RecordMember<LedgerOverlayBatch> kBatch[] = {
    ledger_field<&LedgerOverlayBatch::scope>("scope"),
    ledger_field<&LedgerOverlayBatch::batch_id>("batchId"),
    ledger_field<&LedgerOverlayBatch::run_id>("runId"),
    ledger_field<&LedgerOverlayBatch::page_receipt_id>("pageReceiptId"),
    ledger_field<&LedgerOverlayBatch::page_receipt_digest>("pageReceiptDigest"),
    ledger_field<&LedgerOverlayBatch::native_binding_digest>("nativeBindingDigest"),
    ledger_field<&LedgerOverlayBatch::expected_overlay_revision>("expectedOverlayRevision"),
    ledger_field<&LedgerOverlayBatch::expected_base_digest>("expectedBaseDigest", kOptional),
    ledger_field<&LedgerOverlayBatch::rows>("rows"),
};

const base::RecordMember<LedgerRowOutcome> kRowOutcome[] = {
    ledger_field<&LedgerRowOutcome::kind>("kind"),
    ledger_field<&LedgerRowOutcome::external_id>("externalId"),
    ledger_field<&LedgerRowOutcome::outcome>("outcome"),
    ledger_field<&LedgerRowOutcome::reason>("reason", kOptional),
};

const base::RecordMember<LedgerOverlayReceipt> kReceipt[] = {
    ledger_field<&LedgerOverlayReceipt::scope>("scope"),
    ledger_field<&LedgerOverlayReceipt::batch_id>("batchId"),
    ledger_field<&LedgerOverlayReceipt::request_digest>("requestDigest"),
    ledger_field<&LedgerOverlayReceipt::overlay_revision>("overlayRevision"),
    ledger_field<&LedgerOverlayReceipt::effective_revision>("effectiveRevision"),
    ledger_field<&LedgerOverlayReceipt::data_digest>("dataDigest"),
    ledger_field<&LedgerOverlayReceipt::rows>("rows"),
    ledger_field<&LedgerOverlayReceipt::outcomes>("outcomes"),
    ledger_field<&LedgerOverlayReceipt::replayed>("replayed"),
    ledger_field<&LedgerOverlayReceipt::complete>("complete"),
    ledger_field<&LedgerOverlayReceipt::ready>("ready"),
};

const base::RecordMember<LedgerNativeScope> kNativeScope[] = {
    ledger_field<&LedgerNativeScope::workspace>("workspace"),
    ledger_field<&LedgerNativeScope::owner_hash>("ownerHash"),
    ledger_field<&LedgerNativeScope::member_hash>("memberHash"),
    ledger_field<&LedgerNativeScope::account_hash>("accountHash"),
    ledger_field<&LedgerNativeScope::driver_hash>("driverHash"),
    ledger_field<&LedgerNativeScope::credential_hash>("credentialHash"),
    ledger_field<&LedgerNativeScope::generation>("generation"),
};

const base::RecordMember<LedgerWholePage> kWholePage[] = {
    ledger_field<&LedgerWholePage::batch_id>("batchId"),
    ledger_field<&LedgerWholePage::request_digest>("requestDigest"),
};

const auto kReferenceSpec = ledger_spec("LedgerReference", kReference);
const auto kDateEvidenceSpec = ledger_spec("LedgerDateEvidence", kDateEvidence);
const auto kCycleEvidenceSpec = ledger_spec("LedgerCycleEvidence", kCycleEvidence);
const auto kObservationSpec = ledger_spec("LedgerObservation", kObservation);
const auto kRowsDigestEntrySpec = ledger_spec("LedgerRowsDigestEntry", kRowsDigestEntry);
const auto kBatchSpec = ledger_spec("LedgerOverlayBatch", kBatch);
const auto kRowOutcomeSpec = ledger_spec("LedgerRowOutcome", kRowOutcome);
const auto kReceiptSpec = ledger_spec("LedgerOverlayReceipt", kReceipt);
const auto kNativeScopeSpec = ledger_spec("LedgerNativeScope", kNativeScope);
const auto kWholePageSpec = ledger_spec("LedgerWholePage", kWholePage);

}  // namespace

const base::RecordSpec<LedgerReference>& LedgerRecord<LedgerReference>::spec() { return kReferenceSpec; }
const base::RecordSpec<LedgerDateEvidence>& LedgerRecord<LedgerDateEvidence>::spec() { return kDateEvidenceSpec; }
const base::RecordSpec<LedgerCycleEvidence>& LedgerRecord<LedgerCycleEvidence>::spec() { return kCycleEvidenceSpec; }
const base::RecordSpec<LedgerObservation>& LedgerRecord<LedgerObservation>::spec() { return kObservationSpec; }
const base::RecordSpec<LedgerOverlayBatch>& LedgerRecord<LedgerOverlayBatch>::spec() { return kBatchSpec; }
const base::RecordSpec<LedgerRowOutcome>& LedgerRecord<LedgerRowOutcome>::spec() { return kRowOutcomeSpec; }
const base::RecordSpec<LedgerOverlayReceipt>& LedgerRecord<LedgerOverlayReceipt>::spec() { return kReceiptSpec; }
const base::RecordSpec<LedgerNativeScope>& LedgerRecord<LedgerNativeScope>::spec() { return kNativeScopeSpec; }
const base::RecordSpec<LedgerWholePage>& LedgerRecord<LedgerWholePage>::spec() { return kWholePageSpec; }

void ledger_rows_digest_entry_write(base::JsonWriter& writer, const LedgerObservation& row) {
  base::json_write_record(writer, kRowsDigestEntrySpec, row);
}

LedgerResult<std::string> overlay_batch_request_text(const LedgerOverlayBatch& batch) {
  return ledger_encode_plain(batch);
}

LedgerResult<std::string> overlay_batch_request_digest(const LedgerOverlayBatch& batch) {
  return ledger_record_digest(batch);
}

LedgerResult<std::string> overlay_receipt_result_text(const LedgerOverlayReceipt& receipt) {
  return ledger_encode_plain(receipt);
}

LedgerResult<std::string> ledger_observation_digest(const LedgerObservation& row) { return ledger_record_digest(row); }

LedgerResult<std::string> overlay_native_binding_digest(const LedgerNativeScope& native) {
  return ledger_record_digest(native);
}

LedgerResult<std::string> overlay_row_digest(std::string_view scope_key, std::string_view kind,
                                             std::string_view external_id, std::string_view row_key) {
  return ledger_tagged_digest(
      [&](base::JsonWriter& w) { w.string(scope_key).string(kind).string(external_id).string(row_key); });
}

LedgerResult<std::string> overlay_whole_receipt_digest(std::span<const LedgerObservation> rows) {
  return ledger_tagged_digest([&](base::JsonWriter& w) {
    for (const auto& row : rows) ledger_write_value(w, row);
  });
}

LedgerResult<std::string> overlay_compaction_digest(std::span<const std::pair<std::string, std::string>> pairs) {
  return ledger_tagged_digest([&](base::JsonWriter& w) {
    for (const auto& [key, digest] : pairs) w.begin_array().string(key).string(digest).end_array();
  });
}

}  // namespace nivra::legacy
