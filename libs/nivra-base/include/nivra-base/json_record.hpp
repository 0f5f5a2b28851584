#pragma once
// Strict record reading and writing, streamed over JsonReader and JsonWriter (no tree is
// built, so a large array of records reads in one pass).
//
// A record type is declared once as a table of members (name, presence, reader and
// writer callbacks) plus a per-family policy; the same table reads the object form and
// the array form (member values in declared order) and writes the compact object form:
//
//   constexpr RecordMember<Scope> kScopeMembers[] = {
//       {"workspace", MemberPresence::kRequired,
//        [](JsonReader& r, Scope& s) { return json_read_into(r, s.workspace); },
//        [](JsonWriter& w, const Scope& s) { json_write_value(w, s.workspace); }},
//       ...};
//   constexpr RecordSpec<Scope> kScope{"Scope", kScopeMembers, {}};
//   JsonResult<Scope> scope = json_read_record_text(text, kScope);
//
// A reader callback must assign the whole member (a repeated member read last-wins
// replaces the first value). Value readers below skip leading whitespace, read exactly
// one value and report failures at the offset of the offending token.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_value.hpp"
#include "nivra-base/json_writer.hpp"

namespace nivra::base {

enum class MemberPresence : std::uint8_t {
  kRequired,   // must occur; its reader decides about null (the plain readers refuse it)
  kOptional,   // may be missing; null means absent per RecordPolicy::null_is_absent.
               // In the array form its element must still be there.
  kDefaulted,  // may be missing (keeps the record's default); in the array form it may
               // be left off at the end when RecordPolicy::allow_short_array is set
};

template <class R>
struct RecordMember {
  std::string_view name;
  MemberPresence presence;
  // Reads the member's value into the record (positioned before the value).
  JsonStatus (*read)(JsonReader&, R&);
  // Writes the member's value (the key is written by the record writer); may be null
  // for records that are only read.
  void (*write)(JsonWriter&, const R&) = nullptr;
  // When set and true, the record writer leaves the member out (name and value).
  bool (*omit)(const R&) = nullptr;
};

// Per-family rules. The defaults are the strict ones.
struct RecordPolicy {
  bool skip_unknown = false;          // unknown members: skipped (any value) or refused
  DuplicateKeys duplicates = DuplicateKeys::kRefuse;  // a repeated member
  bool null_is_absent = true;         // null for an optional member: absent, or refused
  bool allow_array_form = true;       // the array form is read, or refused as a wrong type
  bool allow_short_array = false;     // trailing kDefaulted members may be left off
};

template <class R>
struct RecordSpec {
  std::string_view name;  // for failure details ("struct <name>")
  std::span<const RecordMember<R>> members;
  RecordPolicy policy;
};

// ---- value readers ----

JsonStatus json_read_into(JsonReader& reader, std::string& out);
JsonStatus json_read_into(JsonReader& reader, bool& out);
JsonStatus json_read_into(JsonReader& reader, std::int64_t& out);
JsonStatus json_read_into(JsonReader& reader, std::uint64_t& out);
JsonStatus json_read_into(JsonReader& reader, std::uint32_t& out);
// A finite double from any number token (1e400 is kNonFiniteNumber).
JsonStatus json_read_into(JsonReader& reader, double& out);
// A buffered value, whatever its shape.
JsonStatus json_read_into(JsonReader& reader, BufferedJson& out);

// Null gives nullopt; any other value is read by `read_value` into a fresh T.
template <class T, class F>
JsonStatus json_read_optional(JsonReader& reader, std::optional<T>& out, F&& read_value) {
  auto event = reader.peek();
  if (!event) return std::unexpected(event.error());
  if (*event == JsonEvent::kNull) {
    (void)reader.next();
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = read_value(reader, value); !ok) return ok;
  out = std::move(value);
  return {};
}

template <class T>
JsonStatus json_read_into(JsonReader& reader, std::optional<T>& out) {
  return json_read_optional(reader, out, [](JsonReader& r, T& v) { return json_read_into(r, v); });
}

// A JSON array (only), each element read by `read_element` into a fresh T; the list is
// replaced as a whole.
template <class T, class F>
JsonStatus json_read_list(JsonReader& reader, std::vector<T>& out, F&& read_element) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != JsonEvent::kBeginArray)
    return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), "a sequence");
  out.clear();
  while (true) {
    auto peeked = reader.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == JsonEvent::kEndArray) {
      (void)reader.next();
      return {};
    }
    T element{};
    if (auto ok = read_element(reader, element); !ok) return ok;
    out.push_back(std::move(element));
  }
}

template <class T>
JsonStatus json_read_into(JsonReader& reader, std::vector<T>& out) {
  return json_read_list(reader, out, [](JsonReader& r, T& v) { return json_read_into(r, v); });
}

// A JSON object read as a map from its member names to values read by `read_value`;
// a repeated name is refused (kDuplicateKey) or keeps its last value. `max_entries`,
// when given, refuses the entry past it (kLimitExceeded) before the repeat check.
template <class V, class F>
JsonStatus json_read_map(JsonReader& reader, std::map<std::string, V, std::less<>>& out,
                         F&& read_value, DuplicateKeys duplicates,
                         std::optional<std::size_t> max_entries = std::nullopt) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != JsonEvent::kBeginObject)
    return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), "a map");
  out.clear();
  std::size_t entries = 0;
  while (true) {
    event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kEndObject) return {};
    const std::size_t at = reader.token_offset();
    if (max_entries && ++entries > *max_entries)
      return json_fail(JsonErrorKind::kLimitExceeded, at);
    std::string name(reader.text());
    if (duplicates == DuplicateKeys::kRefuse && out.contains(name))
      return json_fail(JsonErrorKind::kDuplicateKey, at, std::move(name));
    V value{};
    if (auto ok = read_value(reader, value); !ok) return ok;
    out.insert_or_assign(std::move(name), std::move(value));
  }
}

// One of the `variants` texts, given as a string or (when `allow_object_form`) as an
// object with exactly one member named by a variant whose value is null. Returns the
// variant's index; another text is kUnknownVariant, another value kInvalidType.
JsonResult<std::size_t> json_read_enum(JsonReader& reader, std::span<const std::string_view> variants,
                                       bool allow_object_form = true);

// An adjacently tagged union: {"<tag>": variant, "<content>": value} in either order,
// or (when allowed) the array [variant, value]. When the content comes before the tag
// it is buffered and read once the tag is known, so `read_content` always runs with
// the variant in hand. Any other member, a repeat of either member, or a missing one is
// refused. The tag accepts the enum forms of json_read_enum (the array form only the
// string).
struct TaggedUnionSpec {
  std::string_view tag_member;
  std::string_view content_member;
  std::span<const std::string_view> variants;
  bool allow_array_form = true;
};
using TaggedContentReader = JsonStatus (*)(JsonReader&, std::size_t variant, void* context);
JsonStatus json_read_tagged(JsonReader& reader, const TaggedUnionSpec& spec,
                            TaggedContentReader read_content, void* context);
template <class F>
JsonStatus json_read_tagged(JsonReader& reader, const TaggedUnionSpec& spec, F&& read_content) {
  return json_read_tagged(
      reader, spec,
      [](JsonReader& r, std::size_t variant, void* context) -> JsonStatus {
        return (*static_cast<std::remove_reference_t<F>*>(context))(r, variant);
      },
      &read_content);
}

// Runs `read` (JsonStatus(JsonReader&)) over the compact text of a buffered value, as if
// that value stood in the text; the reader must consume exactly the value.
template <class F>
JsonStatus json_read_from_buffered(const BufferedJson& value, F&& read) {
  const std::string text = json_buffered_text(value);
  JsonReadPolicy policy;
  policy.check_utf8 = false;  // the writer wrote only UTF-8
  JsonReader reader(text, policy);
  if (auto ok = read(reader); !ok) return ok;
  auto end = reader.next();
  if (!end) return std::unexpected(end.error());
  return {};
}

// ---- records ----

template <class R>
JsonStatus json_read_record(JsonReader& reader, const RecordSpec<R>& spec, R& out);

namespace detail {

// Which members have been seen; json_read_record refuses tables of more than 256.
class SeenMembers {
 public:
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1U; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::uint64_t bits_[4] = {};
};
inline constexpr std::size_t kMaxRecordMembers = 256;

template <class R>
JsonStatus read_member(JsonReader& reader, const RecordSpec<R>& spec, const RecordMember<R>& member,
                       R& out) {
  if (member.presence == MemberPresence::kOptional && !spec.policy.null_is_absent) {
    auto event = reader.peek();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kNull)
      return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), std::string(member.name));
  }
  return member.read(reader, out);
}

template <class R>
JsonStatus read_object_form(JsonReader& reader, const RecordSpec<R>& spec, R& out) {
  SeenMembers seen;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kEndObject) break;
    const std::string_view name = reader.text();
    const std::size_t at = reader.token_offset();
    std::size_t index = spec.members.size();
    for (std::size_t i = 0; i < spec.members.size(); ++i)
      if (spec.members[i].name == name) {
        index = i;
        break;
      }
    if (index == spec.members.size()) {
      if (!spec.policy.skip_unknown) return json_fail(JsonErrorKind::kUnknownMember, at, std::string(name));
      if (auto ok = reader.skip_value(); !ok) return ok;
      continue;
    }
    if (seen.test(index) && spec.policy.duplicates == DuplicateKeys::kRefuse)
      return json_fail(JsonErrorKind::kDuplicateKey, at, std::string(name));
    seen.set(index);
    if (auto ok = read_member(reader, spec, spec.members[index], out); !ok) return ok;
  }
  for (std::size_t i = 0; i < spec.members.size(); ++i)
    if (spec.members[i].presence == MemberPresence::kRequired && !seen.test(i))
      return json_fail(JsonErrorKind::kMissingMember, reader.token_offset(),
                       std::string(spec.members[i].name));
  return {};
}

template <class R>
JsonStatus read_array_form(JsonReader& reader, const RecordSpec<R>& spec, R& out) {
  std::size_t given = 0;
  while (true) {
    auto event = reader.peek();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kEndArray) break;
    if (given == spec.members.size())
      return json_fail(JsonErrorKind::kInvalidLength, reader.token_offset(), "too many elements");
    if (auto ok = read_member(reader, spec, spec.members[given], out); !ok) return ok;
    ++given;
  }
  (void)reader.next();
  for (std::size_t i = given; i < spec.members.size(); ++i)
    if (!spec.policy.allow_short_array || spec.members[i].presence != MemberPresence::kDefaulted)
      return json_fail(JsonErrorKind::kInvalidLength, reader.token_offset(), "too few elements");
  return {};
}

}  // namespace detail

// Reads one record, in the object form or (per policy) the array form, into `out`,
// which is first reset to R{} (so the record's defaults must be R's default values).
// On failure `out` holds an unspecified partial record; callers drop it.
template <class R>
JsonStatus json_read_record(JsonReader& reader, const RecordSpec<R>& spec, R& out) {
  if (spec.members.size() > detail::kMaxRecordMembers)
    return json_fail(JsonErrorKind::kLimitExceeded, reader.position(), "more than 256 members");
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  out = R{};
  if (*event == JsonEvent::kBeginObject) return detail::read_object_form(reader, spec, out);
  if (*event == JsonEvent::kBeginArray && spec.policy.allow_array_form)
    return detail::read_array_form(reader, spec, out);
  return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(),
                   "struct " + std::string(spec.name));
}

// Runs `read` (JsonStatus(JsonReader&)) over a whole text: the value, then only whitespace.
template <class F>
JsonStatus json_read_whole(std::string_view text, const JsonReadPolicy& policy, F&& read) {
  JsonReader reader(text, policy);
  if (auto ok = read(reader); !ok) return ok;
  auto end = reader.next();
  if (!end) return std::unexpected(end.error());
  return {};
}

// One whole record from text; nothing of a refused record is returned.
template <class R>
JsonResult<R> json_read_record_text(std::string_view text, const RecordSpec<R>& spec,
                                    const JsonReadPolicy& policy = {}) {
  R out{};
  auto ok = json_read_whole(text, policy,
                            [&](JsonReader& reader) { return json_read_record(reader, spec, out); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// One record from a buffered value, by the same rules as from text (a repeated member
// in the buffered object is refused unless the record's policy reads last-wins).
template <class R>
JsonResult<R> json_read_record_buffered(const BufferedJson& value, const RecordSpec<R>& spec) {
  R out{};
  auto ok = json_read_from_buffered(value,
                                    [&](JsonReader& reader) { return json_read_record(reader, spec, out); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// ---- writers ----

inline void json_write_value(JsonWriter& w, std::string_view v) { w.string(v); }
inline void json_write_value(JsonWriter& w, const std::string& v) { w.string(v); }
inline void json_write_value(JsonWriter& w, bool v) { w.boolean(v); }
inline void json_write_value(JsonWriter& w, std::int64_t v) { w.i64(v); }
inline void json_write_value(JsonWriter& w, std::uint64_t v) { w.u64(v); }
inline void json_write_value(JsonWriter& w, std::uint32_t v) { w.u64(v); }
inline void json_write_value(JsonWriter& w, double v) { w.f64(v); }
void json_write_value(JsonWriter& w, const BufferedJson& v);
template <class T>
void json_write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    json_write_value(w, *v);
  else
    w.null();
}
template <class T>
void json_write_value(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& element : v) json_write_value(w, element);
  w.end_array();
}

// Writes the record's object form: members in declared order, those whose `omit`
// says so left out. Members without a writer are skipped. Failures stick in `w`.
template <class R>
void json_write_record(JsonWriter& w, const RecordSpec<R>& spec, const R& record) {
  w.begin_object();
  for (const auto& member : spec.members) {
    if (!member.write || (member.omit && member.omit(record))) continue;
    w.key(member.name);
    member.write(w, record);
  }
  w.end_object();
}

// The compact text of a record; empty when a text in it is not UTF-8.
template <class R>
std::string json_record_text(const RecordSpec<R>& spec, const R& record) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink);
  json_write_record(writer, spec, record);
  if (!writer.ok()) out.clear();
  return out;
}

}  // namespace nivra::base
