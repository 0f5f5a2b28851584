#pragma once
// The detail binding probe: when a detail reply cannot be applied to the list row it was
// read for, the failure record tells whether the reply's id fields carry the requested id
// and in which form, and what the reply's root, `data` and `ask` look like, without
// keeping any id. The normalization's path conflicts for the same reply are attached
// after cleaning, so only fixed words and bounded paths remain.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "collection/reply_shape_probe.hpp"

namespace nivra::market {
struct KreamFieldNote;
}

namespace nivra::app {

struct BindingField {
  std::string kind;        // value kind of the field's value
  std::string pattern;     // "digits", "ask_prefix_digits", "oid_prefix_digits", "invalid_number" or "other"
  std::string vs_request;  // "match", "mismatch" or "unparsable"
  friend bool operator==(const BindingField&, const BindingField&) = default;
};

struct DetailBinding {
  std::string requested;                      // "canonical" or "invalid"
  std::map<std::string, BindingField> fields;  // by id name, in byte order
  friend bool operator==(const DetailBinding&, const DetailBinding&) = default;
};

struct PathConflict {
  std::string path;      // the place in the reply, or "OTHER"
  std::string expected;  // one of the normalization's fixed texts
  std::string actual;    // a kind word, optionally ":" and a count, or "OTHER"
  std::string code;      // one of the normalization's fixed codes
  friend bool operator==(const PathConflict&, const PathConflict&) = default;
};

struct DetailProbe {
  std::optional<DetailBinding> binding;
  ReplyShape root;
  std::optional<ReplyShape> data;
  std::optional<ReplyShape> ask;
  std::vector<PathConflict> path_conflicts;  // at most 64
  friend bool operator==(const DetailProbe&, const DetailProbe&) = default;
};

inline constexpr std::size_t kPathConflictsMost = 64;

// A canonical row id: 1 to 20 ASCII digits, no leading "0", within unsigned 64 bits.
bool collection_canonical_id(std::string_view text);

// The probe of a detail reply read for `requested_id`; `pathConflicts` stays empty.
DetailProbe collection_detail_probe(std::string_view requested_id, const nlohmann::json& reply);

// The probe with the first 64 of the normalization's conflicts attached, cleaned.
DetailProbe collection_path_conflicts(DetailProbe probe, const std::vector<market::KreamFieldNote>& raw);
// One conflict: a path outside 1 to 96 bytes of [a-z0-9()./_-] and an actual other than
// a kind word (optionally ":" and 1 to 6 digits) become "OTHER"; expected and code are
// the normalization's own fixed texts and are kept.
PathConflict collection_path_conflict_clean(const market::KreamFieldNote& raw);

// Writes the probe as one JSON object, members in the record's order.
void collection_detail_probe_write(base::JsonWriter& writer, const DetailProbe& probe);

}  // namespace nivra::app
