#include "nivra-market/kream_fields.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nivra-base/ids.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::market {

namespace {

struct FailureRow {
  std::string_view code;
  std::string_view expected;
};

constexpr FailureRow kFailures[19] = {
    {"KREAM_NORMALIZE_ENVELOPE_INVALID", "object"},
    {"KREAM_NORMALIZE_TIME_INVALID", "date"},
    {"KREAM_NORMALIZE_ID_INVALID", "id"},
    {"KREAM_NORMALIZE_ALIASES_CONFLICT", "same_value_as_earlier_alias"},
    {"KREAM_NORMALIZE_MONEY_INVALID", "money"},
    {"KREAM_NORMALIZE_DATE_INVALID", "date"},
    {"KREAM_NORMALIZE_REFERENCE_INVALID", "reference"},
    {"KREAM_NORMALIZE_STATUS_UNPROVEN", "valid_value"},
    {"KREAM_NORMALIZE_LAYOUT_UNSUPPORTED", "valid_value"},
    {"KREAM_NORMALIZE_MATERIAL_MISSING", "text"},
    {"KREAM_NORMALIZE_DETAIL_ID_UNPROVEN", "valid_value"},
    {"KREAM_NORMALIZE_MATERIAL_CONFLICT", "valid_value"},
    {"KREAM_NORMALIZE_PHOTO_INVALID", "valid_value"},
    {"KREAM_NORMALIZE_PENDING_MISMATCH", "valid_value"},
    {"KREAM_NORMALIZE_DETAIL_ALREADY_RESOLVED", "valid_value"},
    {"KREAM_NORMALIZE_PAGE_INCOMPLETE", "valid_value"},
    {"KREAM_NORMALIZE_DRAFT_CHANGED", "valid_value"},
    {"KREAM_NORMALIZE_DETAIL_REQUIRED", "valid_value"},
    {"KREAM_NORMALIZE_STORED_DETAIL_MISMATCH", "valid_value"},
};

struct SourceRow {
  std::string_view key;
  std::uint8_t role;
  bool detail_only;
};

constexpr SourceRow kSources[] = {
    {"ask_id", 0, false},          {"action_order", 0, false},        {"requested_ask_id", 0, true},
    {"detail_response.id", 0, true}, {"detail_response.ask_id", 0, true}, {"order_id", 1, false},
    {"order_no", 1, false},        {"oid", 2, false},                 {"action.ask_oid", 2, false},
    {"receipt_number", 3, false},  {"storage_number", 3, false},      {"storage_id", 4, false},
    {"inventory_id", 5, false},
};

struct NoteCollection {
  bool open = false;
  std::vector<KreamFieldNote> notes;
};

NoteCollection& notes_here() {
  thread_local NoteCollection collection;
  return collection;
}

bool blank_string(const Json& value) {
  return value.is_string() && !base::non_blank(value.get_ref<const std::string&>());
}

bool reference_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// Whole won from a digit text (commas already checked and removed).
Normalized<std::int64_t> money_from_digits(std::string_view digits, bool whole_is_zero) {
  if (digits.empty() || (digits.front() == '0' && !whole_is_zero)) return normalize_fail(NormalizeFailure::kMoneyInvalid);
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return normalize_fail(NormalizeFailure::kMoneyInvalid);
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
      return normalize_fail(NormalizeFailure::kMoneyInvalid);
    value = value * 10 + (c - '0');
  }
  if (value > kMoneyMax) return normalize_fail(NormalizeFailure::kMoneyInvalid);
  return value;
}

Normalized<std::int64_t> money_from_text(std::string_view text) {
  if (text.empty()) return normalize_fail(NormalizeFailure::kMoneyInvalid);
  if (text.find(',') == std::string_view::npos) return money_from_digits(text, text == "0");
  std::string joined;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view group = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const bool ok = first ? (!group.empty() && group.size() <= 3 && group.front() != '0') : group.size() == 3;
    if (!ok) return normalize_fail(NormalizeFailure::kMoneyInvalid);
    joined.append(group);
    first = false;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return money_from_digits(joined, false);
}

// The Korean day of an RFC 3339 date-time, or none.
std::optional<std::string> business_day_of_instant(std::string_view text) {
  auto instant = base::rfc3339_parse(text);
  if (!instant) return std::nullopt;
  auto day = base::kst_text(*instant, base::KstForm::day);
  if (!day || day->size() != 10) return std::nullopt;
  return day;
}

bool calendar_shape(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

template <class T, class Rule, class Wrap>
Normalized<std::optional<T>> first_valid_scan(const Json& object, std::span<const std::string_view> paths,
                                              Rule&& rule, Wrap&& wrap) {
  std::optional<T> found;
  for (std::string_view path : paths) {
    auto raw = kream_field_lookup(object, path);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw || blank_string(**raw)) continue;
    auto valid = wrap(path, **raw, rule(**raw));
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) continue;
    if (!found) found = std::move(**valid);
    if (!kream_field_notes_open()) break;
  }
  return found;
}

template <class Rule>
Normalized<std::optional<std::string>> agreed_scan(const Json& object, std::span<const std::string_view> paths,
                                                   Rule&& rule) {
  std::optional<std::string> kept;
  for (std::string_view path : paths) {
    auto raw = kream_field_lookup(object, path);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;
    auto valid = kream_valid_text_at(path, **raw, rule(**raw));
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) continue;
    if (!kept) {
      kept = std::move(**valid);
    } else if (**valid != *kept) {
      if (auto ok = kream_field_conflict_note(path, NormalizeFailure::kAliasesConflict); !ok)
        return std::unexpected(ok.error());
    }
  }
  return kept;
}

template <class Rule>
Normalized<std::optional<std::string>> agreed_values(std::span<const Json> values, Rule&& rule) {
  std::optional<std::string> first;
  for (const Json& value : values) {
    auto text = rule(value);
    if (!text) return std::unexpected(text.error());
    if (!first)
      first = std::move(*text);
    else if (*text != *first)
      return normalize_fail(NormalizeFailure::kAliasesConflict);
  }
  return first;
}

}  // namespace

std::string_view normalize_failure_code(NormalizeFailure kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < 19 ? kFailures[i].code : std::string_view{};
}

std::string_view normalize_failure_expected(NormalizeFailure kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < 19 ? kFailures[i].expected : std::string_view{};
}

std::optional<std::string_view> reference_source_fixed(std::string_view key) {
  for (const auto& row : kSources)
    if (row.key == key) return row.key;
  return std::nullopt;
}

bool reference_source_allowed(std::uint8_t role, bool from_detail, std::string_view key) {
  for (const auto& row : kSources)
    if (row.key == key) return row.role == role && (from_detail || !row.detail_only);
  return false;
}

void kream_field_notes_begin() {
  auto& c = notes_here();
  c.open = true;
  c.notes.clear();
}

void kream_field_note_push(KreamFieldNote note) {
  auto& c = notes_here();
  if (!c.open || c.notes.size() >= kFieldNotesMax) return;
  if (std::find(c.notes.begin(), c.notes.end(), note) != c.notes.end()) return;
  c.notes.push_back(std::move(note));
}

std::vector<KreamFieldNote> kream_field_notes_take() {
  auto& c = notes_here();
  c.open = false;
  return std::exchange(c.notes, {});
}

bool kream_field_notes_open() { return notes_here().open; }

std::string kream_value_describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string:
      return "text:" + std::to_string(base::char_count(value.get_ref<const std::string&>()).value_or(0));
    case Json::value_t::array: return "array:" + std::to_string(value.size());
    case Json::value_t::object: return "object:" + std::to_string(value.size());
    default: return "number";
  }
}

Normalized<const Json*> kream_field_lookup(const Json& root, std::string_view path) {
  const Json* current = &root;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    if (current->is_null()) return nullptr;
    if (current->is_array()) {
      if (!kream_field_notes_open()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
      kream_field_note_push({std::string(path), kream_value_describe(*current), "object",
                             std::string(normalize_failure_code(NormalizeFailure::kEnvelopeInvalid))});
      return nullptr;
    }
    if (!current->is_object()) {
      kream_field_note_push({std::string(path), kream_value_describe(*current), "object", "PARENT_NOT_OBJECT_IGNORED"});
      return nullptr;
    }
    auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return current->is_null() ? nullptr : current;
}

Normalized<std::string> kream_text_value(const Json& value) {
  if (!value.is_string()) return normalize_fail(NormalizeFailure::kMaterialMissing);
  const std::string_view trimmed = base::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty() || !base::clean_text(trimmed, 500)) return normalize_fail(NormalizeFailure::kMaterialMissing);
  return std::string(trimmed);
}

Normalized<std::string> kream_id_value(const Json& value) {
  std::string text;
  if (json_number_kind(value) == JsonNumberKind::kNonNegative)
    text = std::to_string(value.get<std::uint64_t>());
  else if (value.is_string())
    text = value.get<std::string>();
  else
    return normalize_fail(NormalizeFailure::kIdInvalid);
  if (!base::decimal_id_u64(text)) return normalize_fail(NormalizeFailure::kIdInvalid);
  return text;
}

Normalized<std::string> kream_id_value_prefixed(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() >= 4 && (s.starts_with("ask-") || s.starts_with("A-SW") || s.starts_with("A-SN")))
      return kream_id_value(Json(s.substr(4)));
  }
  return kream_id_value(value);
}

Normalized<std::string> kream_reference_value(const Json& value) {
  std::string text;
  if (json_number_kind(value) == JsonNumberKind::kNonNegative) {
    auto id = kream_id_value(value);
    if (!id) return id;
    text = std::move(*id);
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return normalize_fail(NormalizeFailure::kReferenceInvalid);
  }
  if (text.empty() || text.size() > 256 || !std::all_of(text.begin(), text.end(), reference_byte))
    return normalize_fail(NormalizeFailure::kReferenceInvalid);
  return text;
}

NormalizeStatus kream_valid_failure(std::string_view name, NormalizeFailure kind) {
  if (!kream_field_notes_open()) return normalize_fail(kind);
  kream_field_note_push({std::string(name), "different", std::string(normalize_failure_expected(kind)),
                         std::string(normalize_failure_code(kind))});
  return {};
}

namespace {

template <class T>
Validity<T> wrap_at(std::string_view path, std::string actual, const Normalized<T>& outcome) {
  if (outcome) return std::optional<T>(*outcome);
  if (!kream_field_notes_open()) return std::unexpected(outcome.error());
  kream_field_note_push({std::string(path), std::move(actual), std::string(normalize_failure_expected(outcome.error())),
                         std::string(normalize_failure_code(outcome.error()))});
  return std::optional<T>();
}

}  // namespace

Validity<std::string> kream_valid_value(std::string_view name, const Normalized<std::string>& outcome) {
  return wrap_at(name, "different", outcome);
}

Validity<std::string> kream_valid_text_at(std::string_view path, const Json& raw,
                                          const Normalized<std::string>& outcome) {
  if (outcome) return std::optional<std::string>(*outcome);
  return wrap_at(path, kream_value_describe(raw), outcome);
}

Validity<std::int64_t> kream_valid_money_at(std::string_view path, const Json& raw,
                                            const Normalized<std::int64_t>& outcome) {
  if (outcome) return std::optional<std::int64_t>(*outcome);
  return wrap_at(path, kream_value_describe(raw), outcome);
}

NormalizeStatus kream_field_conflict_note(std::string_view name, NormalizeFailure kind) {
  return kream_valid_failure(name, kind);
}

Normalized<std::optional<std::string>> kream_first_text(const Json& object, std::span<const std::string_view> paths) {
  return first_valid_scan<std::string>(object, paths, kream_text_value, kream_valid_text_at);
}

Normalized<std::optional<std::string>> kream_agreed_id(const Json& object, std::span<const std::string_view> paths) {
  return agreed_scan(object, paths, kream_id_value);
}

Normalized<std::optional<std::string>> kream_agreed_reference(const Json& object,
                                                              std::span<const std::string_view> paths) {
  return agreed_scan(object, paths, kream_reference_value);
}

Normalized<std::optional<std::string>> kream_agreed_text_element(const Json& object) {
  static constexpr std::string_view kPaths[] = {"text_element.default_variation.text",
                                                "text_element_pc.default_variation.text"};
  return agreed_scan(object, kPaths, kream_text_value);
}

Normalized<std::optional<std::string>> kream_agreed_id_values(std::span<const Json> values) {
  return agreed_values(values, kream_id_value);
}

Normalized<std::optional<std::string>> kream_agreed_reference_values(std::span<const Json> values) {
  return agreed_values(values, kream_reference_value);
}

Normalized<std::optional<std::string>> kream_merge_agreed(const std::optional<std::string>& a,
                                                          const std::optional<std::string>& b) {
  if (a && b && *a != *b) return normalize_fail(NormalizeFailure::kAliasesConflict);
  return a ? a : b;
}

Normalized<std::int64_t> kream_money_value(const Json& value) {
  switch (json_number_kind(value)) {
    case JsonNumberKind::kNonNegative: {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(kMoneyMax)) return normalize_fail(NormalizeFailure::kMoneyInvalid);
      return static_cast<std::int64_t>(v);
    }
    case JsonNumberKind::kNegative: return normalize_fail(NormalizeFailure::kMoneyInvalid);
    case JsonNumberKind::kFloat: {
      const double v = value.get<double>();
      if (!std::isfinite(v) || v < 0 || v > static_cast<double>(kMoneyMax))
        return normalize_fail(NormalizeFailure::kMoneyInvalid);
      // Halves go to the even neighbour (the default rounding mode).
      const double rounded = std::nearbyint(v);
      return static_cast<std::int64_t>(rounded);
    }
    case JsonNumberKind::kNotNumber: break;
  }
  if (!value.is_string()) return normalize_fail(NormalizeFailure::kMoneyInvalid);
  return money_from_text(value.get_ref<const std::string&>());
}

Normalized<std::int64_t> kream_money_magnitude_value(const Json& value) {
  switch (json_number_kind(value)) {
    case JsonNumberKind::kNegative: {
      const auto v = value.get<std::int64_t>();
      if (v == std::numeric_limits<std::int64_t>::min()) return normalize_fail(NormalizeFailure::kMoneyInvalid);
      return kream_money_value(Json(static_cast<std::uint64_t>(-v)));
    }
    case JsonNumberKind::kFloat: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) return normalize_fail(NormalizeFailure::kMoneyInvalid);
      return kream_money_value(Json(std::fabs(v)));
    }
    default: break;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.starts_with("-")) return money_from_text(std::string_view(s).substr(1));
  }
  return kream_money_value(value);
}

Normalized<std::optional<std::int64_t>> kream_first_money(const Json& object, std::span<const std::string_view> paths) {
  return first_valid_scan<std::int64_t>(object, paths, kream_money_value, kream_valid_money_at);
}

Normalized<std::optional<std::int64_t>> kream_first_money_magnitude(const Json& object,
                                                                    std::span<const std::string_view> paths) {
  return first_valid_scan<std::int64_t>(object, paths, kream_money_magnitude_value, kream_valid_money_at);
}

std::optional<std::string> kream_business_day(std::string_view text) {
  if (calendar_shape(text)) {
    if (!base::calendar_date_parse(text)) return std::nullopt;
    return std::string(text);
  }
  return business_day_of_instant(text);
}

Normalized<std::optional<Date>> kream_first_date(const Json& object, std::span<const std::string_view> paths) {
  auto rule = [](const Json& raw) -> Normalized<std::string> {
    if (!raw.is_string()) return normalize_fail(NormalizeFailure::kDateInvalid);
    auto day = kream_business_day(raw.get_ref<const std::string&>());
    if (!day) return normalize_fail(NormalizeFailure::kDateInvalid);
    return std::move(*day);
  };
  std::optional<Date> found;
  for (std::string_view path : paths) {
    auto raw = kream_field_lookup(object, path);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw || blank_string(**raw)) continue;
    auto valid = kream_valid_text_at(path, **raw, rule(**raw));
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) continue;
    if (!found) found = Date{std::string(path), (*raw)->get<std::string>(), std::move(**valid)};
    if (!kream_field_notes_open()) break;
  }
  return found;
}

Normalized<std::optional<Date>> kream_date_source_check(const std::optional<Date>& stored,
                                                        std::span<const std::string_view> allowed) {
  if (!stored) return std::optional<Date>();
  for (std::string_view path : allowed)
    if (stored->source == path) return std::optional<Date>(Date{std::string(path), stored->original, stored->business_day});
  return normalize_fail(NormalizeFailure::kStoredDetailMismatch);
}

Normalized<std::optional<Cycle>> kream_ask_created_at(const Json& row) {
  if (!row.is_object()) return std::optional<Cycle>();
  auto it = row.find("ask_created_at");
  if (it == row.end() || it->is_null()) return std::optional<Cycle>();
  if (!it->is_string() || it->get_ref<const std::string&>().size() > 80)
    return normalize_fail(NormalizeFailure::kDateInvalid);
  const auto& text = it->get_ref<const std::string&>();
  auto instant = base::rfc3339_parse(text);
  if (!instant) return normalize_fail(NormalizeFailure::kDateInvalid);
  auto absolute = base::rfc3339_utc_text(*instant, base::UtcSuffix::z, base::FractionDigits::fewest);
  if (!absolute) return normalize_fail(NormalizeFailure::kDateInvalid);
  return std::optional<Cycle>(Cycle{text, std::move(*absolute)});
}

Validity<Cycle> kream_valid_ask_created_at(const Json& row, const Normalized<std::optional<Cycle>>& outcome) {
  if (outcome) {
    if (!*outcome) return std::optional<Cycle>();
    return std::optional<Cycle>(**outcome);
  }
  std::string actual = "different";
  if (row.is_object())
    if (auto it = row.find("ask_created_at"); it != row.end()) actual = kream_value_describe(*it);
  return wrap_at<Cycle>("ask_created_at", std::move(actual), std::unexpected(outcome.error()));
}

std::optional<std::string> kream_ship_deadline(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("date_shipment_available");
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().size() > 40) return std::nullopt;
  auto instant = base::rfc3339_parse(it->get_ref<const std::string&>());
  if (!instant || instant->leap_second) return std::nullopt;
  return base::rfc3339_utc_text(base::UtcInstant{instant->seconds, 0, false}, base::UtcSuffix::z,
                                base::FractionDigits::none);
}

bool kream_observed_at_valid(std::int64_t observed_at) {
  return observed_at >= 1 && observed_at / base::kSecondsPerDay < 2'146'764'485;
}

}  // namespace nivra::market
