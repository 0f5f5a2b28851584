#include "nivra-market/stored_trade.hpp"

#include <algorithm>
#include <set>

#include "nivra-base/hex.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-market/kream_json.hpp"
#include "nivra-market/kream_read.hpp"
#include "record_members.hpp"

namespace nivra::market {

namespace {

using base::JsonReader;
using base::JsonWriter;
using detail::kOptional;
using detail::kRequired;
using Row = TradeEvidenceRow;

// ---- small readers ----

base::JsonStatus read_u8(JsonReader& r, std::uint8_t& out) {
  std::uint64_t v = 0;
  if (auto ok = base::json_read_into(r, v); !ok) return ok;
  if (v > 255) return base::json_fail(base::JsonErrorKind::kInvalidValue, r.token_offset(), "an 8-bit number");
  out = static_cast<std::uint8_t>(v);
  return {};
}

const base::RecordMember<Reference> kReferenceMembers[] = {
    {"role", kRequired, [](JsonReader& r, Reference& v) { return read_u8(r, v.role); },
     [](JsonWriter& w, const Reference& v) { w.u64(v.role); }},
    NIVRA_RECORD_MEMBER(Reference, "value", value, kRequired),
    NIVRA_RECORD_MEMBER(Reference, "source", source, kRequired),
    {"origin", kRequired, [](JsonReader& r, Reference& v) { return read_u8(r, v.origin); },
     [](JsonWriter& w, const Reference& v) { w.u64(v.origin); }},
};
const base::RecordSpec<Reference> kReference{"Reference", kReferenceMembers, detail::kObjectOnly};

const base::RecordMember<Cycle> kCycleMembers[] = {
    NIVRA_RECORD_MEMBER(Cycle, "original", original, kRequired),
    NIVRA_RECORD_MEMBER(Cycle, "absolute", absolute, kRequired),
};
const base::RecordSpec<Cycle> kCycle{"Cycle", kCycleMembers, detail::kObjectOnly};

const base::RecordMember<Date> kDateMembers[] = {
    NIVRA_RECORD_MEMBER(Date, "source", source, kRequired),
    NIVRA_RECORD_MEMBER(Date, "original", original, kRequired),
    NIVRA_RECORD_MEMBER(Date, "business_day", business_day, kRequired),
};
const base::RecordSpec<Date> kDate{"Date", kDateMembers, detail::kObjectOnly};

template <class T>
base::JsonStatus read_optional_record(JsonReader& r, std::optional<T>& out, const base::RecordSpec<T>& spec) {
  return base::json_read_optional(r, out, [&](JsonReader& rr, T& v) { return base::json_read_record(rr, spec, v); });
}

template <class T>
void write_optional_record(JsonWriter& w, const std::optional<T>& v, const base::RecordSpec<T>& spec) {
  if (v)
    base::json_write_record(w, spec, *v);
  else
    w.null();
}

#define NIVRA_ROW_CYCLE(name, field)                                                               \
  base::RecordMember<Row> {                                                                        \
    name, kOptional, [](JsonReader& r, Row& o) { return read_optional_record(r, o.field, kCycle); }, \
        [](JsonWriter& w, const Row& o) { write_optional_record(w, o.field, kCycle); }             \
  }
#define NIVRA_ROW_DATE(name, field)                                                               \
  base::RecordMember<Row> {                                                                       \
    name, kOptional, [](JsonReader& r, Row& o) { return read_optional_record(r, o.field, kDate); }, \
        [](JsonWriter& w, const Row& o) { write_optional_record(w, o.field, kDate); }             \
  }
#define NIVRA_ROW_LEFT_OUT(name, field)                                                                          \
  base::RecordMember<Row> {                                                                                      \
    name, kOptional, [](JsonReader& r, Row& o) { return base::json_read_into(r, o.field); },                     \
        [](JsonWriter& w, const Row& o) { base::json_write_value(w, o.field); },                                 \
        [](const Row& o) { return !o.field.has_value(); }                                                        \
  }

const base::RecordMember<Row> kRowMembers[] = {
    NIVRA_RECORD_MEMBER(Row, "row_index", row_index, kRequired),
    NIVRA_RECORD_MEMBER(Row, "page_index", page_index, kRequired),
    {"category", kRequired,
     [](JsonReader& r, Row& o) {
       std::uint8_t v = 0;
       auto ok = read_u8(r, v);
       o.category = static_cast<MarketCategory>(v);
       return ok;
     },
     [](JsonWriter& w, const Row& o) { w.u64(market_category_value(o.category)); }},
    {"row", kRequired, [](JsonReader& r, Row& o) { return business_observation_read(r, o.row); },
     [](JsonWriter& w, const Row& o) { business_observation_write(w, o.row); }},
    {"references", kRequired,
     [](JsonReader& r, Row& o) {
       return base::json_read_list(r, o.references,
                                   [](JsonReader& rr, Reference& v) { return base::json_read_record(rr, kReference, v); });
     },
     [](JsonWriter& w, const Row& o) {
       w.begin_array();
       for (const auto& ref : o.references) base::json_write_record(w, kReference, ref);
       w.end_array();
     }},
    NIVRA_ROW_CYCLE("list_cycle", list_cycle),
    NIVRA_ROW_CYCLE("detail_cycle", detail_cycle),
    NIVRA_ROW_DATE("list_trade_date", list_trade_date),
    NIVRA_ROW_DATE("detail_trade_date", detail_trade_date),
    NIVRA_ROW_DATE("list_settled_date", list_settled_date),
    NIVRA_ROW_DATE("detail_settled_date", detail_settled_date),
    NIVRA_RECORD_MEMBER(Row, "list_observed_at_seconds", list_observed_at_seconds, kRequired),
    NIVRA_RECORD_MEMBER(Row, "detail_observed_at_seconds", detail_observed_at_seconds, kOptional),
    NIVRA_RECORD_MEMBER(Row, "business_material_digest", business_material_digest, kRequired),
    NIVRA_RECORD_MEMBER(Row, "evidence_digest", evidence_digest, kRequired),
    NIVRA_ROW_LEFT_OUT("detail_read_at", detail_read_at),
    NIVRA_ROW_LEFT_OUT("list_signature", list_signature),
    NIVRA_ROW_LEFT_OUT("ship_deadline", ship_deadline),
    NIVRA_ROW_LEFT_OUT("listed_ask", listed_ask),
};
#undef NIVRA_ROW_CYCLE
#undef NIVRA_ROW_DATE
#undef NIVRA_ROW_LEFT_OUT
const base::RecordSpec<Row> kRow{"Row", kRowMembers, detail::kObjectOnly};

// The stored bodies also take the positional form; no writer produces it.
constexpr base::RecordPolicy kBodyPolicy{};

const base::RecordMember<PageBody> kPageBodyMembers[] = {
    NIVRA_RECORD_MEMBER(PageBody, "version", version, kRequired),
    {"page", kRequired, [](JsonReader& r, PageBody& b) { return page_response_read(r, b.page); },
     [](JsonWriter& w, const PageBody& b) { page_response_write(w, b.page); }},
    {"rows", kRequired, [](JsonReader& r, PageBody& b) { return row_evidence_list_read(r, b.rows); },
     [](JsonWriter& w, const PageBody& b) {
       w.begin_array();
       for (const auto& row : b.rows) row_evidence_write(w, row);
       w.end_array();
     }},
};
const base::RecordSpec<PageBody> kPageBody{"PageBody", kPageBodyMembers, kBodyPolicy};

const base::RecordMember<ReceiptBody> kReceiptMembers[] = {
    NIVRA_RECORD_MEMBER(ReceiptBody, "version", version, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "stable_id", stable_id, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "ticket_digest", ticket_digest, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "page_digest", page_digest, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "typed_digest", typed_digest, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "encoded_bytes", encoded_bytes, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "rows", rows, kRequired),
    NIVRA_RECORD_MEMBER(ReceiptBody, "saved_at", saved_at, kRequired),
};
const base::RecordSpec<ReceiptBody> kReceipt{"ReceiptBody", kReceiptMembers, kBodyPolicy};

bool decimal_id(std::string_view text) { return base::decimal_id_u64(text).has_value(); }

bool token_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool date_text_ok(std::string_view text) {
  if (text.size() == 10) return base::calendar_date_parse(text).has_value();
  return base::rfc3339_parse(text).has_value();
}

const Reference* first_of_role(const Row& row, std::uint8_t role) {
  for (const auto& r : row.references)
    if (r.role == role) return &r;
  return nullptr;
}

bool cycle_ok(const Cycle& c) {
  if (c.original.size() > 80) return false;
  auto instant = base::rfc3339_parse(c.original);
  if (!instant) return false;
  auto absolute = base::rfc3339_utc_text(*instant, base::UtcSuffix::z, base::FractionDigits::fewest);
  return absolute && *absolute == c.absolute;
}

bool date_ok(const Date& d, std::span<const std::string_view> sources) {
  if (std::find(sources.begin(), sources.end(), d.source) == sources.end()) return false;
  auto day = kream_business_day(d.original);
  return day && *day == d.business_day;
}

bool effective_day_matches(const std::optional<Date>& detail, const std::optional<Date>& list,
                           const std::optional<std::string>& day) {
  const std::optional<Date>& date = detail ? detail : list;
  if (!date) return !day;
  return day && *day == date->business_day;
}

MarketStatus row_check(const Row& row, std::size_t i, const PageResponse& page, MarketCategory category) {
  auto invalid = [] { return market_fail(kTradeEvidenceInvalid); };
  const BusinessObservation& o = row.row;
  if (auto ok = market_business_observation_check(o); !ok) return ok;
  if (!o.product_id || !decimal_id(*o.product_id) || !o.product_name || !o.model_code || !o.size) return invalid();
  if (o.status == "settled" && (!o.payout || !o.sale_date || !o.settled_date)) return invalid();
  const std::uint64_t entries = page.rows.size() + page.unresolved.size();
  if (row.row_index != i || row.page_index >= entries || row.category != category || o != page.rows[i])
    return invalid();
  if (row.list_observed_at_seconds < 1 || row.list_observed_at_seconds > page.observed_at) return invalid();
  if (row.references.size() > kRowReferencesMax) return invalid();
  if (row.detail_observed_at_seconds) {
    const std::int64_t d = *row.detail_observed_at_seconds;
    if (row.list_observed_at_seconds > d || d > page.observed_at || o.observed_at != d) return invalid();
    if (row.detail_read_at && (*row.detail_read_at < 1 || *row.detail_read_at > d)) return invalid();
  } else {
    if (o.observed_at != row.list_observed_at_seconds || row.detail_read_at) return invalid();
  }
  if (row.list_signature && !base::is_lower_hex(*row.list_signature, 64)) return invalid();
  if (row.ship_deadline) {
    if (row.ship_deadline->size() > 40) return invalid();
    auto instant = base::rfc3339_parse(*row.ship_deadline);
    if (!instant || instant->leap_second) return invalid();
    auto utc = base::rfc3339_utc_text(base::UtcInstant{instant->seconds, 0, false}, base::UtcSuffix::z,
                                      base::FractionDigits::none);
    if (!utc || *utc != *row.ship_deadline) return invalid();
  }
  const Reference* ask = first_of_role(row, 0);
  const Reference* order = first_of_role(row, 1);
  if (row.listed_ask) {
    if (category != MarketCategory::kInventoryInStock || o.kind != "inventory" || ask || !order ||
        order->value != *row.listed_ask || !decimal_id(*row.listed_ask))
      return invalid();
  }
  for (const auto& ref : row.references) {
    if (ref.origin > 1 || (ref.origin == 1 && !row.detail_observed_at_seconds)) return invalid();
    if (!reference_source_allowed(ref.role, ref.origin == 1, ref.source)) return invalid();
    if (ref.value != first_of_role(row, ref.role)->value) return invalid();
    if (auto ok = market_id_text_check(ref.value); !ok) return ok;
    if (ref.role <= 1 ? !decimal_id(ref.value) : !token_text(ref.value)) return invalid();
    if (ref.value.size() > 3 && ref.value.starts_with("A-SW")) {
      const Reference* base_ref = order ? order : ask;
      if (!base_ref || ref.value.substr(4) != base_ref->value) return invalid();
    }
  }
  if (ask && order && ask->value != order->value) return invalid();
  for (const auto* cycle : {&row.list_cycle, &row.detail_cycle})
    if (*cycle && !cycle_ok(**cycle)) return invalid();
  if (row.list_cycle && row.detail_cycle && row.list_cycle->absolute != row.detail_cycle->absolute) return invalid();
  if (!row.detail_observed_at_seconds && (row.detail_cycle || row.detail_trade_date || row.detail_settled_date))
    return invalid();
  for (const auto* date : {&row.list_trade_date, &row.detail_trade_date})
    if (*date && !date_ok(**date, kTradeDatePaths)) return invalid();
  for (const auto* date : {&row.list_settled_date, &row.detail_settled_date})
    if (*date && !date_ok(**date, kSettledDatePaths)) return invalid();
  if (!effective_day_matches(row.detail_trade_date, row.list_trade_date, o.sale_date) ||
      !effective_day_matches(row.detail_settled_date, row.list_settled_date, o.settled_date))
    return invalid();
  Row recomputed = row;
  trade_evidence_digests(recomputed);
  if (recomputed.business_material_digest != row.business_material_digest ||
      recomputed.evidence_digest != row.evidence_digest)
    return invalid();
  return {};
}

// A stored body counts only when the writer gives it back byte for byte.
MarketStatus canonical_body(const PageBody& parsed, std::string_view body) {
  auto again = page_body_encode(parsed);
  if (!again) return std::unexpected(again.error());
  if (*again != body) return market_fail(kTradeEvidenceInvalid);
  return {};
}

std::string_view family_of(std::string_view category) {
  return category.starts_with("selling_") ? "selling" : "inventory";
}

}  // namespace

// ---------------------------------------------------------------- rows

void row_evidence_write(base::JsonWriter& writer, const TradeEvidenceRow& row) {
  base::json_write_record(writer, kRow, row);
}

std::string row_evidence_serialize(const TradeEvidenceRow& row) {
  return detail::compact_text([&](JsonWriter& w) { row_evidence_write(w, row); });
}

base::JsonStatus row_evidence_read(base::JsonReader& reader, TradeEvidenceRow& out) {
  return base::json_read_record(reader, kRow, out);
}

base::JsonStatus row_evidence_list_read(base::JsonReader& reader, std::vector<TradeEvidenceRow>& out) {
  std::vector<TradeEvidenceRow> rows;
  auto ok = base::json_read_list(reader, rows, [](JsonReader& r, TradeEvidenceRow& row) { return row_evidence_read(r, row); });
  if (!ok) return ok;
  out = std::move(rows);
  return {};
}

base::JsonResult<TradeEvidenceRow> row_evidence_parse(std::string_view text) {
  return base::json_read_record_text(text, kRow);
}

std::vector<ReferenceTriple> trade_reference_triples(const std::vector<Reference>& references) {
  std::vector<ReferenceTriple> out;
  for (const auto& r : references)
    if (r.origin == 0) out.push_back(ReferenceTriple{r.value, r.role, r.source});
  return out;
}

// ---------------------------------------------------------------- bodies

MarketResult<std::string> page_body_encode(const PageBody& body) {
  std::string text = detail::compact_text([&](JsonWriter& w) { base::json_write_record(w, kPageBody, body); });
  if (text.empty()) return market_fail(kInvalidData);
  return text;
}

void receipt_body_write(base::JsonWriter& writer, const ReceiptBody& receipt) {
  base::json_write_record(writer, kReceipt, receipt);
}

MarketResult<std::string> receipt_body_serialize(const ReceiptBody& receipt) {
  std::string text = detail::compact_text([&](JsonWriter& w) { receipt_body_write(w, receipt); });
  if (text.empty()) return market_fail(kInvalidData);
  return text;
}

base::JsonResult<PageBody> page_body_parse(std::string_view text) { return base::json_read_record_text(text, kPageBody); }
base::JsonResult<ReceiptBody> receipt_body_parse(std::string_view text) {
  return base::json_read_record_text(text, kReceipt);
}
base::JsonStatus receipt_body_read(base::JsonReader& reader, ReceiptBody& out) {
  return base::json_read_record(reader, kReceipt, out);
}

// ---------------------------------------------------------------- checks

MarketStatus market_business_observation_check(const BusinessObservation& o) {
  if (auto ok = market_id_text_check(o.external_id); !ok) return ok;
  if (o.product_id)
    if (auto ok = market_id_text_check(*o.product_id); !ok) return ok;
  if (o.kind != "selling" && o.kind != "inventory") return market_fail(kInvalidData);
  if (o.observed_at < 0) return market_fail(kInvalidData);
  for (const auto* text : {&o.product_name, &o.model_code, &o.size})
    if (*text)
      if (auto ok = market_long_text_check(**text); !ok) return ok;
  for (const auto* amount : {&o.sale_price, &o.fee, &o.payout})
    if (*amount && (**amount < 0 || **amount > kMoneyMax)) return market_fail(kInvalidData);
  for (const auto* date : {&o.sale_date, &o.settled_date})
    if (*date && !date_text_ok(**date)) return market_fail(kInvalidData);
  if (o.cancel_reason && market_token_invalid(*o.cancel_reason)) return market_fail(kInvalidData);
  static constexpr std::string_view kStatuses[] = {
      "bid", "sale", "settled", "unknown", "received", "canceled", "in_stock", "receiving", "inspecting",
      "storage_waiting", "storage_expired", "warehouse_moving", "return_requested", "inspection_passed",
      "inspection_failed", "shipping_requested", "shipping_completed", "storage_retrieving"};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), o.status) == std::end(kStatuses))
    return market_fail(kInvalidData);
  if (o.status == "storage_retrieving" || o.status == "storage_expired") {
    if (o.kind != "inventory" || o.sale_price || o.fee || o.payout || o.sale_date || o.settled_date || o.cancel_reason)
      return market_fail(kInvalidData);
  }
  return {};
}

MarketResult<PageResponse> market_page_response(const NormalizedListPage& n, std::uint32_t page,
                                                const std::optional<std::string>& cursor) {
  auto invalid = [] { return market_fail(kInvalidData); };
  if (page < 1 || page > 100 || cursor.has_value() != (page != 1) || (page == 100 && n.next_cursor)) return invalid();
  const std::uint64_t entries = n.observations.size() + n.unresolved.size();
  std::uint64_t accounted = 0;
  if (entries > 50 || n.running_raw_count > kReplyMaxElements ||
      __builtin_add_overflow(n.raw_before, entries, &accounted) || accounted != n.running_raw_count)
    return invalid();
  if (!n.unresolved.empty() && n.category < 2) return invalid();
  if (n.total && *n.total > kReplyMaxElements) return invalid();
  if (n.observed_at < 1 || n.observed_at > 8'210'266'876'799) return invalid();
  const auto category = market_category_from_value(n.category);
  if (!category) return invalid();
  if (cursor && !kream_read_token_checked(*cursor)) return invalid();
  if (n.next_cursor) {
    if (!kream_read_token_checked(*n.next_cursor)) return invalid();
    if ((cursor && *n.next_cursor == *cursor) || (page == 1 && *n.next_cursor == "1")) return invalid();
  }
  const std::string_view kind = market_category_kind(*category);
  for (const auto& o : n.observations) {
    if (auto ok = market_business_observation_check(o); !ok) return std::unexpected(ok.error());
    if (o.observed_at < 1 || o.observed_at > n.observed_at || o.kind != kind) return invalid();
  }
  PageResponse out;
  out.total = n.total;
  out.category = std::string(market_category_name(*category));
  out.rows = n.observations;
  for (const auto& u : n.unresolved) out.unresolved.push_back(UnresolvedAsk{u.ask_id, u.list_digest, {}, u.page_index});
  out.cursor = cursor;
  out.next_cursor = n.next_cursor;
  out.raw_count = n.running_raw_count;
  out.observed_at = n.observed_at;
  out.page_contract_version = kPageContractVersion;
  out.page = page;
  out.normalization_complete = true;
  out.total_basis = TotalBasis::kUnknown;
  return out;
}

MarketResult<TypedPage> market_trade_rows_check(const NormalizedListPage& n, const PageResponse& stored) {
  if (stored.cursor && !kream_read_token_checked(*stored.cursor)) return market_fail(kTradeEvidenceInvalid);
  auto page = market_page_response(n, stored.page, stored.cursor);
  if (!page) return std::unexpected(page.error());
  if (*page != stored) return market_fail(kTradeEvidenceInvalid);
  PageBody body{1, stored, {}};
  for (std::size_t i = 0; i < n.trade_rows.size() && i < stored.rows.size(); ++i) {
    TradeEvidenceRow row = n.trade_rows[i];
    row.row = stored.rows[i];
    body.rows.push_back(std::move(row));
  }
  if (auto ok = page_body_check(body, stored); !ok) return std::unexpected(ok.error());
  auto text = page_body_encode(body);
  if (!text) return std::unexpected(text.error());
  if (!typed_page_within_cap(text->size())) return market_fail(kTradeWorkroomLimit);
  std::string digest = market_digest_hex(*text);
  return TypedPage{stored, std::move(*text), std::move(digest), std::nullopt};
}

MarketStatus page_body_check(const PageBody& body, const PageResponse& page) {
  auto invalid = [] { return market_fail(kTradeEvidenceInvalid); };
  if (body.version != 1 || body.page != page || body.rows.size() != page.rows.size() ||
      page.rows.size() + page.unresolved.size() > 50 || page.raw_count > kReplyMaxElements ||
      !page.normalization_complete || page.total_basis != TotalBasis::kUnknown)
    return invalid();
  const auto category = market_category_parse(page.category);
  std::set<std::uint64_t> indexes;
  for (std::size_t i = 0; i < body.rows.size(); ++i) {
    if (!category) {
      if (auto ok = market_business_observation_check(body.rows[i].row); !ok) return ok;
      return invalid();
    }
    if (auto ok = row_check(body.rows[i], i, page, *category); !ok) return ok;
    if (!indexes.insert(body.rows[i].page_index).second) return invalid();
  }
  std::set<std::string> asks;
  for (const auto& u : page.unresolved) {
    if (!category || market_category_value(*category) < 2 || !decimal_id(u.ask_id) ||
        !base::is_lower_hex(u.list_digest, 64) || !indexes.insert(u.page_index).second || !asks.insert(u.ask_id).second)
      return invalid();
  }
  return {};
}

void typed_page_resume_set(TypedPage& typed, const std::optional<std::string>& list_digest,
                           const std::optional<std::string>& details_digest,
                           const std::optional<std::string>& traversal_material, std::uint64_t evidence_bytes) {
  typed.resume.reset();
  if (!list_digest || !details_digest || !traversal_material) return;
  if (!base::is_lower_hex(*list_digest, 64) || !base::is_lower_hex(*details_digest, 64) ||
      !base::is_lower_hex(*traversal_material, 64) || evidence_bytes > kTypedPageMaxBytes)
    return;
  typed.resume = PageResumeEvidence{*list_digest, *details_digest, *traversal_material, evidence_bytes};
}

MarketResult<TypedPage> typed_page_body_check(const PageResponse& page, std::string_view body, std::string_view digest,
                                              std::optional<PageResumeEvidence> resume) {
  if (!typed_page_within_cap(body.size()) || market_digest_hex(body) != digest) return market_fail(kTradeEvidenceInvalid);
  auto parsed = page_body_parse(body);
  if (!parsed) return market_fail(kTradeEvidenceInvalid);
  if (auto ok = page_body_check(*parsed, page); !ok) return std::unexpected(ok.error());
  if (auto ok = canonical_body(*parsed, body); !ok) return std::unexpected(ok.error());
  return TypedPage{page, std::string(body), std::string(digest), std::move(resume)};
}

MarketStatus trade_evidence_digest_check(const TypedPage& typed, const PageResponse& page) {
  if (typed.page != page || !typed_page_within_cap(typed.body.size()) || market_digest_hex(typed.body) != typed.digest)
    return market_fail(kTradeEvidenceInvalid);
  return {};
}

MarketResult<std::vector<std::string>> trade_evidence_verify(const TypedPage& typed) {
  if (auto ok = trade_evidence_digest_check(typed, typed.page); !ok) return std::unexpected(ok.error());
  auto parsed = page_body_parse(typed.body);
  if (!parsed) return market_fail(kTradeEvidenceInvalid);
  if (auto ok = page_body_check(*parsed, typed.page); !ok) return std::unexpected(ok.error());
  if (auto ok = canonical_body(*parsed, typed.body); !ok) return std::unexpected(ok.error());
  std::vector<std::string> asks;
  for (const auto& row : parsed->rows)
    if (row.detail_read_at)
      if (const Reference* ask = first_of_role(row, 0)) asks.push_back(ask->value);
  return asks;
}

MarketResult<ReceiptWithDigest> receipt_body_build(std::string_view scope_key, const MarketRunRecord& run,
                                                   const PageResponse& page, const TypedPage& typed,
                                                   std::int64_t saved_at) {
  ReceiptBody receipt;
  receipt.stable_id = page_key_digest(scope_key, run.run_id, page.category, page.page);
  receipt.ticket_digest = market_run_digest(run);
  receipt.page_digest = page_response_digest(page);
  receipt.typed_digest = typed.digest;
  receipt.encoded_bytes = typed.body.size();
  receipt.rows = page.rows.size();
  receipt.saved_at = saved_at;
  auto text = receipt_body_serialize(receipt);
  if (!text) return std::unexpected(text.error());
  return ReceiptWithDigest{std::move(receipt), market_digest_hex(*text)};
}

MarketResult<ReceiptWithDigest> receipt_body_rebuild(const ReceiptBody& earlier, std::string_view scope_key,
                                                     const MarketRunRecord& run, const PageResponse& page) {
  ReceiptBody receipt = earlier;
  receipt.version = 1;
  receipt.stable_id = page_key_digest(scope_key, run.run_id, page.category, page.page);
  receipt.ticket_digest = market_run_digest(run);
  auto text = receipt_body_serialize(receipt);
  if (!text) return std::unexpected(text.error());
  return ReceiptWithDigest{std::move(receipt), market_digest_hex(*text)};
}

MarketResult<VerifiedTypedPair> typed_page_pair_verify(std::string_view body, std::string_view body_digest,
                                                       std::int64_t encoded_bytes, std::string_view receipt_text,
                                                       std::string_view receipt_digest, std::string_view scope_key,
                                                       const MarketRunRecord& run, const PageResponse& page) {
  auto invalid = [] { return market_fail(kTradeEvidenceInvalid); };
  if (!receipt_within_cap(receipt_text.size()) || encoded_bytes < 0 ||
      !typed_page_within_cap(static_cast<std::uint64_t>(encoded_bytes)) ||
      static_cast<std::uint64_t>(encoded_bytes) != body.size())
    return invalid();
  if (market_digest_hex(body) != body_digest) return invalid();
  auto parsed = page_body_parse(body);
  if (!parsed) return invalid();
  if (auto ok = page_body_check(*parsed, page); !ok) return std::unexpected(ok.error());
  if (auto ok = canonical_body(*parsed, body); !ok) return std::unexpected(ok.error());
  auto receipt = receipt_body_parse(receipt_text);
  if (!receipt || receipt->version != 1) return invalid();
  auto receipt_again = receipt_body_serialize(*receipt);
  if (!receipt_again) return std::unexpected(receipt_again.error());
  if (market_digest_hex(*receipt_again) != receipt_digest || *receipt_again != receipt_text) return invalid();
  if (receipt->stable_id != page_key_digest(scope_key, run.run_id, page.category, page.page) ||
      receipt->ticket_digest != market_run_digest(run) || receipt->page_digest != page_response_digest(page) ||
      receipt->typed_digest != body_digest || receipt->encoded_bytes != body.size() ||
      receipt->rows != page.rows.size() || receipt->saved_at < page.observed_at || receipt->saved_at < run.started_at)
    return invalid();
  return VerifiedTypedPair{std::move(parsed->rows), std::move(*receipt), std::string(receipt_digest), page.unresolved,
                           family_of(page.category), page.observed_at};
}

MarketResult<bool> receipt_body_run_match(const ReceiptBody& receipt, std::string_view stored_digest,
                                          const MarketRunRecord& run) {
  auto text = receipt_body_serialize(receipt);
  if (receipt.version != 1 || !text || market_digest_hex(*text) != stored_digest)
    return market_fail(kTradeEvidenceInvalid);
  return receipt.ticket_digest == market_run_digest(run);
}

MarketResult<std::vector<std::optional<std::string>>> typed_page_ship_deadlines(const TypedPage& typed) {
  auto parsed = page_body_parse(typed.body);
  if (!parsed) return market_fail(kTradeEvidenceInvalid);
  std::vector<std::optional<std::string>> out;
  for (const auto& row : parsed->rows) out.push_back(row.ship_deadline);
  return out;
}

MarketResult<std::vector<std::string>> typed_page_material_digests(const TypedPage& typed) {
  auto parsed = page_body_parse(typed.body);
  if (!parsed) return market_fail(kTradeEvidenceInvalid);
  std::vector<std::string> out;
  for (const auto& row : parsed->rows) out.push_back(row.business_material_digest);
  return out;
}

MarketResult<std::int64_t> typed_page_first_list_observed(const TypedPage& typed) {
  auto parsed = page_body_parse(typed.body);
  if (!parsed) return market_fail(kTradeEvidenceInvalid);
  if (parsed->rows.empty()) return parsed->page.observed_at;
  std::int64_t first = parsed->rows.front().list_observed_at_seconds;
  for (const auto& row : parsed->rows) first = std::min(first, row.list_observed_at_seconds);
  return first;
}

MarketResult<std::string> market_replay_material_digest(const TypedPage& typed) {
  if (auto ok = trade_evidence_digest_check(typed, typed.page); !ok) return std::unexpected(ok.error());
  auto value = base::json_tree_parse(typed.body);
  if (!value) return market_fail(kInvalidData);
  auto invalid = [] { return market_fail(kTradeEvidenceInvalid); };
  // A member set inside null (or an absent member) turns it into an object.
  auto as_object = [](Json& v) -> bool {
    if (v.is_null()) v = Json::object();
    return v.is_object();
  };
  if (!as_object(*value)) return invalid();
  Json& page = (*value)["page"];
  if (!as_object(page)) return invalid();
  page["observedAt"] = 0;
  Json& page_rows = page["rows"];
  if (!page_rows.is_array()) return invalid();
  for (Json& row : page_rows) {
    if (!as_object(row)) return invalid();
    row["observedAt"] = 0;
  }
  Json& rows = (*value)["rows"];
  if (!rows.is_array()) return invalid();
  for (Json& element : rows) {
    if (!as_object(element)) return invalid();
    Json& observation = element["row"];
    if (!as_object(observation)) return invalid();
    observation["observedAt"] = 0;
    element["list_observed_at_seconds"] = 0;
    if (auto it = element.find("detail_observed_at_seconds"); it != element.end() && !it->is_null()) *it = 0;
    element.erase("evidence_digest");
    element.erase("ship_deadline");
  }
  return json_value_digest_hex(*value);
}

}  // namespace nivra::market
