#include "nivra-market/run_verify.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "nivra-base/hex.hpp"
#include "nivra-market/commit_gate.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/page_checkpoints.hpp"
#include "nivra-market/typed_pages.hpp"
#include "store_query.hpp"

namespace nivra::market {

using detail::store_query_one;

namespace {

using PageKey = std::pair<std::string_view, std::uint32_t>;
PageKey key_of(const PageResponse& page) { return {page.category, page.page}; }

MarketStatus list_at_check(std::int64_t list_at, const PageResponse& page) {
  if (list_at < 1 || list_at > page.observed_at) return market_fail(kTraversalEvidenceInvalid);
  return {};
}

// The per-page rules of one pass and its page chains; the pages by key.
MarketResult<std::map<PageKey, const TraversalPage*>> pass_check(const MarketRunRecord& run,
                                                                 const std::vector<TraversalPage>& pass) {
  std::map<PageKey, const TraversalPage*> by_key;
  std::vector<PageResponse> pages;
  pages.reserve(pass.size());
  for (const auto& t : pass) {
    if (!trade_evidence_digest_check(t.typed, t.page) || t.page.total_basis != TotalBasis::kUnknown ||
        !base::is_lower_hex(t.material_digest, 64) || t.page.page > kCheckpointPageMax ||
        (t.page.page == kCheckpointPageMax && t.page.next_cursor) || t.list_at < run.started_at ||
        t.list_at > t.page.observed_at || !by_key.emplace(key_of(t.page), &t).second)
      return market_fail(kTraversalEvidenceInvalid);
    pages.push_back(t.page);
  }
  if (auto ok = market_trade_workroom_check(run, pages); !ok) return std::unexpected(ok.error());
  return by_key;
}

}  // namespace

MarketResult<TraversalPage> market_traversal_page_check(const NormalizedListPage& normalized,
                                                        const std::optional<std::string>& traversal_material,
                                                        std::uint32_t page, const std::optional<std::string>& cursor) {
  if (!traversal_material || !base::is_lower_hex(*traversal_material, 64)) return market_fail(kTraversalEvidenceInvalid);
  auto response = market_page_response(normalized, page, cursor);
  if (!response) return std::unexpected(response.error());
  auto typed = market_trade_rows_check(normalized, *response);
  if (!typed) return std::unexpected(typed.error());
  auto material = market_traversal_material_digest(*response, *typed, *traversal_material);
  if (!material) return std::unexpected(material.error());
  std::int64_t list_at = normalized.observed_at;
  if (!normalized.trade_rows.empty()) {
    list_at = normalized.trade_rows.front().list_observed_at_seconds;
    for (const auto& row : normalized.trade_rows) list_at = std::min(list_at, row.list_observed_at_seconds);
  }
  if (auto ok = list_at_check(list_at, *response); !ok) return std::unexpected(ok.error());
  return TraversalPage{std::move(*response), std::move(*typed), std::move(*material), list_at};
}

MarketResult<TraversalPage> market_stored_page_check(const PageResponse& page, const TypedPage& typed) {
  if (!trade_evidence_digest_check(typed, page) || !typed.resume ||
      !base::is_lower_hex(typed.resume->traversal_material, 64))
    return market_fail(kTraversalEvidenceInvalid);
  auto material = market_traversal_material_digest(page, typed, typed.resume->traversal_material);
  if (!material) return std::unexpected(material.error());
  auto list_at = typed_page_first_list_observed(typed);
  if (!list_at) return std::unexpected(list_at.error());
  if (page.total_basis != TotalBasis::kUnknown) return market_fail(kTraversalEvidenceInvalid);
  if (auto ok = list_at_check(*list_at, page); !ok) return std::unexpected(ok.error());
  return TraversalPage{page, typed, std::move(*material), *list_at};
}

MarketResult<VerifiedTraversal> market_whole_run_verify(const MarketScope& scope, const MarketRunRecord& run,
                                                        const MarketBinding& identity,
                                                        const std::vector<TraversalPage>& first_pass,
                                                        const std::vector<TypedReceipt>& receipts,
                                                        const std::vector<TraversalPage>& replay) {
  if (run.scope != scope) return market_fail(kScopeMismatch);
  if (auto ok = market_binding_check(scope, identity); !ok) return std::unexpected(ok.error());
  if (run.started_at <= 0 || run.page_contract_version != kPageContractVersion)
    return market_fail(kTraversalEvidenceInvalid);
  if (first_pass.size() > kWorkroomPagesMax || replay.size() > kWorkroomPagesMax)
    return market_fail(kTradeWorkroomLimit);
  auto first = pass_check(run, first_pass);
  if (!first) return std::unexpected(first.error());
  auto second = pass_check(run, replay);
  if (!second) return std::unexpected(second.error());
  if (first->size() != second->size() ||
      !std::equal(first->begin(), first->end(), second->begin(),
                  [](const auto& a, const auto& b) { return a.first == b.first; }))
    return market_fail(kCheckpointConflict);
  if (receipts.size() != first_pass.size()) return market_fail(kTradeEvidenceInvalid);
  auto scope_key = market_scope_key(scope);
  if (!scope_key) return std::unexpected(scope_key.error());
  std::map<std::string_view, const TypedReceipt*> by_stable_id;
  for (const auto& r : receipts) {
    auto text = receipt_body_serialize(r.receipt);
    if (!text) return std::unexpected(text.error());
    if (market_digest_hex(*text) != r.digest || !by_stable_id.emplace(r.receipt.stable_id, &r).second)
      return market_fail(kTradeEvidenceInvalid);
  }

  Evidence evidence;
  std::vector<PageResponse> pages;
  for (const auto& [key, original] : *first) {
    const TraversalPage& again = *second->at(key);
    if (again.list_at < original->page.observed_at || again.page.observed_at < original->page.observed_at)
      return market_fail(kCollectionClockInvalid);
    if (again.material_digest != original->material_digest ||
        market_page_material_digest(again.page) != market_page_material_digest(original->page))
      return market_fail(kCheckpointConflict);
    auto stored = by_stable_id.find(page_key_digest(*scope_key, run.run_id, key.first, key.second));
    if (stored == by_stable_id.end()) return market_fail(kTradeEvidenceInvalid);
    const TypedReceipt& receipt = *stored->second;
    auto rebuilt = receipt_body_build(*scope_key, run, original->page, original->typed, receipt.receipt.saved_at);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (rebuilt->digest != receipt.digest || receipt.receipt.saved_at < original->page.observed_at)
      return market_fail(kTradeEvidenceInvalid);
    evidence.entries.push_back(EvidenceEntry{std::string(key.first), key.second, page_response_digest(original->page),
                                             original->typed.digest, receipt.digest, receipt.receipt,
                                             original->material_digest, again.material_digest, original->list_at,
                                             again.list_at, again.page.observed_at, again.typed.body.size()});
    pages.push_back(original->page);
  }
  evidence.scope_digest = market_scope_digest(scope);
  evidence.ticket_digest = market_run_digest(run);
  evidence.pages_digest = market_pages_digest(run, pages);
  if (replay.empty()) return market_fail(kCollectionIncomplete);
  for (const auto& t : replay) evidence.verified_at = std::max(evidence.verified_at, t.page.observed_at);
  if (auto ok = market_evidence_entries_check(scope, run, pages, evidence); !ok) return std::unexpected(ok.error());
  return VerifiedTraversal{scope, run, std::move(evidence)};
}

MarketStatus market_evidence_entries_check(const MarketScope& scope, const MarketRunRecord& run,
                                           const std::vector<PageResponse>& pages, const Evidence& evidence) {
  return market_validation_evidence_test(scope, run, pages, evidence, market_trade_workroom_check);
}

MarketStatus market_trade_evidence_missing(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                           const std::vector<PageResponse>& pages, const Evidence& evidence) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  std::map<std::pair<std::string_view, std::uint32_t>, const EvidenceEntry*> entries;
  for (const auto& e : evidence.entries) entries.emplace(std::pair{std::string_view(e.category), e.page}, &e);
  for (const auto& page : pages) {
    auto pair = market_typed_page_pair_check(store, *key, run, page);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return market_fail(kTradeEvidenceMissing);
    auto entry = entries.find({std::string_view(page.category), page.page});
    if (entry == entries.end()) return market_fail(kTraversalEvidenceInvalid);
    if (entry->second->receipt_digest != (*pair)->receipt_digest) return market_fail(kTradeEvidenceInvalid);
  }
  return {};
}

MarketResult<bool> market_validation_evidence_check(MarketStore& store, const MarketScope& scope,
                                                    const MarketRunRecord& run,
                                                    const std::vector<PageResponse>& pages) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  struct Sizes {
    std::string mode;
    std::int64_t encoded = 0;
    std::int64_t length = 0;
  };
  auto sizes = store_query_one(
      store,
      "SELECT mode,encoded_bytes,length(CAST(body AS BLOB)) FROM market_validation_evidence WHERE scope_key=? AND "
      "run_id=?",
      {*key, run.run_id}, [](const base::Stmt& s) -> base::Result<Sizes> {
        auto mode = s.text(0);
        if (!mode) return std::unexpected(mode.error());
        auto encoded = s.i64(1);
        if (!encoded) return std::unexpected(encoded.error());
        auto length = s.i64(2);
        if (!length) return std::unexpected(length.error());
        return Sizes{std::move(*mode), *encoded, *length};
      });
  if (!sizes) return std::unexpected(sizes.error());
  if (!*sizes) return false;
  const Sizes& z = **sizes;
  if (z.mode != "verified_traversal" || z.encoded != z.length || z.length < 0 ||
      !evidence_within_cap(static_cast<std::size_t>(z.length)))
    return market_fail(kTraversalEvidenceInvalid);

  auto stored = store_query_one(
      store, "SELECT body,digest FROM market_validation_evidence WHERE scope_key=? AND run_id=?", {*key, run.run_id},
      [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
        auto body = s.text(0);
        if (!body) return std::unexpected(body.error());
        auto digest = s.text(1);
        if (!digest) return std::unexpected(digest.error());
        return std::pair{std::move(*body), std::move(*digest)};
      });
  if (!stored || !*stored) return market_storage_fail();
  const auto& [body, digest] = **stored;
  if (market_digest_hex(body) != digest) return market_fail(kTraversalEvidenceInvalid);
  auto evidence = evidence_parse(body);
  if (!evidence) return market_fail(kTraversalEvidenceInvalid);
  if (auto ok = market_evidence_entries_check(scope, run, pages, *evidence); !ok) return std::unexpected(ok.error());

  auto verified_at = store_query_one(store, "SELECT verified_at FROM market_runs WHERE scope_key=? AND run_id=?",
                                     {*key, run.run_id}, [](const base::Stmt& s) { return s.i64_opt(0); });
  if (!verified_at || !*verified_at) return market_storage_fail();
  if (!**verified_at || ***verified_at < evidence->verified_at) return market_fail(kCollectionClockInvalid);
  if (auto ok = market_trade_evidence_missing(store, scope, run, pages, *evidence); !ok)
    return std::unexpected(ok.error());
  return true;
}

}  // namespace nivra::market
