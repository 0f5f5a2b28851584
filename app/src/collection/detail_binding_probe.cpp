#include "collection/detail_binding_probe.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "nivra-base/ids.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-market/kream_fields.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::app {

using json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> kIdNames = {"id", "ask_id", "order_id", "order_no", "oid"};
constexpr std::array<std::string_view, 8> kKindWords = {"null",  "bool",   "number",  "text",
                                                        "array", "object", "missing", "different"};
constexpr std::size_t kConflictPathBytesMost = 96;
constexpr std::size_t kConflictCountDigitsMost = 6;

struct IdValue {
  std::string_view pattern;
  std::optional<std::string> comparison;
};

IdValue id_value(const json& value) {
  if (value.is_string()) {
    const std::string_view text = value.get_ref<const std::string&>();
    if (collection_canonical_id(text)) return {"digits", std::string(text)};
    if (text.starts_with("ask-") && collection_canonical_id(text.substr(4)))
      return {"ask_prefix_digits", std::string(text.substr(4))};
    if ((text.starts_with("A-SW") || text.starts_with("A-SN")) && collection_canonical_id(text.substr(4)))
      return {"oid_prefix_digits", std::string(text.substr(4))};
    return {"other", std::nullopt};
  }
  if (value.is_number()) {
    if (market::json_number_kind(value) == market::JsonNumberKind::kNonNegative) {
      const auto number = value.get<std::uint64_t>();
      if (number >= 1) return {"digits", std::to_string(number)};
    }
    return {"invalid_number", std::nullopt};
  }
  return {"other", std::nullopt};
}

bool conflict_path_allowed(std::string_view path) {
  if (path.empty() || path.size() > kConflictPathBytesMost) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '(' || c == ')' || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool kind_word(std::string_view text) {
  for (auto word : kKindWords)
    if (word == text) return true;
  return false;
}

bool conflict_actual_allowed(std::string_view actual) {
  const std::size_t colon = actual.find(':');
  if (colon == std::string_view::npos) return kind_word(actual);
  const std::string_view count = actual.substr(colon + 1);
  if (count.empty() || count.size() > kConflictCountDigitsMost) return false;
  for (char c : count)
    if (c < '0' || c > '9') return false;
  return kind_word(actual.substr(0, colon));
}

void write_shape_member(base::JsonWriter& w, std::string_view name, const ReplyShape& shape) {
  w.key(name);
  collection_reply_shape_write(w, shape);
}

}  // namespace

bool collection_canonical_id(std::string_view text) { return base::decimal_id_u64(text).has_value(); }

DetailProbe collection_detail_probe(std::string_view requested_id, const json& reply) {
  DetailProbe probe;
  const bool requested_canonical = collection_canonical_id(requested_id);
  DetailBinding binding;
  binding.requested = requested_canonical ? "canonical" : "invalid";

  std::array<const json*, 3> containers = {&reply, nullptr, nullptr};
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end()) containers[1] = &*it;
    if (auto it = reply.find("ask"); it != reply.end()) containers[2] = &*it;
  }
  for (auto name : kIdNames) {
    for (const json* container : containers) {
      if (container == nullptr || !container->is_object()) continue;
      auto it = container->find(std::string(name));
      if (it == container->end()) continue;
      const IdValue id = id_value(*it);
      std::string vs = "unparsable";
      if (id.comparison && requested_canonical) vs = *id.comparison == requested_id ? "match" : "mismatch";
      binding.fields.emplace(name, BindingField{collection_value_kind(*it), std::string(id.pattern), std::move(vs)});
      break;
    }
  }
  probe.binding = std::move(binding);
  probe.root = collection_reply_shape(reply);
  if (containers[1] != nullptr && containers[1]->is_object()) probe.data = collection_reply_shape(*containers[1]);
  if (containers[2] != nullptr && containers[2]->is_object()) probe.ask = collection_reply_shape(*containers[2]);
  return probe;
}

PathConflict collection_path_conflict_clean(const market::KreamFieldNote& raw) {
  return PathConflict{conflict_path_allowed(raw.path) ? raw.path : "OTHER", raw.expected,
                      conflict_actual_allowed(raw.actual) ? raw.actual : "OTHER", raw.code};
}

DetailProbe collection_path_conflicts(DetailProbe probe, const std::vector<market::KreamFieldNote>& raw) {
  probe.path_conflicts.clear();
  for (const auto& note : raw) {
    if (probe.path_conflicts.size() == kPathConflictsMost) break;
    probe.path_conflicts.push_back(collection_path_conflict_clean(note));
  }
  return probe;
}

void collection_detail_probe_write(base::JsonWriter& w, const DetailProbe& probe) {
  w.begin_object();
  if (probe.binding) {
    w.key("binding").begin_object();
    w.key("requested").string(probe.binding->requested);
    w.key("fields").begin_object();
    for (const auto& [name, field] : probe.binding->fields) {
      w.key(name).begin_object();
      w.key("kind").string(field.kind);
      w.key("pattern").string(field.pattern);
      w.key("vsRequest").string(field.vs_request);
      w.end_object();
    }
    w.end_object();
    w.end_object();
  }
  write_shape_member(w, "root", probe.root);
  if (probe.data) write_shape_member(w, "data", *probe.data);
  if (probe.ask) write_shape_member(w, "ask", *probe.ask);
  if (!probe.path_conflicts.empty()) {
    w.key("pathConflicts").begin_array();
    for (const auto& conflict : probe.path_conflicts) {
      w.begin_object();
      w.key("path").string(conflict.path);
      w.key("expected").string(conflict.expected);
      w.key("actual").string(conflict.actual);
      w.key("code").string(conflict.code);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace nivra::app
