#pragma once
// The field layer of reply normalization: failure kinds and field notes, reference
// source keys, path lookup, the value rules for texts, ids, references, money, dates
// and ask times, and the scans that choose among alias paths.
//
// Each thread runs in strict mode (a value that breaks its rule fails the operation)
// unless a note collection is open on it (note mode): the same value is then set aside
// as absent and a field note is recorded instead. Only the detail findings open one.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/kream_value.hpp"

namespace nivra::market {

// The failure kinds of normalization (0 to 18); kNormalizeOk (255) is success where an
// operation answers a bare kind.
enum class NormalizeFailure : std::uint8_t {
  kEnvelopeInvalid = 0,
  kTimeInvalid = 1,
  kIdInvalid = 2,
  kAliasesConflict = 3,
  kMoneyInvalid = 4,
  kDateInvalid = 5,
  kReferenceInvalid = 6,
  kStatusUnproven = 7,
  kLayoutUnsupported = 8,
  kMaterialMissing = 9,
  kDetailIdUnproven = 10,
  kMaterialConflict = 11,
  kPhotoInvalid = 12,
  kPendingMismatch = 13,
  kDetailAlreadyResolved = 14,
  kPageIncomplete = 15,
  kDraftChanged = 16,
  kDetailRequired = 17,
  kStoredDetailMismatch = 18,
  kNormalizeOk = 255,
};

// "KREAM_NORMALIZE_ENVELOPE_INVALID" and so on; "" for kNormalizeOk.
std::string_view normalize_failure_code(NormalizeFailure kind);
// The word a note about a failed value expects ("object", "date", "id", ...).
std::string_view normalize_failure_expected(NormalizeFailure kind);

template <class T>
using Normalized = std::expected<T, NormalizeFailure>;
using NormalizeStatus = std::expected<void, NormalizeFailure>;

inline std::unexpected<NormalizeFailure> normalize_fail(NormalizeFailure kind) {
  return std::unexpected<NormalizeFailure>(kind);
}

// ---- reference source keys ----

// A reference of a row: an identifier with its role (0 ask, 1 order, 2 ask oid,
// 3 receipt or storage number, 4 storage id, 5 inventory id), the key that supplied it
// (one of the thirteen fixed source keys) and its origin (0 list, 1 detail).
struct Reference {
  std::string value;
  std::string source;
  std::uint8_t role = 0;
  std::uint8_t origin = 0;
  friend bool operator==(const Reference&, const Reference&) = default;
};

// The program's own text of one of the thirteen source keys, or none.
std::optional<std::string_view> reference_source_fixed(std::string_view key);
// True when `key` may supply `role`; the detail-only keys only when `from_detail`.
bool reference_source_allowed(std::uint8_t role, bool from_detail, std::string_view key);

// ---- field notes ----

struct KreamFieldNote {
  std::string path;
  std::string actual;
  std::string expected;
  std::string code;
  friend bool operator==(const KreamFieldNote&, const KreamFieldNote&) = default;
};
inline constexpr std::size_t kFieldNotesMax = 256;

// Opens this thread's note collection with an empty list (a list left open is dropped).
void kream_field_notes_begin();
// Adds a note to the open collection: dropped when the collection is closed, already
// holds an equal note, or is full.
void kream_field_note_push(KreamFieldNote note);
// Closes the collection and returns its notes (empty when it was closed).
std::vector<KreamFieldNote> kream_field_notes_take();
// True while this thread's collection is open (note mode).
bool kream_field_notes_open();

// "null", "bool", "number", "text:<characters>", "array:<elements>", "object:<members>".
std::string kream_value_describe(const Json& value);

// ---- lookup and value rules ----

// Walks a dotted path from `root`. Absent members and null give none; a scalar on the
// way gives none (with a PARENT_NOT_OBJECT_IGNORED note in note mode); an array on the
// way fails with kEnvelopeInvalid in strict mode and gives none with a note in note mode.
// The result points into `root`.
Normalized<const Json*> kream_field_lookup(const Json& root, std::string_view path);

// Text rule: a string, trimmed of White_Space, 1 to 500 characters, no control
// character; else kMaterialMissing.
Normalized<std::string> kream_text_value(const Json& value);
// Id rule: a non-negative integer or a digit string without a leading zero, 1 to
// 18446744073709551615; else kIdInvalid.
Normalized<std::string> kream_id_value(const Json& value);
// The id rule after dropping a leading "ask-", "A-SW" or "A-SN" from a string.
Normalized<std::string> kream_id_value_prefixed(const Json& value);
// Reference rule: a positive integer or a string of 1 to 256 bytes of letters, digits,
// "-", ".", ":" and "_"; else kReferenceInvalid (kIdInvalid for the integer 0).
Normalized<std::string> kream_reference_value(const Json& value);

// Validity outcome: a value, "ignored" (nullopt: the value failed in note mode and a
// note was recorded), or a failure (strict mode).
template <class T>
using Validity = Normalized<std::optional<T>>;

Validity<std::string> kream_valid_value(std::string_view name, const Normalized<std::string>& outcome);
Validity<std::string> kream_valid_text_at(std::string_view path, const Json& raw,
                                          const Normalized<std::string>& outcome);
Validity<std::int64_t> kream_valid_money_at(std::string_view path, const Json& raw,
                                            const Normalized<std::int64_t>& outcome);
// Records a conflict note named `name` in note mode; fails with `kind` in strict mode.
NormalizeStatus kream_field_conflict_note(std::string_view name, NormalizeFailure kind);
// A failure becomes a note {name, "different", expected word, code} in note mode.
NormalizeStatus kream_valid_failure(std::string_view name, NormalizeFailure kind);

// Scans over an object and ordered paths. kream_first_text takes the first valid text
// (skipping absent values and blank strings; in note mode it goes on to note the faults
// of later paths); the agreed scans read every path and require the valid values to be
// equal (a different one fails in strict mode and is noted and dropped in note mode).
Normalized<std::optional<std::string>> kream_first_text(const Json& object, std::span<const std::string_view> paths);
Normalized<std::optional<std::string>> kream_agreed_id(const Json& object, std::span<const std::string_view> paths);
Normalized<std::optional<std::string>> kream_agreed_reference(const Json& object,
                                                              std::span<const std::string_view> paths);
// The agreed text of "text_element.default_variation.text" and
// "text_element_pc.default_variation.text" of `object`.
Normalized<std::optional<std::string>> kream_agreed_text_element(const Json& object);
// Agreement over values already collected (no notes here).
Normalized<std::optional<std::string>> kream_agreed_id_values(std::span<const Json> values);
Normalized<std::optional<std::string>> kream_agreed_reference_values(std::span<const Json> values);
Normalized<std::optional<std::string>> kream_merge_agreed(const std::optional<std::string>& a,
                                                          const std::optional<std::string>& b);

// ---- money, dates and times ----

inline constexpr std::int64_t kMoneyMax = 9'000'000'000'000;

// Date evidence: the path it was read from, the reply's text as it stood, and its
// Korean calendar day "YYYY-MM-DD".
struct Date {
  std::string source;
  std::string original;
  std::string business_day;
  friend bool operator==(const Date&, const Date&) = default;
};

// Ask creation time: the reply's text and the same instant as a UTC RFC 3339 text.
struct Cycle {
  std::string original;
  std::string absolute;
  friend bool operator==(const Cycle&, const Cycle&) = default;
};

inline constexpr std::string_view kTradeDatePaths[] = {
    "transaction.date_created", "transaction.sold_at", "transaction.date_sold", "paid_at",
    "sold_at", "transaction_at", "traded_at"};
inline constexpr std::string_view kSettledDatePaths[] = {
    "transaction.date_paid", "transaction.settled_at", "date_paid", "settled_at", "settle_date"};

// Money rule: whole won from 0 to kMoneyMax; else kMoneyInvalid.
Normalized<std::int64_t> kream_money_value(const Json& value);
// The money rule on the value's magnitude (a negative fee loses its sign).
Normalized<std::int64_t> kream_money_magnitude_value(const Json& value);
Normalized<std::optional<std::int64_t>> kream_first_money(const Json& object, std::span<const std::string_view> paths);
Normalized<std::optional<std::int64_t>> kream_first_money_magnitude(const Json& object,
                                                                    std::span<const std::string_view> paths);
// The Korean business day of a date or RFC 3339 date-time text, or none.
std::optional<std::string> kream_business_day(std::string_view text);
Normalized<std::optional<Date>> kream_first_date(const Json& object, std::span<const std::string_view> paths);
// A stored date must name one of `allowed` as its source; else kStoredDetailMismatch.
Normalized<std::optional<Date>> kream_date_source_check(const std::optional<Date>& stored,
                                                        std::span<const std::string_view> allowed);
// The row's direct member "ask_created_at"; kDateInvalid for any unusable value.
Normalized<std::optional<Cycle>> kream_ask_created_at(const Json& row);
// The ask time through its validity wrapper (note named "ask_created_at").
Validity<Cycle> kream_valid_ask_created_at(const Json& row, const Normalized<std::optional<Cycle>>& outcome);
// "YYYY-MM-DDTHH:MM:SSZ" of the row's "date_shipment_available", or none; never fails.
std::optional<std::string> kream_ship_deadline(const Json& row);

// A day number (seconds / 86,400, rounded down) that a calendar text can represent.
bool kream_observed_at_valid(std::int64_t observed_at);

}  // namespace nivra::market
