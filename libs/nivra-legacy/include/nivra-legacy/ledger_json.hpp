#pragma once
// The ledger's record rules: how every ledger record is read from JSON and written as
// compact JSON. A record is declared once, as a table of members (see LedgerRecord
// below); that table reads the object form and the array form and writes the compact
// object form, in declared member order, into a plain buffer or a bounded body.
//
//   struct LegacyScope { std::string workspace, owner_hash, account_hash; };
//   template <> struct LedgerRecord<LegacyScope> { static const base::RecordSpec<LegacyScope>& spec(); };
//   // in the .cpp:
//   const base::RecordMember<LegacyScope> kMembers[] = {
//       ledger_field<&LegacyScope::workspace>("workspace"), ...};
//
// Reading: at most 127 nested arrays and objects (the 128th is refused), no byte-order
// mark, no "-0", integers only where integers are declared (1.0 and 1e3 refused), UTF-8
// strings, nothing but whitespace after the value; unknown, repeated and missing members
// are refused unless a family's policy says otherwise.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nivra-base/json_capped_sink.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_value.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

// A body written under the cap holds at most this many bytes.
inline constexpr std::size_t kLedgerBodyLimit = 64'000'000;

// The bounded body: a piece that would take it past kLedgerBodyLimit is refused whole,
// leaves the body as it was, and marks it overflowed for good.
class BoundedLedgerBody {
 public:
  BoundedLedgerBody() : sink_(kLedgerBodyLimit) {}
  base::ByteSink& sink() { return sink_; }
  bool overflowed() const { return sink_.overflowed(); }
  const std::string& bytes() const { return sink_.bytes(); }
  std::string take() { return sink_.take(); }
  base::CappedSink& capped() { return sink_; }

 private:
  base::CappedSink sink_;
};

// The reading policy of every ledger record text.
base::JsonReadPolicy ledger_read_policy();

// Specialised per record type with `static const base::RecordSpec<R>& spec();`.
template <class R>
struct LedgerRecord;

template <class T>
concept LedgerRecordType = requires { LedgerRecord<T>::spec(); };

// Declares the LedgerRecord specialisation of a record type; the .cpp defines spec().
#define NIVRA_LEDGER_RECORD(R)                \
  template <>                                 \
  struct LedgerRecord<R> {                    \
    static const base::RecordSpec<R>& spec(); \
  }

// Specialised per enumerated member value (an enum whose values are 0, 1, ...) with
// `static constexpr std::string_view kSpellings[]`, the spellings in ordinal order. Read
// as the spelling or as {"spelling":null}; written as the spelling; compared exactly.
template <class E>
struct LedgerEnum;

template <class E>
concept LedgerEnumType = std::is_enum_v<E> && requires { LedgerEnum<E>::kSpellings; };

// Specialised per member value with a JSON shape of its own (the integer-list triple,
// the attention question map) with `static base::JsonStatus read(base::JsonReader&, T&)`
// and `static void write(base::JsonWriter&, const T&)`.
template <class T>
struct LedgerValue;

template <class T>
concept LedgerValueType = requires(base::JsonReader& r, T& v) { LedgerValue<T>::read(r, v); };

// The rules every ledger record family shares: unknown, repeated and missing members
// refused; the array form read, with trailing members that have a default left off.
inline constexpr base::RecordPolicy kLedgerRecordPolicy{.skip_unknown = false,
                                                        .duplicates = base::DuplicateKeys::kRefuse,
                                                        .null_is_absent = true,
                                                        .allow_array_form = true,
                                                        .allow_short_array = true};
// Families whose array form must give every member, defaulted ones included (the
// manual ledger's records).
inline constexpr base::RecordPolicy kLedgerFullArrayPolicy{.skip_unknown = false,
                                                           .duplicates = base::DuplicateKeys::kRefuse,
                                                           .null_is_absent = true,
                                                           .allow_array_form = true,
                                                           .allow_short_array = false};
// The few records that skip the value of a member they do not define.
inline constexpr base::RecordPolicy kLedgerSkipUnknownPolicy{.skip_unknown = true,
                                                             .duplicates = base::DuplicateKeys::kRefuse,
                                                             .null_is_absent = true,
                                                             .allow_array_form = true,
                                                             .allow_short_array = true};

// A record table under a family's policy (the shared one unless given).
template <class R, std::size_t N>
constexpr base::RecordSpec<R> ledger_spec(std::string_view name, const base::RecordMember<R> (&members)[N],
                                          base::RecordPolicy policy = kLedgerRecordPolicy) {
  return base::RecordSpec<R>{name, members, policy};
}

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using type = T; };
template <class T> struct IsCountMap : std::false_type {};
template <class V, class C, class A> struct IsCountMap<std::map<std::string, V, C, A>> : std::true_type {
  using type = V;
};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type { using type = T; };
template <class M> struct MemberPointer;
template <class R, class T> struct MemberPointer<T R::*> {
  using record = R;
  using value = T;
};
}  // namespace detail

// Reads one value of a member's kind: records by their own table, enumerated values by
// their spellings, optional values as null or the value, lists as arrays only, maps from
// text keys (count maps) as objects with any keys where a repeated key keeps its last
// value, scalars by the strict base readers.
template <class T>
base::JsonStatus ledger_read_value(base::JsonReader& reader, T& out) {
  if constexpr (LedgerRecordType<T>) {
    return base::json_read_record(reader, LedgerRecord<T>::spec(), out);
  } else if constexpr (LedgerValueType<T>) {
    return LedgerValue<T>::read(reader, out);
  } else if constexpr (LedgerEnumType<T>) {
    auto ordinal = base::json_read_enum(reader, LedgerEnum<T>::kSpellings, true);
    if (!ordinal) return std::unexpected(ordinal.error());
    out = static_cast<T>(*ordinal);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename detail::IsOptional<T>::type;
    return base::json_read_optional(reader, out,
                                    [](base::JsonReader& r, Inner& v) { return ledger_read_value(r, v); });
  } else if constexpr (detail::IsCountMap<T>::value) {
    using Inner = typename detail::IsCountMap<T>::type;
    return base::json_read_map(
        reader, out, [](base::JsonReader& r, Inner& v) { return ledger_read_value(r, v); },
        base::DuplicateKeys::kLastWins);
  } else if constexpr (detail::IsVector<T>::value) {
    using Inner = typename detail::IsVector<T>::type;
    return base::json_read_list(reader, out,
                                [](base::JsonReader& r, Inner& v) { return ledger_read_value(r, v); });
  } else {
    return base::json_read_into(reader, out);
  }
}

// Writes one value in its compact form.
template <class T>
void ledger_write_value(base::JsonWriter& writer, const T& value) {
  if constexpr (LedgerRecordType<T>) {
    base::json_write_record(writer, LedgerRecord<T>::spec(), value);
  } else if constexpr (LedgerValueType<T>) {
    LedgerValue<T>::write(writer, value);
  } else if constexpr (LedgerEnumType<T>) {
    writer.string(LedgerEnum<T>::kSpellings[static_cast<std::size_t>(value)]);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value)
      ledger_write_value(writer, *value);
    else
      writer.null();
  } else if constexpr (detail::IsCountMap<T>::value) {
    // Keys in the map's order, the byte order of the keys.
    writer.begin_object();
    for (const auto& [key, element] : value) {
      writer.key(key);
      ledger_write_value(writer, element);
    }
    writer.end_object();
  } else if constexpr (detail::IsVector<T>::value) {
    writer.begin_array();
    for (const auto& element : value) ledger_write_value(writer, element);
    writer.end_array();
  } else {
    base::json_write_value(writer, value);
  }
}

// One member of a record table, bound to a data member: `ledger_field<&R::m>("name")`.
// `omit`, when given, leaves the member out of the written form (members with a default).
template <auto Field>
constexpr auto ledger_field(std::string_view name,
                            base::MemberPresence presence = base::MemberPresence::kRequired,
                            bool (*omit)(const typename detail::MemberPointer<decltype(Field)>::record&) = nullptr) {
  using R = typename detail::MemberPointer<decltype(Field)>::record;
  return base::RecordMember<R>{
      name, presence,
      [](base::JsonReader& r, R& rec) { return ledger_read_value(r, rec.*Field); },
      [](base::JsonWriter& w, const R& rec) { ledger_write_value(w, rec.*Field); }, omit};
}

// A member with a default is left out of the written form when it holds the default.
template <class R, auto Field>
constexpr bool ledger_omit_default(const R& record) {
  using T = std::remove_cvref_t<decltype(record.*Field)>;
  if constexpr (detail::IsOptional<T>::value)
    return !(record.*Field).has_value();
  else if constexpr (detail::IsVector<T>::value)
    return (record.*Field).empty();
  else
    return !(record.*Field);
}

// A member with a default (kDefaulted): absent reads as the default, and the writer
// leaves the member out while it holds the default (none, false, an empty list).
template <auto Field>
constexpr auto ledger_defaulted(std::string_view name) {
  using R = typename detail::MemberPointer<decltype(Field)>::record;
  return ledger_field<Field>(name, base::MemberPresence::kDefaulted, &ledger_omit_default<R, Field>);
}

// One whole value from a text under ledger_read_policy().
template <class T>
base::JsonResult<T> ledger_read_text(std::string_view text) {
  T out{};
  auto ok = base::json_read_whole(text, ledger_read_policy(),
                                  [&](base::JsonReader& reader) { return ledger_read_value(reader, out); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// One record from a buffered value that keeps every member occurrence: a repeated
// member is refused as in the text reader.
template <class T>
base::JsonResult<T> ledger_read_buffered(const base::BufferedJson& value) {
  T out{};
  auto ok = base::json_read_from_buffered(value, [&](base::JsonReader& reader) { return ledger_read_value(reader, out); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

// Writes `value` into any sink; returns whether the writer finished without failure.
template <class T>
bool ledger_write_into(base::ByteSink& sink, const T& value) {
  base::JsonWriter writer(sink);
  ledger_write_value(writer, value);
  return writer.ok();
}

// The compact text in a plain buffer (the second form). A failure (a text that is not
// UTF-8) is INVALID_DATA.
template <class T>
LedgerResult<std::string> ledger_encode_plain(const T& value) {
  std::string out;
  out.reserve(128);
  base::StringSink sink(out);
  if (!ledger_write_into(sink, value)) return ledger_fail(kInvalidData);
  return out;
}

// The same bytes written through a bounded body (the third form): LIMIT_EXCEEDED when
// the body overflowed, whatever else failed; INVALID_DATA for any other failure; the
// bytes written so far are dropped on failure.
template <class T>
LedgerResult<std::string> ledger_encode_bounded(const T& value) {
  BoundedLedgerBody body;
  const bool ok = ledger_write_into(body.sink(), value);
  switch (base::capped_outcome(body.capped(), ok)) {
    case base::CappedOutcome::kOk: return body.take();
    case base::CappedOutcome::kLimitExceeded: return ledger_fail(kLimitExceeded);
    case base::CappedOutcome::kInvalid: break;
  }
  return ledger_fail(kInvalidData);
}

// Reads a stored body into its record; any failure is `code` (INVALID_DATA for stored
// records, OUTBOX_CORRUPT for stored requests).
template <class T>
LedgerResult<T> ledger_decode(std::string_view text, std::string_view code = kInvalidData) {
  auto value = ledger_read_text<T>(text);
  if (!value) return ledger_fail(code);
  return std::move(*value);
}

// Canonical read: the text decodes and the writer gives the same bytes back.
struct LedgerCanonical {
  bool ok = false;             // decoded and canonical
  bool not_canonical = false;  // decoded, but the writer's bytes differ
};
template <class T>
LedgerCanonical ledger_read_canonical(std::string_view stored, T* out = nullptr) {
  auto decoded = ledger_read_text<T>(stored);
  if (!decoded) return {};
  auto again = ledger_encode_plain(*decoded);
  if (!again || *again != stored) return {false, true};
  if (out) *out = std::move(*decoded);
  return {true, false};
}

}  // namespace nivra::legacy
