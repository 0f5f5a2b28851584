#include "nivra-legacy/snapshot_records.hpp"

#include "nivra-legacy/ledger_digest.hpp"

namespace nivra::legacy {

namespace {

using base::MemberPresence;
constexpr auto kOptional = MemberPresence::kOptional;

template <class R, std::size_t N>
constexpr base::RecordSpec<R> spec_of(std::string_view name, const base::RecordMember<R> (&members)[N]) {
  return base::RecordSpec<R>{name, members, kLedgerRecordPolicy};
}

const base::RecordMember<AttentionRef> kAttentionRef[] = {
    ledger_field<&AttentionRef::kind>("kind"),
    ledger_field<&AttentionRef::external_id>("externalId"),
};

const base::RecordMember<AttentionQuestion> kAttentionQuestion[] = {
    ledger_field<&AttentionQuestion::kind>("kind"),
    ledger_field<&AttentionQuestion::external_id>("externalId"),
    ledger_field<&AttentionQuestion::question>("question", kOptional),
};

const base::RecordMember<PhysicalUnit> kPhysicalUnit[] = {
    ledger_field<&PhysicalUnit::unit_id>("unitId"),
    ledger_field<&PhysicalUnit::product_name>("productName"),
    ledger_field<&PhysicalUnit::model_code>("modelCode", kOptional),
    ledger_field<&PhysicalUnit::size>("size", kOptional),
    ledger_field<&PhysicalUnit::purchase_source>("purchaseSource", kOptional),
    ledger_field<&PhysicalUnit::purchase_date>("purchaseDate", kOptional),
    ledger_field<&PhysicalUnit::purchase_price>("purchasePrice", kOptional),
    ledger_field<&PhysicalUnit::product_id>("productId", kOptional),
    ledger_field<&PhysicalUnit::status>("status"),
    ledger_field<&PhysicalUnit::inspection_failed>("inspectionFailed"),
    ledger_field<&PhysicalUnit::created_at>("createdAt"),
    ledger_field<&PhysicalUnit::source>("source"),
    ledger_field<&PhysicalUnit::source_key_hash>("sourceKeyHash", kOptional),
    ledger_field<&PhysicalUnit::deleted_at>("deletedAt", kOptional),
    ledger_defaulted<&PhysicalUnit::attention>("attention"),
    ledger_defaulted<&PhysicalUnit::attention_ref>("attentionRef"),
    ledger_defaulted<&PhysicalUnit::attention_questions>("attentionQuestions"),
    ledger_defaulted<&PhysicalUnit::inspection_mark>("inspectionMark"),
    ledger_defaulted<&PhysicalUnit::status_unconfirmed>("statusUnconfirmed"),
};

const base::RecordMember<ExternalRef> kExternalRef[] = {
    ledger_field<&ExternalRef::kind>("kind"),
    ledger_field<&ExternalRef::external_id>("externalId"),
    ledger_field<&ExternalRef::unit_id>("unitId"),
};

const base::RecordMember<Candidate> kCandidate[] = {
    ledger_field<&Candidate::kind>("kind"),
    ledger_field<&Candidate::external_id>("externalId"),
    ledger_field<&Candidate::resolved_unit_id>("resolvedUnitId", kOptional),
};

const base::RecordMember<Sale> kSale[] = {
    ledger_field<&Sale::kind>("kind"),
    ledger_field<&Sale::external_id>("externalId"),
    ledger_field<&Sale::unit_id>("unitId"),
    ledger_field<&Sale::status>("status"),
    ledger_field<&Sale::sale_price>("salePrice", kOptional),
    ledger_field<&Sale::sale_date>("saleDate", kOptional),
    ledger_field<&Sale::payout>("payout", kOptional),
    ledger_field<&Sale::settled_date>("settledDate", kOptional),
    ledger_field<&Sale::fee>("fee", kOptional),
    ledger_defaulted<&Sale::detail_unconfirmed>("detailUnconfirmed"),
};

const base::RecordMember<MarketState> kMarketState[] = {
    ledger_field<&MarketState::kind>("kind"),
    ledger_field<&MarketState::external_id>("externalId"),
    ledger_field<&MarketState::unit_id>("unitId", kOptional),
    ledger_field<&MarketState::active>("active"),
    ledger_field<&MarketState::event_type>("eventType", kOptional),
    ledger_field<&MarketState::last_event_id>("lastEventId", kOptional),
    ledger_field<&MarketState::observed_at>("observedAt", kOptional),
    ledger_field<&MarketState::trade_date>("tradeDate", kOptional),
    ledger_field<&MarketState::sale_price>("salePrice", kOptional),
    ledger_field<&MarketState::payout>("payout", kOptional),
    ledger_field<&MarketState::settled_date>("settledDate", kOptional),
    ledger_field<&MarketState::fee>("fee", kOptional),
    ledger_field<&MarketState::product_name>("productName", kOptional),
    ledger_field<&MarketState::model_code>("modelCode", kOptional),
    ledger_field<&MarketState::size>("size", kOptional),
    ledger_field<&MarketState::product_id>("productId", kOptional),
    ledger_field<&MarketState::review_required>("reviewRequired"),
    ledger_defaulted<&MarketState::cancel_reason>("cancelReason"),
};

const base::RecordMember<Observation> kObservation[] = {
    ledger_field<&Observation::event_id>("eventId"),
    ledger_field<&Observation::payload_hash>("payloadHash"),
    ledger_field<&Observation::kind>("kind"),
    ledger_field<&Observation::external_id>("externalId"),
    ledger_field<&Observation::event_type>("eventType"),
    ledger_field<&Observation::occurred_at>("occurredAt", kOptional),
    ledger_field<&Observation::outcome>("outcome"),
};

const base::RecordMember<Review> kReview[] = {
    ledger_field<&Review::review_id>("reviewId"),
    ledger_field<&Review::kind>("kind"),
    ledger_field<&Review::external_id>("externalId"),
    ledger_field<&Review::event_id>("eventId"),
    ledger_field<&Review::reason_hash>("reasonHash"),
    ledger_field<&Review::resolved>("resolved"),
};

const base::RecordMember<RequestRecord> kRequestRecord[] = {
    ledger_field<&RequestRecord::request_id>("requestId"),
    ledger_field<&RequestRecord::payload_hash>("payloadHash"),
    ledger_field<&RequestRecord::unit_ids>("unitIds"),
};

const base::RecordMember<ImportRow> kImportRow[] = {
    ledger_field<&ImportRow::file_hash>("fileHash"),
    ledger_field<&ImportRow::sheet_name>("sheetName"),
    ledger_field<&ImportRow::row_number>("rowNumber"),
    ledger_field<&ImportRow::unit_ids>("unitIds"),
};

const base::RecordMember<RestockRequest> kRestockRequest[] = {
    ledger_field<&RestockRequest::request_id>("requestId"),
    ledger_field<&RestockRequest::unit_id>("unitId"),
};

const base::RecordMember<TemplateRow> kTemplateRow[] = {
    ledger_field<&TemplateRow::row_id>("rowId"),
    ledger_field<&TemplateRow::kind>("kind", kOptional),
    ledger_field<&TemplateRow::external_id>("externalId", kOptional),
    ledger_field<&TemplateRow::display_status>("displayStatus", kOptional),
    ledger_field<&TemplateRow::observed_at>("observedAt", kOptional),
    ledger_field<&TemplateRow::product_name>("productName", kOptional),
    ledger_field<&TemplateRow::model_code>("modelCode", kOptional),
    ledger_field<&TemplateRow::size>("size", kOptional),
    ledger_field<&TemplateRow::product_id>("productId", kOptional),
};

const base::RecordMember<LegacySnapshot> kSnapshot[] = {
    ledger_field<&LegacySnapshot::scope>("scope"),
    ledger_field<&LegacySnapshot::schema>("schema"),
    ledger_field<&LegacySnapshot::units>("units"),
    ledger_field<&LegacySnapshot::external_refs>("externalRefs"),
    ledger_field<&LegacySnapshot::sales>("sales"),
    ledger_field<&LegacySnapshot::observations>("observations"),
    ledger_field<&LegacySnapshot::reviews>("reviews"),
    ledger_field<&LegacySnapshot::market_states>("marketStates"),
    ledger_field<&LegacySnapshot::candidates>("candidates"),
    ledger_field<&LegacySnapshot::requests>("requests"),
    ledger_field<&LegacySnapshot::import_rows>("importRows"),
    ledger_field<&LegacySnapshot::restock_requests>("restockRequests"),
    ledger_field<&LegacySnapshot::template_rows>("templateRows"),
};

const base::RecordMember<LegacyUnitSet> kUnitSet[] = {
    ledger_field<&LegacyUnitSet::scope>("scope"),
    ledger_field<&LegacyUnitSet::schema>("schema"),
    ledger_field<&LegacyUnitSet::units>("units"),
    ledger_field<&LegacyUnitSet::external_refs>("externalRefs"),
};

const base::RecordMember<SourceHistoryProof> kProof[] = {
    ledger_field<&SourceHistoryProof::protocol>("protocol"),
    ledger_field<&SourceHistoryProof::scope>("scope"),
    ledger_field<&SourceHistoryProof::fingerprint>("fingerprint"),
    ledger_field<&SourceHistoryProof::base_digest>("baseDigest"),
    ledger_field<&SourceHistoryProof::observations_present>("observationsPresent"),
    ledger_field<&SourceHistoryProof::candidates_present>("candidatesPresent"),
    ledger_field<&SourceHistoryProof::covered_selling_keys>("coveredSellingKeys"),
    ledger_defaulted<&SourceHistoryProof::covered_inventory_keys>("coveredInventoryKeys"),
};

const auto kAttentionRefSpec = spec_of("AttentionRef", kAttentionRef);
const auto kAttentionQuestionSpec = spec_of("AttentionQuestion", kAttentionQuestion);
const auto kPhysicalUnitSpec = spec_of("PhysicalUnit", kPhysicalUnit);
const auto kExternalRefSpec = spec_of("ExternalRef", kExternalRef);
const auto kCandidateSpec = spec_of("Candidate", kCandidate);
const auto kSaleSpec = spec_of("Sale", kSale);
const auto kMarketStateSpec = spec_of("MarketState", kMarketState);
const auto kObservationSpec = spec_of("Observation", kObservation);
const auto kReviewSpec = spec_of("Review", kReview);
const auto kRequestRecordSpec = spec_of("RequestRecord", kRequestRecord);
const auto kImportRowSpec = spec_of("ImportRow", kImportRow);
const auto kRestockRequestSpec = spec_of("RestockRequest", kRestockRequest);
const auto kTemplateRowSpec = spec_of("TemplateRow", kTemplateRow);
const auto kSnapshotSpec = spec_of("LegacySnapshot", kSnapshot);
const auto kUnitSetSpec = spec_of("LegacyUnitSet", kUnitSet);
const auto kProofSpec = spec_of("SourceHistoryProof", kProof);

}  // namespace

const base::RecordSpec<AttentionRef>& LedgerRecord<AttentionRef>::spec() { return kAttentionRefSpec; }
const base::RecordSpec<AttentionQuestion>& LedgerRecord<AttentionQuestion>::spec() { return kAttentionQuestionSpec; }
const base::RecordSpec<PhysicalUnit>& LedgerRecord<PhysicalUnit>::spec() { return kPhysicalUnitSpec; }
const base::RecordSpec<ExternalRef>& LedgerRecord<ExternalRef>::spec() { return kExternalRefSpec; }
const base::RecordSpec<Candidate>& LedgerRecord<Candidate>::spec() { return kCandidateSpec; }
const base::RecordSpec<Sale>& LedgerRecord<Sale>::spec() { return kSaleSpec; }
const base::RecordSpec<MarketState>& LedgerRecord<MarketState>::spec() { return kMarketStateSpec; }
const base::RecordSpec<Observation>& LedgerRecord<Observation>::spec() { return kObservationSpec; }
const base::RecordSpec<Review>& LedgerRecord<Review>::spec() { return kReviewSpec; }
const base::RecordSpec<RequestRecord>& LedgerRecord<RequestRecord>::spec() { return kRequestRecordSpec; }
const base::RecordSpec<ImportRow>& LedgerRecord<ImportRow>::spec() { return kImportRowSpec; }
const base::RecordSpec<RestockRequest>& LedgerRecord<RestockRequest>::spec() { return kRestockRequestSpec; }
const base::RecordSpec<TemplateRow>& LedgerRecord<TemplateRow>::spec() { return kTemplateRowSpec; }
const base::RecordSpec<LegacySnapshot>& LedgerRecord<LegacySnapshot>::spec() { return kSnapshotSpec; }
const base::RecordSpec<LegacyUnitSet>& LedgerRecord<LegacyUnitSet>::spec() { return kUnitSetSpec; }
const base::RecordSpec<SourceHistoryProof>& LedgerRecord<SourceHistoryProof>::spec() { return kProofSpec; }

LedgerResult<std::string> legacy_snapshot_digest(const LegacySnapshot& snapshot) {
  return ledger_record_digest(snapshot);
}

namespace {

// The fingerprint's preimage up to the snapshot: the tag and the table map.
void write_projection_head(base::JsonWriter& w, const SourceTableMap& tables) {
  w.string("legacy-projection-v1");
  w.begin_object();
  for (const auto& [table, columns] : tables) {
    w.key(table);
    w.begin_array();
    for (const auto& column : columns) w.string(column);
    w.end_array();
  }
  w.end_object();
}

// Hands every piece to two sinks that never refuse (digests).
class TeeSink final : public base::ByteSink {
 public:
  TeeSink(base::ByteSink& first, base::ByteSink& second) : first_(first), second_(second) {}
  bool put(std::string_view bytes) override { return first_.put(bytes) && second_.put(bytes); }

 private:
  base::ByteSink& first_;
  base::ByteSink& second_;
};

}  // namespace

LedgerResult<std::string> legacy_projection_digest(const SourceTableMap& tables, const LegacySnapshot& snapshot) {
  return ledger_tagged_digest([&](base::JsonWriter& w) {
    write_projection_head(w, tables);
    ledger_write_value(w, snapshot);
  });
}

LedgerResult<SourceDigests> legacy_source_digests(const SourceTableMap& tables, const LegacySnapshot& snapshot) {
  base::Sha256Builder data;
  base::Sha256Builder projection;
  base::JsonWriter head(projection);
  head.begin_array();
  write_projection_head(head, tables);
  if (!head.ok()) return ledger_fail(kInvalidData);
  projection.put(",");
  TeeSink both(data, projection);
  if (!ledger_write_into(both, snapshot)) return ledger_fail(kInvalidData);
  projection.put("]");
  return SourceDigests{data.finish_hex(), projection.finish_hex()};
}

}  // namespace nivra::legacy
