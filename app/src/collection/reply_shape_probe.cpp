#include "collection/reply_shape_probe.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "nivra-base/json_writer.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

using json = nlohmann::json;

namespace {

constexpr std::size_t kKeyKindsValuesMost = 16;
constexpr std::size_t kKindsPerKeyMost = 4;
constexpr std::size_t kKeysPerMapMost = 64;
constexpr std::size_t kNestedItemsMost = 8;
constexpr std::size_t kInnerLayoutsMost = 16;
constexpr unsigned kInnerDepthMost = 6;
constexpr std::size_t kInnerElementsMost = 16;
constexpr std::size_t kKeyBytesMost = 48;
constexpr std::size_t kLayoutBytesMost = 64;

constexpr std::array<std::string_view, 6> kStatusPaths = {
    "status", "status_code", "status_name", "status_display_item.text", "status_display.text", "label_item.items.labels"};
constexpr std::array<std::string_view, 3> kStatusObjectKeys = {"status", "status_code", "status_name"};
constexpr std::array<std::string_view, 4> kStatusMemberNames = {"code", "value", "text", "name"};
constexpr std::array<std::string_view, 2> kLabelTextPaths = {"text_element.default_variation.text",
                                                             "text_element_pc.default_variation.text"};
constexpr std::string_view kLabelTextPrefix = "label_item.items.labels[0].";

constexpr std::array<std::string_view, 62> kKnownFieldPaths = {
    "id", "ask_id", "order_id", "order_no", "oid", "receipt_number", "storage_number", "storage_id",
    "inventory_id", "ask_created_at", "display_type", "type", "actions", "label_item.items.actions", "product",
    "product.id", "product.name", "product.model_no", "product.release", "product_info", "product_id",
    "product_name", "name", "model_no", "model_number", "option", "option.name", "option.size", "option_name",
    "option_item.option1_item", "product_option", "size", "text_item.items", "price", "sell_price",
    "selling_price", "order_price", "ask_price", "transaction", "transaction.amount", "transaction.price",
    "price_breakdown", "price_breakdown.total_payout", "price_breakdown.payout", "price_breakdown.fee",
    "settle_amount", "settlement_amount", "payout_amount", "fee", "commission", "paid_at", "sold_at",
    "transaction_at", "traded_at", "date_paid", "settled_at", "settle_date", "reason", "cancel_reason", "data",
    "ask", "image_item"};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_letter(char c) { return ascii_lower_letter(c) || ascii_upper_letter(c); }

std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('.')); }

// A top-level key that one of the status or known field paths starts with.
bool listed_top_key(std::string_view key) {
  for (auto path : kStatusPaths)
    if (first_segment(path) == key) return true;
  for (auto path : kKnownFieldPaths)
    if (first_segment(path) == key) return true;
  return false;
}

std::string_view string_sub_kind(std::string_view whole) {
  const std::string_view t = base::trim_white_space(whole);
  if (t.empty()) return "empty";
  const auto digit_at = [&](std::size_t i) { return ascii_digit(t[i]); };
  if (t.size() >= 10 && digit_at(0) && digit_at(1) && digit_at(2) && digit_at(3) && t[4] == '-' && digit_at(5) &&
      digit_at(6) && t[7] == '-' && digit_at(8) && digit_at(9) && (t.size() == 10 || t[10] == ' ' || t[10] == 'T'))
    return "iso";
  bool any_digit = false;
  bool only_numeric = true;
  for (char c : t) {
    if (ascii_digit(c)) {
      any_digit = true;
    } else if (c != '+' && c != ',' && c != '-' && c != '.') {
      only_numeric = false;
      break;
    }
  }
  return any_digit && only_numeric ? "numeric" : "other";
}

KeyKinds key_kinds_of_one(const json& value) { return collection_key_kinds({&value}); }

// The `parameters` members of those values that are objects holding one.
std::vector<const json*> parameters_of(const std::vector<const json*>& values) {
  std::vector<const json*> out;
  for (const json* v : values)
    if (v->is_object())
      if (auto it = v->find("parameters"); it != v->end()) out.push_back(&*it);
  return out;
}

std::vector<const json*> elements_of(const json& array) {
  std::vector<const json*> out;
  out.reserve(array.size());
  for (const auto& element : array) out.push_back(&element);
  return out;
}

void write_key_kinds(base::JsonWriter& w, const KeyKinds& map) {
  w.begin_object();
  for (const auto& [key, kinds] : map) w.key(key).string(kinds);
  w.end_object();
}

void write_text_map(base::JsonWriter& w, const std::map<std::string, std::string>& map) {
  w.begin_object();
  for (const auto& [key, text] : map) w.key(key).string(text);
  w.end_object();
}

}  // namespace

std::string collection_value_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      const std::size_t chars = base::char_count(text).value_or(text.size());
      return "text:" + std::string(string_sub_kind(text)) + ":" + std::to_string(chars);
    }
    case json::value_t::array:
      return "array:" + std::to_string(value.size());
    case json::value_t::object:
      return "object:" + std::to_string(value.size());
    default:
      return "other";
  }
}

PathLookup collection_path_lookup(const json& value, std::string_view path) {
  const json* current = &value;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    switch (current->type()) {
      case json::value_t::object: {
        auto it = current->find(std::string(segment));
        if (it == current->end()) return {};
        current = &*it;
        break;
      }
      case json::value_t::null:
        return {PathLookup::Outcome::kFound, current, {}};
      case json::value_t::boolean:
        return {PathLookup::Outcome::kBlocked, nullptr, "bool"};
      case json::value_t::string:
        return {PathLookup::Outcome::kBlocked, nullptr, "text"};
      case json::value_t::array:
        return {PathLookup::Outcome::kBlocked, nullptr, "array"};
      default:
        return {PathLookup::Outcome::kBlocked, nullptr, "number"};
    }
    if (dot == std::string_view::npos) return {PathLookup::Outcome::kFound, current, {}};
    start = dot + 1;
  }
}

std::string collection_path_kind(const json& value, std::string_view path) {
  const PathLookup found = collection_path_lookup(value, path);
  switch (found.outcome) {
    case PathLookup::Outcome::kMissing:
      return "missing";
    case PathLookup::Outcome::kFound:
      return collection_value_kind(*found.value);
    case PathLookup::Outcome::kBlocked:
      break;
  }
  return "blocked:" + std::string(found.blocked_by);
}

std::string collection_shape_key(std::string_view key) {
  if (key.empty() || key.size() > kKeyBytesMost) return std::string(kMaskedKey);
  bool any_non_digit = false;
  for (char c : key) {
    if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-') return std::string(kMaskedKey);
    if (!ascii_digit(c)) any_non_digit = true;
  }
  return any_non_digit ? std::string(key) : std::string(kMaskedKey);
}

KeyKinds collection_key_kinds(const std::vector<const json*>& values) {
  std::map<std::string, std::vector<std::string>> kinds_by_key;
  const std::size_t taken = std::min(values.size(), kKeyKindsValuesMost);
  for (std::size_t i = 0; i < taken; ++i) {
    const json& value = *values[i];
    if (!value.is_object()) continue;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto& kinds = kinds_by_key[collection_shape_key(it.key())];
      std::string kind = collection_value_kind(*it);
      if (kinds.size() < kKindsPerKeyMost && std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
        kinds.push_back(std::move(kind));
    }
  }
  KeyKinds out;
  for (auto& [key, kinds] : kinds_by_key) {
    if (out.size() == kKeysPerMapMost) break;
    std::sort(kinds.begin(), kinds.end());
    std::string joined;
    for (const auto& kind : kinds) {
      if (!joined.empty()) joined += '|';
      joined += kind;
    }
    out.emplace(key, std::move(joined));
  }
  return out;
}

std::optional<std::string> collection_layout_name(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kLayoutBytesMost) return std::nullopt;
  if (ascii_lower_letter(text.front())) {
    for (char c : text)
      if (!ascii_lower_letter(c) && !ascii_digit(c) && c != '_') return std::nullopt;
    return text;
  }
  if (ascii_upper_letter(text.front()) && text.size() > 5 && std::string_view(text).ends_with("SDItem")) {
    for (char c : text)
      if (!ascii_letter(c) && !ascii_digit(c)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> collection_object_layout(const json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* member : {"display_type", "type"})
    if (auto it = object.find(member); it != object.end())
      if (auto name = collection_layout_name(&*it)) return name;
  return std::nullopt;
}

void collection_inner_layouts(const json& value, unsigned depth, std::vector<std::string>& names) {
  if (depth > kInnerDepthMost || names.size() >= kInnerLayoutsMost) return;
  if (value.is_array()) {
    std::size_t visited = 0;
    for (const auto& element : value) {
      if (visited++ == kInnerElementsMost) break;
      collection_inner_layouts(element, depth + 1, names);
    }
  } else if (value.is_object()) {
    if (auto name = collection_object_layout(value))
      if (std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(std::move(*name));
    for (const auto& member : value) collection_inner_layouts(member, depth + 1, names);
  }
}

std::vector<NestedItemShape> collection_nested_items(const json& array) {
  std::vector<NestedItemShape> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (out.size() == kNestedItemsMost) break;
    NestedItemShape item;
    item.keys = key_kinds_of_one(element);
    if (element.is_object()) {
      item.layout = collection_object_layout(element);
      for (const auto& member : element) collection_inner_layouts(member, 0, item.inner_layouts);
    }
    out.push_back(std::move(item));
  }
  return out;
}

ReplyShape collection_reply_shape(const json& value) {
  ReplyShape shape;
  shape.kind = collection_value_kind(value);
  if (!value.is_object()) return shape;

  // Status paths, and the members of status objects.
  for (auto path : kStatusPaths) shape.status.emplace(path, collection_path_kind(value, path));
  for (auto key : kStatusObjectKeys) {
    auto it = value.find(std::string(key));
    if (it == value.end() || !it->is_object()) continue;
    auto& members = shape.status_members[std::string(key)];
    for (auto name : kStatusMemberNames)
      if (auto member = it->find(std::string(name)); member != it->end())
        members.emplace(name, collection_value_kind(*member));
    shape.status_keys.emplace(key, key_kinds_of_one(*it));
  }
  const PathLookup labels = collection_path_lookup(value, "label_item.items.labels");
  if (labels.outcome == PathLookup::Outcome::kFound && labels.value->is_array() && !labels.value->empty())
    for (auto q : kLabelTextPaths)
      shape.status.emplace(std::string(kLabelTextPrefix) + std::string(q), collection_path_kind(labels.value->front(), q));

  // Known fields.
  for (auto path : kKnownFieldPaths) {
    const PathLookup found = collection_path_lookup(value, path);
    if (found.outcome == PathLookup::Outcome::kMissing) {
      ++shape.known_fields_missing;
    } else if (found.outcome == PathLookup::Outcome::kFound) {
      shape.fields.emplace(path, collection_value_kind(*found.value));
    } else {
      shape.fields.emplace(path, "blocked:" + std::string(found.blocked_by));
    }
  }

  // Members outside the listed paths, described as one object of just those members.
  json others = json::object();
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!listed_top_key(it.key())) {
      ++shape.other_key_count;
      others.emplace(it.key(), *it);
    }
  shape.other_keys = key_kinds_of_one(others);

  // Label items.
  shape.label_items.items = collection_path_kind(value, "label_item.items");
  shape.label_items.first_text = "missing";
  const PathLookup items = collection_path_lookup(value, "label_item.items");
  std::vector<const json*> label_items;
  if (items.outcome == PathLookup::Outcome::kFound) {
    if (items.value->is_array()) label_items = elements_of(*items.value);
    else if (items.value->is_object()) label_items.push_back(items.value);
  }
  if (!label_items.empty()) {
    shape.label_items.element_keys = collection_key_kinds(label_items);
    for (auto q : kLabelTextPaths) {
      std::string kind = collection_path_kind(*label_items.front(), q);
      if (kind != "missing") {
        shape.label_items.first_text = std::move(kind);
        break;
      }
    }
    std::vector<const json*> actions;
    for (const json* item : label_items)
      if (item->is_object())
        if (auto it = item->find("actions"); it != item->end() && it->is_array())
          for (const auto& action : *it) actions.push_back(&action);
    shape.label_items.action_keys = collection_key_kinds(actions);
    shape.label_items.action_param_keys = collection_key_kinds(parameters_of(actions));
  }

  // Top-level actions.
  if (auto it = value.find("actions"); it != value.end() && it->is_array()) {
    const auto actions = elements_of(*it);
    shape.top_action_keys = collection_key_kinds(actions);
    shape.top_action_param_keys = collection_key_kinds(parameters_of(actions));
  }

  shape.layout = collection_object_layout(value);
  if (auto it = value.find("items"); it != value.end() && it->is_array()) shape.nested_items = collection_nested_items(*it);
  return shape;
}

void collection_reply_shape_write(base::JsonWriter& w, const ReplyShape& shape) {
  w.begin_object();
  w.key("kind").string(shape.kind);
  w.key("status");
  write_text_map(w, shape.status);
  w.key("statusMembers").begin_object();
  for (const auto& [key, members] : shape.status_members) {
    w.key(key);
    write_text_map(w, members);
  }
  w.end_object();
  w.key("fields");
  write_text_map(w, shape.fields);
  w.key("knownFieldsMissing").u64(shape.known_fields_missing);
  w.key("otherKeyCount").u64(shape.other_key_count);
  w.key("statusKeys").begin_object();
  for (const auto& [key, kinds] : shape.status_keys) {
    w.key(key);
    write_key_kinds(w, kinds);
  }
  w.end_object();
  w.key("otherKeys");
  write_key_kinds(w, shape.other_keys);
  w.key("labelItems").begin_object();
  w.key("items").string(shape.label_items.items);
  w.key("elementKeys");
  write_key_kinds(w, shape.label_items.element_keys);
  w.key("firstText").string(shape.label_items.first_text);
  w.key("actionKeys");
  write_key_kinds(w, shape.label_items.action_keys);
  w.key("actionParamKeys");
  write_key_kinds(w, shape.label_items.action_param_keys);
  w.end_object();
  w.key("topActionKeys");
  write_key_kinds(w, shape.top_action_keys);
  w.key("topActionParamKeys");
  write_key_kinds(w, shape.top_action_param_keys);
  if (shape.layout) w.key("layout").string(*shape.layout);
  if (!shape.nested_items.empty()) {
    w.key("nestedItems").begin_array();
    for (const auto& item : shape.nested_items) {
      w.begin_object();
      w.key("layout");
      if (item.layout) w.string(*item.layout);
      else w.null();
      w.key("keys");
      write_key_kinds(w, item.keys);
      w.key("innerLayouts").begin_array();
      for (const auto& name : item.inner_layouts) w.string(name);
      w.end_array();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace nivra::app
