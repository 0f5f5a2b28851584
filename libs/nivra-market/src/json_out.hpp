#pragma once
// Writer helpers shared by the digest writers of this library: optional members as
// null, date evidence as [source, original, business_day].
#include <cstdint>
#include <optional>
#include <string>

#include "nivra-base/json_writer.hpp"
#include "nivra-market/kream_fields.hpp"

namespace nivra::market::detail {

inline void write_text_or_null(base::JsonWriter& w, const std::optional<std::string>& v) {
  if (v)
    w.string(*v);
  else
    w.null();
}

inline void write_i64_or_null(base::JsonWriter& w, const std::optional<std::int64_t>& v) {
  if (v)
    w.i64(*v);
  else
    w.null();
}

inline void write_date_or_null(base::JsonWriter& w, const std::optional<Date>& d) {
  if (!d) {
    w.null();
    return;
  }
  w.begin_array().string(d->source).string(d->original).string(d->business_day).end_array();
}

}  // namespace nivra::market::detail
