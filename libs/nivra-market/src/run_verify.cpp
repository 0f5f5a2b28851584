#include "nivra-market/run_verify.hpp"

#include <map>
#include <utility>

#include "nivra-market/commit_gate.hpp"
#include "nivra-market/page_checkpoints.hpp"
#include "nivra-market/typed_pages.hpp"
#include "store_query.hpp"

namespace nivra::market {

using detail::store_query_one;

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
