#include "nivra-market/validated_traversal.hpp"

#include <algorithm>
#include <set>

#include "nivra-base/hex.hpp"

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

MarketStatus market_validation_evidence_test(const MarketScope& scope, const MarketRunRecord& run,
                                             const std::vector<PageResponse>& pages, const Evidence& evidence,
                                             const WorkroomCheck& workroom) {
  constexpr std::string_view kClock = "COLLECTION_CLOCK_INVALID";
  if (run.scope != scope || market_scope_digest(scope) != evidence.scope_digest ||
      market_run_digest(run) != evidence.ticket_digest)
    return market_fail(kScopeMismatch);
  if (auto ok = workroom(run, pages); !ok) return ok;
  auto text = evidence_serialize(evidence);
  if (evidence.version != 1 || evidence.entries.size() != pages.size() ||
      market_pages_digest(run, pages) != evidence.pages_digest || evidence.verified_at < run.started_at || !text ||
      !evidence_within_cap(text->size()))
    return market_fail(kTraversalEvidenceInvalid);

  std::set<std::pair<std::string, std::uint32_t>> keys;
  std::uint64_t total_bytes = 0;
  for (const auto& e : evidence.entries) {
    auto receipt_text = receipt_body_serialize(e.receipt);
    if (!keys.emplace(e.category, e.page).second || !base::is_lower_hex(e.material_digest, 64) ||
        !base::is_lower_hex(e.typed_digest, 64) || !base::is_lower_hex(e.receipt_digest, 64) ||
        e.replay_material_digest != e.material_digest || !receipt_text ||
        market_digest_hex(*receipt_text) != e.receipt_digest)
      return market_fail(kTraversalEvidenceInvalid);
    if (__builtin_add_overflow(total_bytes, e.receipt.encoded_bytes, &total_bytes) ||
        __builtin_add_overflow(total_bytes, e.replay_bytes, &total_bytes) || total_bytes > kTypedPageMaxBytes)
      return market_fail(kTradeWorkroomLimit);
  }
  if (pages.empty()) return market_fail("COLLECTION_INCOMPLETE");
  std::int64_t latest_saved = evidence.entries.front().receipt.saved_at;
  for (const auto& e : evidence.entries) latest_saved = std::max(latest_saved, e.receipt.saved_at);
  auto scope_key = market_scope_key(scope);
  if (!scope_key) return std::unexpected(scope_key.error());

  std::int64_t latest_replay = evidence.entries.front().replay_observed_at;
  for (const auto& page : pages) {
    auto entry = std::find_if(evidence.entries.begin(), evidence.entries.end(), [&](const EvidenceEntry& e) {
      return e.category == page.category && e.page == page.page;
    });
    auto bytes_ok = [](std::uint64_t n) { return n >= 1 && n <= kTypedPageMaxBytes; };
    if (entry == evidence.entries.end() || page.total_basis != TotalBasis::kUnknown ||
        entry->page_digest != page_response_digest(page) || entry->receipt.version != 1 ||
        entry->receipt.stable_id != page_key_digest(*scope_key, run.run_id, page.category, page.page) ||
        entry->receipt.ticket_digest != evidence.ticket_digest || entry->receipt.page_digest != entry->page_digest ||
        entry->receipt.typed_digest != entry->typed_digest || entry->receipt.rows != page.rows.size() ||
        !bytes_ok(entry->receipt.encoded_bytes) || !bytes_ok(entry->replay_bytes) ||
        entry->receipt.saved_at < page.observed_at)
      return market_fail(kTraversalEvidenceInvalid);
    if (entry->original_list_at < run.started_at || entry->original_list_at > page.observed_at ||
        entry->replay_list_at < latest_saved || entry->replay_observed_at < entry->replay_list_at ||
        entry->replay_observed_at > evidence.verified_at)
      return market_fail(kClock);
    latest_replay = std::max(latest_replay, entry->replay_observed_at);
  }
  if (latest_replay != evidence.verified_at) return market_fail(kClock);
  return {};
}

}  // namespace nivra::market
