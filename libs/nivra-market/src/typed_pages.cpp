#include "nivra-market/typed_pages.hpp"

#include <algorithm>
#include <utility>

#include "nivra-base/hex.hpp"
#include "nivra-market/run_pages.hpp"
#include "store_query.hpp"

namespace nivra::market {

namespace {

using detail::store_query_one;

struct PairSizes {
  std::int64_t body_bytes = 0;
  std::int64_t encoded_bytes = 0;
  std::optional<std::int64_t> receipt_bytes;
};

struct PairTexts {
  std::string body, digest, receipt, receipt_digest;
};

base::Result<std::string> text_column(const base::Stmt& s, int col) { return s.text(col); }

}  // namespace

MarketResult<std::optional<VerifiedTypedPair>> market_typed_page_pair_check(MarketStore& store,
                                                                            std::string_view scope_key,
                                                                            const MarketRunRecord& run,
                                                                            const PageResponse& page) {
  using Answer = std::optional<VerifiedTypedPair>;
  auto invalid = [] { return market_fail(kTradeEvidenceInvalid); };
  auto sizes = store_query_one(
      store,
      "SELECT length(CAST(p.body AS BLOB)),p.encoded_bytes,length(CAST(r.body AS BLOB)) FROM market_typed_pages p "
      "LEFT JOIN market_typed_receipts r USING(scope_key,run_id,category,page) WHERE p.scope_key=? AND p.run_id=? AND "
      "p.category=? AND p.page=?",
      {scope_key, run.run_id, page.category, page.page}, [](const base::Stmt& s) -> base::Result<PairSizes> {
        auto body = s.i64(0);
        if (!body) return std::unexpected(body.error());
        auto encoded = s.i64(1);
        if (!encoded) return std::unexpected(encoded.error());
        auto receipt = s.i64_opt(2);
        if (!receipt) return std::unexpected(receipt.error());
        return PairSizes{*body, *encoded, *receipt};
      });
  if (!sizes) return std::unexpected(sizes.error());
  if (!*sizes) {
    auto receipt_alone = store_query_one(
        store,
        "SELECT EXISTS(SELECT 1 FROM market_typed_receipts WHERE scope_key=? AND run_id=? AND category=? AND page=?)",
        {scope_key, run.run_id, page.category, page.page}, [](const base::Stmt& s) { return s.flag(0); });
    if (!receipt_alone || !*receipt_alone) return market_storage_fail();
    if (**receipt_alone) return invalid();
    return Answer{};
  }
  const PairSizes& z = **sizes;
  if (static_cast<std::uint64_t>(z.encoded_bytes) > kTypedPageMaxBytes || z.body_bytes < 0 ||
      z.encoded_bytes != z.body_bytes || !z.receipt_bytes || *z.receipt_bytes > static_cast<std::int64_t>(kReceiptMaxBytes))
    return invalid();

  auto texts = store_query_one(
      store,
      "SELECT p.body,p.digest,r.body,r.digest FROM market_typed_pages p JOIN market_typed_receipts r "
      "USING(scope_key,run_id,category,page) WHERE p.scope_key=? AND p.run_id=? AND p.category=? AND p.page=?",
      {scope_key, run.run_id, page.category, page.page}, [](const base::Stmt& s) -> base::Result<PairTexts> {
        PairTexts t;
        for (auto [col, out] : {std::pair{0, &t.body}, {1, &t.digest}, {2, &t.receipt}, {3, &t.receipt_digest}}) {
          auto v = text_column(s, col);
          if (!v) return std::unexpected(v.error());
          *out = std::move(*v);
        }
        return t;
      });
  if (!texts || !*texts) return market_storage_fail();
  const PairTexts& t = **texts;
  auto verified = typed_page_pair_verify(t.body, t.digest, z.encoded_bytes, t.receipt, t.receipt_digest, scope_key,
                                         run, page);
  if (!verified) return std::unexpected(verified.error());
  return Answer(std::move(*verified));
}

namespace {

// The workroom check's reads: the store must be sound (else TRADE_EVIDENCE_INVALID) and
// its totals are returned.
MarketResult<MarketTypedTotals> typed_totals_read(MarketStore& store, std::string_view scope_key,
                                                  std::string_view run_id) {
  struct Totals {
    std::int64_t pages = 0, store_bytes = 0, run_bytes = 0;
    bool size_broken = false;
  };
  auto totals = store_query_one(
      store,
      "SELECT count(*),coalesce(sum(encoded_bytes),0),coalesce(sum(CASE WHEN scope_key=? AND run_id=? THEN "
      "encoded_bytes ELSE 0 END),0),coalesce(max(encoded_bytes<0 OR encoded_bytes!=length(CAST(body AS BLOB))),0) "
      "FROM market_typed_pages",
      {scope_key, run_id}, [](const base::Stmt& s) -> base::Result<Totals> {
        Totals t;
        for (auto [col, out] : {std::pair{0, &t.pages}, {1, &t.store_bytes}, {2, &t.run_bytes}}) {
          auto v = s.i64(col);
          if (!v) return std::unexpected(v.error());
          *out = *v;
        }
        auto flag = s.flag(3);
        if (!flag) return std::unexpected(flag.error());
        t.size_broken = *flag;
        return t;
      });
  if (!totals || !*totals) return market_storage_fail();
  auto receipts = store_query_one(store, "SELECT count(*) FROM market_typed_receipts", {},
                                  [](const base::Stmt& s) { return s.i64(0); });
  if (!receipts || !*receipts) return market_storage_fail();
  auto unpaired = store_query_one(
      store,
      "SELECT EXISTS(SELECT 1 FROM market_typed_pages p LEFT JOIN market_typed_receipts r "
      "USING(scope_key,run_id,category,page) WHERE r.run_id IS NULL) OR EXISTS(SELECT 1 FROM market_typed_receipts r "
      "LEFT JOIN market_typed_pages p USING(scope_key,run_id,category,page) WHERE p.run_id IS NULL)",
      {}, [](const base::Stmt& s) { return s.flag(0); });
  if (!unpaired || !*unpaired) return market_storage_fail();

  const Totals& t = **totals;
  if (t.pages < 0 || t.store_bytes < 0 || t.run_bytes < 0 || t.pages != **receipts || t.size_broken || **unpaired)
    return market_fail(kTradeEvidenceInvalid);
  return MarketTypedTotals{t.pages, t.store_bytes, t.run_bytes};
}

MarketStatus typed_limits_check(const MarketTypedTotals& t, std::int64_t new_bytes, const TypedWorkroomLimits& limits) {
  std::int64_t sum = 0;
  if (t.pages >= limits.store_pages) return market_fail(kTradeWorkroomLimit);
  if (__builtin_add_overflow(t.store_bytes, new_bytes, &sum) || sum > limits.store_bytes)
    return market_fail(kTradeWorkroomLimit);
  if (__builtin_add_overflow(t.run_bytes, new_bytes, &sum) || sum > limits.run_bytes)
    return market_fail(kTradeWorkroomLimit);
  return {};
}

}  // namespace

MarketStatus market_typed_pages_workroom_check(MarketStore& store, std::string_view scope_key,
                                               std::string_view run_id, std::int64_t new_bytes,
                                               const TypedWorkroomLimits& limits) {
  auto totals = typed_totals_read(store, scope_key, run_id);
  if (!totals) return std::unexpected(totals.error());
  return typed_limits_check(*totals, new_bytes, limits);
}

MarketStatus market_typed_page_pair_save(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                         const TypedPageRows& rows, const TypedWorkroomLimits& limits) {
  // Held here from the start, so every refusal and failure below leaves the handle without one.
  std::shared_ptr<MarketRunMemo> held = std::exchange(store.run_memo, nullptr);
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const auto new_bytes = static_cast<std::int64_t>(rows.body.size());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  auto memo = market_run_memo_take(store, std::move(held), *key, scope, run);
  if (!memo) return std::unexpected(memo.error());
  MarketTypedTotals totals;
  if (*memo && (*memo)->typed) {
    totals = *(*memo)->typed;
  } else {
    auto read = typed_totals_read(store, *key, run.run_id);
    if (!read) return std::unexpected(read.error());
    totals = *read;
  }
  if (auto ok = typed_limits_check(totals, new_bytes, limits); !ok) return ok;
  if (auto r = detail::store_exec(store, "INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
                                  {*key, run.run_id, rows.category, rows.page, rows.body, rows.digest, new_bytes});
      !r)
    return std::unexpected(r.error());
  if (auto r = detail::store_exec(store, "INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
                                  {*key, run.run_id, rows.category, rows.page, rows.receipt, rows.receipt_digest});
      !r)
    return std::unexpected(r.error());
  if (*memo) {
    // The two rows just written are the only change since the memo's mark: a paired
    // typed page whose encoded_bytes the table's CHECK holds to its body's length.
    (*memo)->typed = MarketTypedTotals{totals.pages + 1, totals.store_bytes + new_bytes, totals.run_bytes + new_bytes};
    auto mark = market_store_mark(store);
    if (!mark) return std::unexpected(mark.error());
    (*memo)->mark = *mark;
  }
  if (auto ok = market_store_commit(*tx); !ok) return ok;
  store.run_memo = std::move(*memo);
  return {};
}

MarketResult<std::optional<ResumeMaterial>> market_run_resume_material_load(
    MarketStore& store, std::string_view scope_key, const MarketRunRecord& run,
    const std::vector<std::string>& skip_categories) {
  using Answer = std::optional<ResumeMaterial>;
  const MarketScope scope = run.scope;
  auto loaded = market_run_pages_and_cursors_load(store, scope, run);
  if (!loaded) return std::unexpected(loaded.error());

  ResumeMaterial material{run, {}, std::move(loaded->cursors), 0};
  for (auto& page : loaded->pages) {
    if (std::find(skip_categories.begin(), skip_categories.end(), page.category) != skip_categories.end()) continue;
    auto pair = market_typed_page_pair_check(store, scope_key, run, page);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return market_fail(kTradeEvidenceMissing);
    auto body = store_query_one(
        store, "SELECT body,digest FROM market_typed_pages WHERE scope_key=? AND run_id=? AND category=? AND page=?",
        {scope_key, run.run_id, page.category, page.page},
        [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
          auto b = s.text(0);
          if (!b) return std::unexpected(b.error());
          auto d = s.text(1);
          if (!d) return std::unexpected(d.error());
          return std::pair{std::move(*b), std::move(*d)};
        });
    if (!body || !*body) return market_storage_fail();
    auto resume = store_query_one(
        store,
        "SELECT list_digest,details_digest,traversal_material,evidence_bytes FROM market_page_resume WHERE "
        "scope_key=? AND run_id=? AND category=? AND page=?",
        {scope_key, run.run_id, page.category, page.page}, [](const base::Stmt& s) -> base::Result<PageResumeEvidence> {
          PageResumeEvidence r;
          for (auto [col, out] : {std::pair{0, &r.list_digest}, {1, &r.details_digest}, {2, &r.traversal_material}}) {
            auto v = s.text(col);
            if (!v) return std::unexpected(v.error());
            *out = std::move(*v);
          }
          auto bytes = s.i64(3);
          if (!bytes) return std::unexpected(bytes.error());
          r.evidence_bytes = *bytes < 0 ? 0 : static_cast<std::uint64_t>(*bytes);
          return r;
        });
    if (!resume) return std::unexpected(resume.error());
    if (!*resume) return Answer{};
    const PageResumeEvidence& row = **resume;
    if (!base::is_lower_hex(row.list_digest, 64) || !base::is_lower_hex(row.details_digest, 64) ||
        !base::is_lower_hex(row.traversal_material, 64) || row.evidence_bytes > kTypedPageMaxBytes)
      return Answer{};
    auto typed = typed_page_body_check(page, (*body)->first, (*body)->second, row);
    if (!typed) return std::unexpected(typed.error());
    material.latest_saved_at = std::max(material.latest_saved_at, (*pair)->receipt.saved_at);
    material.entries.push_back(ResumeEntry{std::move(page), std::move(**pair), std::move(*typed)});
  }
  return Answer(std::move(material));
}

}  // namespace nivra::market
