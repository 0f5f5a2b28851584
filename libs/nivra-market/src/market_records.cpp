#include "nivra-market/market_records.hpp"

#include <array>

#include "nivra-base/json_record.hpp"
#include "nivra-base/sha256.hpp"
#include "record_members.hpp"

namespace nivra::market {

namespace {

using base::JsonReader;
using base::JsonWriter;
using detail::kDefaulted;
using detail::kOptional;
using detail::kRequired;

// ---- MarketScope ----

const base::RecordMember<MarketScope> kScopeMembers[] = {
    NIVRA_RECORD_MEMBER(MarketScope, "workspace", workspace, kRequired),
    NIVRA_RECORD_MEMBER(MarketScope, "ownerHash", owner_hash, kRequired),
    NIVRA_RECORD_MEMBER(MarketScope, "memberHash", member_hash, kRequired),
    NIVRA_RECORD_MEMBER(MarketScope, "accountHash", account_hash, kRequired),
    NIVRA_RECORD_MEMBER(MarketScope, "driverHash", driver_hash, kRequired),
    NIVRA_RECORD_MEMBER(MarketScope, "credentialHash", credential_hash, kRequired),
    NIVRA_RECORD_MEMBER(MarketScope, "generation", generation, kRequired),
};
const base::RecordSpec<MarketScope> kScope{"MarketScope", kScopeMembers, detail::kObjectOnly};

// ---- MarketRunRecord (written only) ----

const base::RecordMember<MarketRunRecord> kRunMembers[] = {
    {"scope", kRequired, nullptr, [](JsonWriter& w, const MarketRunRecord& r) { market_scope_write(w, r.scope); }},
    NIVRA_RECORD_MEMBER(MarketRunRecord, "runId", run_id, kRequired),
    NIVRA_RECORD_MEMBER(MarketRunRecord, "task", task, kRequired),
    NIVRA_RECORD_MEMBER(MarketRunRecord, "startedAt", started_at, kRequired),
    NIVRA_RECORD_MEMBER(MarketRunRecord, "pageContractVersion", page_contract_version, kRequired),
};
const base::RecordSpec<MarketRunRecord> kRun{"MarketRunRecord", kRunMembers, detail::kObjectOnly};

// ---- TotalBasis and UnresolvedAsk ----

constexpr std::array<std::string_view, 3> kBasisNames = {"unknown", "business", "raw"};

base::JsonStatus read_basis(JsonReader& r, TotalBasis& out) {
  auto index = base::json_read_enum(r, kBasisNames, false);
  if (!index) return std::unexpected(index.error());
  out = static_cast<TotalBasis>(*index);
  return {};
}

const base::RecordMember<UnresolvedAsk> kUnresolvedMembers[] = {
    NIVRA_RECORD_MEMBER(UnresolvedAsk, "index", page_index, kRequired),
    NIVRA_RECORD_MEMBER(UnresolvedAsk, "askId", ask_id, kRequired),
    NIVRA_RECORD_MEMBER(UnresolvedAsk, "listDigest", list_digest, kRequired),
};
const base::RecordSpec<UnresolvedAsk> kUnresolved{"UnresolvedAsk", kUnresolvedMembers, detail::kObjectOnly};

// ---- PageResponse ----

const base::RecordMember<PageResponse> kPageMembers[] = {
    NIVRA_RECORD_MEMBER(PageResponse, "pageContractVersion", page_contract_version, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "category", category, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "page", page, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "cursor", cursor, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "nextCursor", next_cursor, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "total", total, kRequired),
    {"totalBasis", kRequired, [](JsonReader& r, PageResponse& p) { return read_basis(r, p.total_basis); },
     [](JsonWriter& w, const PageResponse& p) { w.string(total_basis_name(p.total_basis)); }},
    NIVRA_RECORD_MEMBER(PageResponse, "rawCount", raw_count, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "normalizationComplete", normalization_complete, kRequired),
    NIVRA_RECORD_MEMBER(PageResponse, "observedAt", observed_at, kRequired),
    {"rows", kRequired, [](JsonReader& r, PageResponse& p) { return business_observation_list_read(r, p.rows); },
     [](JsonWriter& w, const PageResponse& p) { business_observation_list_write(w, p.rows); }},
    {"unresolved", kDefaulted,
     [](JsonReader& r, PageResponse& p) {
       return base::json_read_list(r, p.unresolved,
                                   [](JsonReader& rr, UnresolvedAsk& u) { return base::json_read_record(rr, kUnresolved, u); });
     },
     [](JsonWriter& w, const PageResponse& p) {
       w.begin_array();
       for (const auto& u : p.unresolved) base::json_write_record(w, kUnresolved, u);
       w.end_array();
     },
     [](const PageResponse& p) { return p.unresolved.empty(); }},
};
const base::RecordSpec<PageResponse> kPage{"PageResponse", kPageMembers, detail::kObjectOnly};

// ---- PageCheckpoint ----

const base::RecordMember<PageCheckpoint> kCheckpointMembers[] = {
    NIVRA_RECORD_MEMBER(PageCheckpoint, "pageContractVersion", page_contract_version, kRequired),
    NIVRA_RECORD_MEMBER(PageCheckpoint, "page", page, kRequired),
    NIVRA_RECORD_MEMBER(PageCheckpoint, "nextCursor", next_cursor, kOptional),
    NIVRA_RECORD_MEMBER(PageCheckpoint, "closed", closed, kRequired),
    NIVRA_RECORD_MEMBER(PageCheckpoint, "total", total, kOptional),
    {"totalBasis", kRequired, [](JsonReader& r, PageCheckpoint& p) { return read_basis(r, p.total_basis); },
     [](JsonWriter& w, const PageCheckpoint& p) { w.string(total_basis_name(p.total_basis)); }},
    NIVRA_RECORD_MEMBER(PageCheckpoint, "savedRows", saved_rows, kRequired),
    NIVRA_RECORD_MEMBER(PageCheckpoint, "savedRawCount", saved_raw_count, kRequired),
};
const base::RecordSpec<PageCheckpoint> kCheckpoint{"PageCheckpoint", kCheckpointMembers, detail::kObjectOnly};

// ---- owned asks ----

const base::RecordMember<OwnedAsk> kOwnedMembers[] = {
    NIVRA_RECORD_MEMBER(OwnedAsk, "askId", ask_id, kRequired),
    NIVRA_RECORD_MEMBER(OwnedAsk, "productId", product_id, kRequired),
    NIVRA_RECORD_MEMBER(OwnedAsk, "option", option, kRequired),
    NIVRA_RECORD_MEMBER(OwnedAsk, "price", price, kRequired),
    NIVRA_RECORD_MEMBER(OwnedAsk, "revision", revision, kRequired),
    NIVRA_RECORD_MEMBER(OwnedAsk, "needsCheck", needs_check, kRequired),
    NIVRA_RECORD_MEMBER(OwnedAsk, "active", active, kRequired),
};
const base::RecordSpec<OwnedAsk> kOwned{"OwnedAsk", kOwnedMembers, detail::kObjectOnly};

const base::RecordMember<AskPriceChange> kChangeMembers[] = {
    NIVRA_RECORD_MEMBER(AskPriceChange, "commandId", command_id, kRequired),
    NIVRA_RECORD_MEMBER(AskPriceChange, "askId", ask_id, kRequired),
    NIVRA_RECORD_MEMBER(AskPriceChange, "productId", product_id, kRequired),
    NIVRA_RECORD_MEMBER(AskPriceChange, "option", option, kRequired),
    NIVRA_RECORD_MEMBER(AskPriceChange, "newPrice", new_price, kRequired),
    NIVRA_RECORD_MEMBER(AskPriceChange, "expectedRevision", expected_revision, kRequired),
};
const base::RecordSpec<AskPriceChange> kChange{"AskPriceChange", kChangeMembers, detail::kObjectOnly};

const base::RecordMember<MutationReceipt> kReceiptMembers[] = {
    NIVRA_RECORD_MEMBER(MutationReceipt, "commandId", command_id, kRequired),
    NIVRA_RECORD_MEMBER(MutationReceipt, "operation", operation, kRequired),
    NIVRA_RECORD_MEMBER(MutationReceipt, "askId", ask_id, kRequired),
    NIVRA_RECORD_MEMBER(MutationReceipt, "phase", phase, kRequired),
    NIVRA_RECORD_MEMBER(MutationReceipt, "revision", revision, kRequired),
    NIVRA_RECORD_MEMBER(MutationReceipt, "price", price, kOptional),
    NIVRA_RECORD_MEMBER(MutationReceipt, "replayed", replayed, kRequired),
};
const base::RecordSpec<MutationReceipt> kMutation{"MutationReceipt", kReceiptMembers, detail::kObjectOnly};

template <class R>
std::string text_of(const base::RecordSpec<R>& spec, const R& record) {
  return detail::compact_text([&](JsonWriter& w) { base::json_write_record(w, spec, record); });
}

}  // namespace

std::string market_scope_serialize(const MarketScope& scope) { return text_of(kScope, scope); }
void market_scope_write(base::JsonWriter& writer, const MarketScope& scope) {
  base::json_write_record(writer, kScope, scope);
}
base::JsonResult<MarketScope> market_scope_parse(std::string_view text) {
  return base::json_read_record_text(text, kScope);
}
base::JsonStatus market_scope_read(base::JsonReader& reader, MarketScope& out) {
  return base::json_read_record(reader, kScope, out);
}

std::string market_run_serialize(const MarketRunRecord& run) { return text_of(kRun, run); }
void market_run_write(base::JsonWriter& writer, const MarketRunRecord& run) { base::json_write_record(writer, kRun, run); }
std::string market_run_digest(const MarketRunRecord& run) { return market_digest_hex(market_run_serialize(run)); }

std::vector<std::string_view> market_task_categories(std::string_view task) {
  if (task == "active")
    return {"selling_bidding", "selling_pending", "selling_finished", "inventory_shipment_required",
            "inventory_shipped", "inventory_in_transit", "inventory_sold_pending", "inventory_payout_completed",
            "inventory_in_stock"};
  if (task == "history") return {"selling_finished", "inventory_payout_completed"};
  return {};
}

std::string_view total_basis_name(TotalBasis basis) { return kBasisNames[static_cast<std::size_t>(basis) % 3]; }

std::string page_response_serialize(const PageResponse& page) { return text_of(kPage, page); }
void page_response_write(base::JsonWriter& writer, const PageResponse& page) {
  base::json_write_record(writer, kPage, page);
}
base::JsonResult<PageResponse> page_response_parse(std::string_view text) { return base::json_read_record_text(text, kPage); }
base::JsonStatus page_response_read(base::JsonReader& reader, PageResponse& out) {
  return base::json_read_record(reader, kPage, out);
}
std::string page_response_digest(const PageResponse& page) { return market_digest_hex(page_response_serialize(page)); }

std::string market_page_material_digest(const PageResponse& page) {
  PageResponse copy = page;
  copy.observed_at = 0;
  for (auto& row : copy.rows) row.observed_at = 0;
  return page_response_digest(copy);
}

std::string page_checkpoint_serialize(const PageCheckpoint& checkpoint) { return text_of(kCheckpoint, checkpoint); }
base::JsonResult<PageCheckpoint> page_checkpoint_parse(std::string_view text) {
  return base::json_read_record_text(text, kCheckpoint);
}

std::string owned_ask_serialize(const OwnedAsk& ask) { return text_of(kOwned, ask); }
base::JsonResult<OwnedAsk> owned_ask_parse(std::string_view text) { return base::json_read_record_text(text, kOwned); }

std::string change_request_serialize(const AskPriceChange& change) { return text_of(kChange, change); }

std::string market_change_request_body(const MarketScope& scope, const AskPriceChange& change) {
  return "[" + market_scope_serialize(scope) + "," + change_request_serialize(change) + "]";
}

MarketResult<std::string> market_change_request_hash(const MarketScope& scope, const AskPriceChange& change) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const std::string text = change_request_serialize(change);
  if (text.empty()) return market_fail(kInvalidData);  // a text that is not UTF-8
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array().string(*key).raw(text).end_array();
  return digest.finish_hex();
}

std::string mutation_receipt_serialize(const MutationReceipt& receipt) { return text_of(kMutation, receipt); }
base::JsonResult<MutationReceipt> mutation_receipt_parse(std::string_view text) {
  return base::json_read_record_text(text, kMutation);
}

}  // namespace nivra::market
