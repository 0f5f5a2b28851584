#include "nivra-market/kream_material.hpp"

#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "json_out.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::market {

namespace {

constexpr std::string_view kProductNamePaths[] = {
    "product.release.translated_name", "product_info.release.translated_name", "product.release.name",
    "product_info.release.name", "product.name", "product_info.name", "product.name_en",
    "product_info.name_en", "product.title", "product_name", "name"};
constexpr std::string_view kSalePriceDetail[] = {"price_breakdown.price", "price", "sold_price", "sell_price",
                                                 "sale_price", "order_price", "ask_price", "selling_price",
                                                 "transaction.amount", "transaction.price"};
constexpr std::string_view kSalePriceList[] = {"price", "sell_price", "selling_price", "order_price",
                                               "ask_price", "transaction.amount", "transaction.price"};
constexpr std::string_view kFeeDetail[] = {"price_breakdown.processing_fee.value", "price_breakdown.fee.value",
                                           "price_breakdown.total_fee", "price_breakdown.fee",
                                           "price_breakdown.commission", "fee", "commission", "total_fee",
                                           "seller_fee"};
constexpr std::string_view kPayoutDetail[] = {"price_breakdown.total_payout", "price_breakdown.payout",
                                              "settle_amount", "settlement_amount", "payout_amount",
                                              "settle_price", "settled_amount"};

bool cancel_code(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}




}  // namespace

Normalized<BusinessMaterial> kream_business_material(const Json& row, MarketCategory category,
                                                     std::int64_t observed_at, bool detail_mode,
                                                     const std::optional<std::string>& requested_id) {
  auto identity = kream_row_identity(row, category, requested_id);
  if (!identity) return std::unexpected(identity.error());
  return kream_business_material_of(row, *identity, category, observed_at, detail_mode);
}

Normalized<BusinessMaterial> kream_business_material_of(const Json& row, const KreamRowIdentity& identity,
                                                        MarketCategory category, std::int64_t observed_at,
                                                        bool detail_mode) {
  BusinessMaterial m;
  BusinessObservation& o = m.observation;

  auto name = kream_first_text(row, kProductNamePaths);
  if (!name) return std::unexpected(name.error());
  o.product_name = std::move(*name);
  if (!o.product_name) {
    auto items = kream_field_lookup(row, "text_item.items");
    if (!items) return std::unexpected(items.error());
    if (*items) {
      if (!(*items)->is_array() || (*items)->size() > 64) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
      if (!(*items)->empty()) {
        auto text = kream_agreed_text_element((**items)[0]);
        if (!text) return std::unexpected(text.error());
        o.product_name = std::move(*text);
      }
    }
  }

  static constexpr std::string_view kId[] = {"id"};
  auto id_reference = kream_agreed_reference(row, kId);
  if (!id_reference) return std::unexpected(id_reference.error());
  if (identity.oid)
    o.external_id = *identity.oid;
  else if (identity.receipt_number)
    o.external_id = *identity.receipt_number;
  else if (identity.storage_id)
    o.external_id = *identity.storage_id;
  else if (identity.inventory_id)
    o.external_id = *identity.inventory_id;
  else if (identity.ask_id)
    o.external_id = "A-SW" + *identity.ask_id;
  else if (*id_reference)
    o.external_id = **id_reference;

  auto trade = kream_first_date(row, kTradeDatePaths);
  if (!trade) return std::unexpected(trade.error());
  m.trade_date = std::move(*trade);
  auto settled = kream_first_date(row, kSettledDatePaths);
  if (!settled) return std::unexpected(settled.error());
  m.settled_date = std::move(*settled);

  for (std::string_view key : {"reason", "cancel_reason"}) {
    auto raw = kream_field_lookup(row, key);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;
    Normalized<std::string> outcome = cancel_code(**raw) ? Normalized<std::string>((*raw)->get<std::string>())
                                                         : normalize_fail(NormalizeFailure::kMaterialMissing);
    auto valid = kream_valid_text_at(key, **raw, outcome);
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) continue;
    if (!o.cancel_reason) {
      o.cancel_reason = std::move(**valid);
    } else if (**valid != *o.cancel_reason) {
      if (auto ok = kream_field_conflict_note(key, NormalizeFailure::kAliasesConflict); !ok)
        return std::unexpected(ok.error());
    }
  }

  o.kind = std::string(market_category_kind(category));

  std::span<const std::string_view> sale_paths = detail_mode ? std::span<const std::string_view>(kSalePriceDetail)
                                                             : std::span<const std::string_view>(kSalePriceList);
  auto sale = kream_first_money(row, sale_paths);
  if (!sale) return std::unexpected(sale.error());
  o.sale_price = *sale;
  auto fee = kream_first_money_magnitude(
      row, std::span<const std::string_view>(kFeeDetail).first(detail_mode ? 9 : 7));
  if (!fee) return std::unexpected(fee.error());
  o.fee = *fee;
  auto payout = kream_first_money(row, std::span<const std::string_view>(kPayoutDetail).first(detail_mode ? 7 : 5));
  if (!payout) return std::unexpected(payout.error());
  o.payout = *payout;

  o.status = identity.status && identity.status->status ? *identity.status->status : std::string();
  o.product_id = identity.product_id;
  o.model_code = identity.model_code;
  o.size = identity.option;
  if (m.trade_date) o.sale_date = m.trade_date->business_day;
  if (m.settled_date) o.settled_date = m.settled_date->business_day;
  o.observed_at = observed_at;

  if (o.status == "storage_expired" || o.status == "storage_retrieving") {
    o.sale_price.reset();
    o.fee.reset();
    o.payout.reset();
    o.cancel_reason.reset();
    o.sale_date.reset();
    o.settled_date.reset();
    m.trade_date.reset();
    m.settled_date.reset();
  }
  return m;
}

std::vector<std::string_view> business_material_missing_columns(const BusinessMaterial& material) {
  return business_observation_missing_columns(material.observation);
}

bool business_material_is_complete(const BusinessMaterial& material) {
  return business_material_missing_columns(material).empty();
}

std::optional<std::string> kream_row_status(const Json& row, MarketCategory category) {
  auto reading = kream_status_read(row, category);
  if (!reading) return std::nullopt;
  return reading->status;
}

bool normalized_row_long_settled(const TradeEvidenceRow& row, std::int64_t now) {
  if (!row.list_signature || !row.detail_observed_at_seconds) return false;
  if (row.row.status != "canceled" && row.row.status != "settled") return false;
  const std::optional<std::string>& day = row.row.settled_date ? row.row.settled_date : row.row.sale_date;
  if (!day) return false;
  auto date = base::calendar_date_parse(std::string_view(*day).substr(0, 10));
  if (!date || !kream_observed_at_valid(now)) return false;
  const std::int64_t korean_day = (now + base::kKstOffsetSeconds) / base::kSecondsPerDay;
  return (korean_day - base::days_from_civil(*date)) * base::kSecondsPerDay >= 2'678'400;
}

bool normalized_row_detail_reusable(const TradeEvidenceRow& row, std::int64_t now) {
  const std::optional<std::int64_t> read = row.detail_read_at ? row.detail_read_at : row.detail_observed_at_seconds;
  if (!read || now < *read) return false;
  if (now - *read <= base::kSecondsPerDay) return true;
  return normalized_row_long_settled(row, now);
}

std::string kream_list_digest(const KreamRowIdentity& identity, std::int64_t time) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array();
  for (const auto* v : {&identity.ask_id, &identity.oid, &identity.receipt_number, &identity.storage_id,
                        &identity.inventory_id, &identity.product_id, &identity.model_code, &identity.option})
    detail::write_text_or_null(w, *v);
  detail::write_text_or_null(w, identity.status ? identity.status->status : std::nullopt);
  w.begin_array();
  for (const auto& r : identity.references) w.begin_array().u64(r.role).string(r.value).string(r.source).end_array();
  w.end_array();
  if (identity.ask_created_at)
    w.begin_array().string(identity.ask_created_at->original).string(identity.ask_created_at->absolute).end_array();
  else
    w.null();
  w.i64(time).end_array();
  return digest.finish_hex();
}

Normalized<Json> kream_envelope_flatten(const Json& value) {
  if (!value.is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  Json out = value;
  for (const char* name : {"data", "ask"}) {
    auto it = out.find(name);
    if (it == out.end()) continue;
    Json inner = std::move(*it);
    out.erase(name);
    if (!inner.is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
    for (auto& [key, member] : inner.items()) {
      auto existing = out.find(key);
      if (existing == out.end())
        out[key] = std::move(member);
      else if (!json_value_equal(*existing, member))
        return normalize_fail(NormalizeFailure::kAliasesConflict);
    }
  }
  return out;
}

std::string kream_list_signature(const KreamRowIdentity& identity, const BusinessMaterial& material) {
  const BusinessObservation& o = material.observation;
  const std::optional<KreamStatusReading>& reading = identity.status;
  const bool has_text = reading && reading->text.has_value();
  const bool from_label = reading && reading->from_label;
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array().string("nivra.list.signature.v1").string(kream_list_digest(identity, 0));
  w.boolean(has_text).boolean(from_label).boolean(identity.status_member_unread);
  if (has_text && !from_label)
    w.string(*reading->text);
  else
    w.null();
  w.string(o.kind).string(o.external_id);
  detail::write_text_or_null(w, o.product_name);
  detail::write_text_or_null(w, o.cancel_reason);
  detail::write_i64_or_null(w, o.sale_price);
  detail::write_i64_or_null(w, o.fee);
  detail::write_i64_or_null(w, o.payout);
  detail::write_text_or_null(w, o.sale_date);
  detail::write_text_or_null(w, o.settled_date);
  detail::write_date_or_null(w, material.trade_date);
  detail::write_date_or_null(w, material.settled_date);
  w.end_array();
  return digest.finish_hex();
}

}  // namespace nivra::market
