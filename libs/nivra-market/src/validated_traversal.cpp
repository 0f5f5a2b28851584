#include "nivra-market/validated_traversal.hpp"

#include <algorithm>

#include "nivra-base/json_record.hpp"
#include "nivra-market/market_digests.hpp"
#include "record_members.hpp"

namespace nivra::market {

namespace {

using base::JsonReader;
using base::JsonWriter;
using detail::kRequired;

const base::RecordMember<EvidenceEntry> kEntryMembers[] = {
    NIVRA_RECORD_MEMBER(EvidenceEntry, "category", category, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "page", page, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "page_digest", page_digest, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "typed_digest", typed_digest, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "receipt_digest", receipt_digest, kRequired),
    {"receipt", kRequired, [](JsonReader& r, EvidenceEntry& e) { return receipt_body_read(r, e.receipt); },
     [](JsonWriter& w, const EvidenceEntry& e) { receipt_body_write(w, e.receipt); }},
    NIVRA_RECORD_MEMBER(EvidenceEntry, "material_digest", material_digest, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "replay_material_digest", replay_material_digest, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "original_list_at", original_list_at, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "replay_list_at", replay_list_at, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "replay_observed_at", replay_observed_at, kRequired),
    NIVRA_RECORD_MEMBER(EvidenceEntry, "replay_bytes", replay_bytes, kRequired),
};
const base::RecordSpec<EvidenceEntry> kEntry{"Entry", kEntryMembers, {}};

const base::RecordMember<Evidence> kEvidenceMembers[] = {
    NIVRA_RECORD_MEMBER(Evidence, "version", version, kRequired),
    NIVRA_RECORD_MEMBER(Evidence, "scope_digest", scope_digest, kRequired),
    NIVRA_RECORD_MEMBER(Evidence, "ticket_digest", ticket_digest, kRequired),
    NIVRA_RECORD_MEMBER(Evidence, "pages_digest", pages_digest, kRequired),
    NIVRA_RECORD_MEMBER(Evidence, "verified_at", verified_at, kRequired),
    {"entries", kRequired,
     [](JsonReader& r, Evidence& e) {
       return base::json_read_list(r, e.entries,
                                   [](JsonReader& rr, EvidenceEntry& v) { return base::json_read_record(rr, kEntry, v); });
     },
     [](JsonWriter& w, const Evidence& e) {
       w.begin_array();
       for (const auto& entry : e.entries) base::json_write_record(w, kEntry, entry);
       w.end_array();
     }},
};
const base::RecordSpec<Evidence> kEvidence{"Evidence", kEvidenceMembers, {}};

}  // namespace

MarketResult<std::string> evidence_serialize(const Evidence& evidence) {
  std::string text = detail::compact_text([&](JsonWriter& w) { base::json_write_record(w, kEvidence, evidence); });
  if (text.empty()) return market_fail(kInvalidData);
  return text;
}

base::JsonResult<Evidence> evidence_parse(std::string_view text) {
  base::JsonReadPolicy policy;
  policy.max_input_bytes = kEvidenceMaxBytes;
  return base::json_read_record_text(text, kEvidence, policy);
}

void evidence_entries_sort(std::vector<EvidenceEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const EvidenceEntry& a, const EvidenceEntry& b) {
    return std::tie(a.category, a.page) < std::tie(b.category, b.page);
  });
}

std::string market_material_digest(std::string_view page_material, std::string_view traversal_material,
                                   std::string_view replay_material) {
  return text_triple_digest(page_material, traversal_material, replay_material);
}

MarketResult<std::string> market_traversal_material_digest(const PageResponse& page, const TypedPage& typed,
                                                           std::string_view traversal_material) {
  auto replay = market_replay_material_digest(typed);
  if (!replay) return std::unexpected(replay.error());
  return market_material_digest(market_page_material_digest(page), traversal_material, *replay);
}

}  // namespace nivra::market
