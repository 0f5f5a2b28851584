#pragma once
// The business observation of one marketplace row and its forms: the text form
// (compact, members in declared order, absent members as null) that stores keep and
// digests hash, the value form (a sorted JSON object) used for comparisons, and the
// strict reader of the text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-market/kream_value.hpp"

namespace nivra::market {

struct BusinessObservation {
  std::string kind;  // "selling" or "inventory"
  std::string external_id;
  std::optional<std::string> product_id;
  std::optional<std::string> product_name;
  std::optional<std::string> model_code;
  std::optional<std::string> size;
  std::string status;  // a canonical status word, or empty when unproven
  std::optional<std::string> cancel_reason;
  std::optional<std::int64_t> sale_price;
  std::optional<std::int64_t> fee;
  std::optional<std::int64_t> payout;
  std::optional<std::string> sale_date;     // "YYYY-MM-DD", Korean day
  std::optional<std::string> settled_date;  // "YYYY-MM-DD", Korean day
  std::int64_t observed_at = 0;             // Unix seconds
  friend bool operator==(const BusinessObservation&, const BusinessObservation&) = default;
};

// Writes the text form through `writer`; failures stick in the writer.
void business_observation_write(base::JsonWriter& writer, const BusinessObservation& observation);
// The text form; empty only when a text is not UTF-8.
std::string business_observation_serialize_stored(const BusinessObservation& observation);
// A JSON array of the observations' text forms, in list order.
void business_observation_list_write(base::JsonWriter& writer, const std::vector<BusinessObservation>& list);
// The value form: the same fourteen members in a sorted object.
Json business_observation_serialize(const BusinessObservation& observation);

// Reads one observation (object form; unknown, repeated and missing required members,
// a null for a required member and a non-integer amount are refused).
base::JsonStatus business_observation_read(base::JsonReader& reader, BusinessObservation& out);
base::JsonResult<BusinessObservation> business_observation_parse(std::string_view text);
// A JSON array of observations; fails as a whole at the first bad element.
base::JsonStatus business_observation_list_read(base::JsonReader& reader, std::vector<BusinessObservation>& out);

// Completeness: external id and status not empty, product id, name, model code and size
// present, and for "settled" also payout, sale date and settled date.
std::vector<std::string_view> business_observation_missing_columns(const BusinessObservation& observation);

}  // namespace nivra::market
