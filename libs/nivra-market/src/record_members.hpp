#pragma once
// One line per member of a record table: the member's JSON name, its presence, and
// the field read and written with the base value readers and writers.
#include "nivra-base/json_record.hpp"

#define NIVRA_RECORD_MEMBER(Type, json_name, field, presence)                                        \
  ::nivra::base::RecordMember<Type> {                                                                \
    json_name, presence,                                                                             \
        [](::nivra::base::JsonReader& r, Type& o) { return ::nivra::base::json_read_into(r, o.field); }, \
        [](::nivra::base::JsonWriter& w, const Type& o) { ::nivra::base::json_write_value(w, o.field); } \
  }

namespace nivra::market::detail {

inline constexpr base::MemberPresence kRequired = base::MemberPresence::kRequired;
inline constexpr base::MemberPresence kOptional = base::MemberPresence::kOptional;
inline constexpr base::MemberPresence kDefaulted = base::MemberPresence::kDefaulted;

// camelCase market records: object form only, strict.
inline constexpr base::RecordPolicy kObjectOnly{.allow_array_form = false};

// The compact text of a record written by `write`; empty when a text is not UTF-8.
template <class Write>
std::string compact_text(Write&& write) {
  std::string out;
  out.reserve(128);
  base::StringSink sink(out);
  base::JsonWriter writer(sink);
  write(writer);
  if (!writer.ok()) out.clear();
  return out;
}

}  // namespace nivra::market::detail
