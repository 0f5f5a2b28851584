#include "nivra-market/business_observation.hpp"

#include "nivra-base/byte_sink.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-market/kream_json.hpp"
#include "record_members.hpp"

namespace nivra::market {

namespace {

using base::JsonReader;
using base::JsonWriter;
using Obs = BusinessObservation;

const base::RecordMember<Obs> kMembers[] = {
    NIVRA_RECORD_MEMBER(Obs, "kind", kind, detail::kRequired),
    NIVRA_RECORD_MEMBER(Obs, "externalId", external_id, detail::kRequired),
    NIVRA_RECORD_MEMBER(Obs, "productId", product_id, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "productName", product_name, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "modelCode", model_code, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "size", size, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "status", status, detail::kRequired),
    NIVRA_RECORD_MEMBER(Obs, "cancelReason", cancel_reason, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "salePrice", sale_price, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "fee", fee, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "payout", payout, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "saleDate", sale_date, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "settledDate", settled_date, detail::kOptional),
    NIVRA_RECORD_MEMBER(Obs, "observedAt", observed_at, detail::kRequired),
};

constexpr base::RecordPolicy kPolicy = detail::kObjectOnly;
const base::RecordSpec<Obs> kSpec{"BusinessObservation", kMembers, kPolicy};

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_i64(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void business_observation_write(base::JsonWriter& writer, const BusinessObservation& observation) {
  base::json_write_record(writer, kSpec, observation);
}

std::string business_observation_serialize_stored(const BusinessObservation& observation) {
  return base::json_record_text(kSpec, observation);
}

void business_observation_list_write(base::JsonWriter& writer, const std::vector<BusinessObservation>& list) {
  writer.begin_array();
  for (const auto& o : list) business_observation_write(writer, o);
  writer.end_array();
}

Json business_observation_serialize(const BusinessObservation& o) {
  Json v = Json::object();
  v["kind"] = o.kind;
  v["externalId"] = o.external_id;
  v["productId"] = optional_text(o.product_id);
  v["productName"] = optional_text(o.product_name);
  v["modelCode"] = optional_text(o.model_code);
  v["size"] = optional_text(o.size);
  v["status"] = o.status;
  v["cancelReason"] = optional_text(o.cancel_reason);
  v["salePrice"] = optional_i64(o.sale_price);
  v["fee"] = optional_i64(o.fee);
  v["payout"] = optional_i64(o.payout);
  v["saleDate"] = optional_text(o.sale_date);
  v["settledDate"] = optional_text(o.settled_date);
  v["observedAt"] = o.observed_at;
  return v;
}

base::JsonStatus business_observation_read(base::JsonReader& reader, BusinessObservation& out) {
  return base::json_read_record(reader, kSpec, out);
}

base::JsonResult<BusinessObservation> business_observation_parse(std::string_view text) {
  return base::json_read_record_text(text, kSpec);
}

base::JsonStatus business_observation_list_read(base::JsonReader& reader, std::vector<BusinessObservation>& out) {
  std::vector<BusinessObservation> list;
  auto ok = base::json_read_list(reader, list, [](JsonReader& r, BusinessObservation& o) {
    return business_observation_read(r, o);
  });
  if (!ok) return ok;
  out = std::move(list);
  return {};
}

std::vector<std::string_view> business_observation_missing_columns(const BusinessObservation& o) {
  std::vector<std::string_view> missing;
  if (o.external_id.empty()) missing.push_back("EXTERNAL_ID");
  if (!o.product_id) missing.push_back("PRODUCT_ID");
  if (!o.product_name) missing.push_back("PRODUCT_NAME");
  if (!o.model_code) missing.push_back("MODEL_CODE");
  if (!o.size) missing.push_back("SIZE");
  if (o.status.empty()) missing.push_back("STATUS");
  if (o.status == "settled") {
    if (!o.payout) missing.push_back("PAYOUT");
    if (!o.sale_date) missing.push_back("SALE_DATE");
    if (!o.settled_date) missing.push_back("SETTLED_DATE");
  }
  return missing;
}

}  // namespace nivra::market
