#include "market_read/reply_shape.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivra::app {

using json = nlohmann::json;

namespace {

constexpr std::size_t kKeyListMost = 40;
constexpr std::size_t kNestedBudget = 200;
constexpr std::size_t kStatesMost = 20;

bool ascii_alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

std::size_t digit_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

struct Member {
  std::string key;
  std::string_view type;
  const json* value;
};

// Members in byte order of their own names, stable-sorted by (sanitised key, type).
std::vector<Member> member_list(const json& object) {
  std::vector<Member> members;
  for (auto it = object.begin(); it != object.end(); ++it)
    members.push_back({reply_log_key_sanitize(it.key()), reply_type_name(*it), &*it});
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return std::tie(a.key, a.type) < std::tie(b.key, b.type);
  });
  return members;
}

json key_entry(const Member& m) { return json{{"k", m.key}, {"t", m.type}}; }

// Key entries of the first n members; n = min(count, limit, budget left), and the
// budget goes down by n when there is one.
json key_list(const json& object, std::size_t limit, std::size_t* budget) {
  const auto members = member_list(object);
  std::size_t n = std::min(members.size(), limit);
  if (budget != nullptr) {
    n = std::min(n, *budget);
    *budget -= n;
  }
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(key_entry(members[i]));
  return list;
}

bool is_status_name(std::string_view name) {
  for (std::string_view s : {"state", "status", "state_code", "state_name", "status_code", "status_name"})
    if (name == s) return true;
  return false;
}

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

// The digits of an "ask-<digits>" label, or none.
std::optional<std::string> ask_label(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (!text.starts_with("ask-") || text.size() == 4) return std::nullopt;
  for (std::size_t i = 4; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return text.substr(4);
}

bool id_matches(const json& id, const std::string& digits) {
  if (id.is_string()) return id.get_ref<const std::string&>() == digits;
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>()) == digits;
  if (id.is_number_integer()) return id.get<std::int64_t>() >= 0 && std::to_string(id.get<std::int64_t>()) == digits;
  return false;
}

bool shown_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name)
    if (!ascii_alnum(ch) && ch != '-' && ch != '.' && ch != '_') return false;
  return true;
}

}  // namespace

std::string_view reply_type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::string reply_log_key_sanitize(std::string_view name) {
  if (name.empty() || name.size() > 32) return "?";
  for (char ch : name)
    if (!ascii_alnum(ch) && ch != '_') return "?";
  const std::size_t digits = digit_count(name);
  if (digits == name.size() || digits > 2) return "?";
  return std::string(name);
}

std::string reply_log_status_sanitize(std::string_view text) {
  if (text.empty() || text.size() > 32) return "?";
  for (char ch : text)
    if (!ascii_alnum(ch) && ch != '-' && ch != '.' && ch != ':' && ch != '_') return "?";
  if (digit_count(text) > 2) return "?";
  return std::string(text);
}

json reply_shape_tree(json& record, const json& reply) {
  record["body"] = "json";
  record["top"] = reply_type_name(reply);
  if (reply.is_array()) {
    record["len"] = reply.size();
    if (!reply.empty() && reply.front().is_object()) {
      record["first"] = key_list(reply.front(), kKeyListMost, nullptr);
      record["first_total"] = reply.front().size();
    }
  } else if (reply.is_object()) {
    std::size_t budget = kNestedBudget;
    json keys = json::array();
    const auto members = member_list(reply);
    for (std::size_t i = 0; i < members.size() && i < kKeyListMost; ++i) {
      json entry = key_entry(members[i]);
      const json& value = *members[i].value;
      if (value.is_array()) {
        entry["len"] = value.size();
        if (!value.empty() && value.front().is_object()) {
          entry["first"] = key_list(value.front(), kKeyListMost, &budget);
          entry["first_total"] = value.front().size();
        }
      } else if (value.is_object()) {
        entry["sub"] = key_list(value, kKeyListMost, &budget);
        entry["sub_total"] = value.size();
      }
      keys.push_back(std::move(entry));
    }
    record["keys"] = std::move(keys);
    record["keys_total"] = reply.size();
  }
  const json* valid = member(reply, "isValid");
  if (valid == nullptr) return json{{"kind", "absent"}};
  if (valid->is_boolean()) return json{{"kind", "bool"}, {"value", valid->get<bool>()}};
  return json{{"kind", reply_type_name(*valid)}};
}

json read_reply_field_walk(const json& object) {
  std::vector<std::pair<std::string, std::string>> states;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (is_status_name(it.key())) {
        if (it->is_string()) states.emplace_back(it.key(), reply_log_status_sanitize(it->get_ref<const std::string&>()));
      } else if (it->is_object()) {
        for (auto inner = it->begin(); inner != it->end(); ++inner)
          if (is_status_name(inner.key()) && inner->is_string())
            states.emplace_back(reply_log_key_sanitize(it.key()) + "." + inner.key(),
                                reply_log_status_sanitize(inner->get_ref<const std::string&>()));
      }
    }
  }
  std::sort(states.begin(), states.end());
  json out = json::array();
  for (std::size_t i = 0; i < states.size() && i < kStatesMost; ++i)
    out.push_back(json{{"p", states[i].first}, {"v", states[i].second}});
  return out;
}

json read_reply_items_shape(const json& reply) {
  const json* items = member(reply, "items");
  if (items == nullptr || !items->is_array() || items->empty()) return json{{"first", "none"}};
  const json& first = items->front();
  if (!first.is_object()) return json{{"first", reply_type_name(first)}};
  json out{{"first", "object"}};
  std::size_t budget = kNestedBudget;
  if (const json* actions = member(first, "actions"); actions != nullptr && actions->is_array()) {
    out["actions_len"] = actions->size();
    if (!actions->empty() && actions->front().is_object()) {
      const json& action = actions->front();
      out["action_keys"] = key_list(action, kKeyListMost, &budget);
      out["sub_total"] = action.size();
      if (const json* parameters = member(action, "parameters"); parameters != nullptr && parameters->is_object()) {
        out["parameter_keys"] = key_list(*parameters, kKeyListMost, &budget);
        out["parameter_total"] = parameters->size();
      }
    }
  }
  out["states"] = read_reply_field_walk(first);
  return out;
}

json read_reply_rows_shape(const json& reply, bool sold) {
  const json* items = member(reply, "items");
  if (items == nullptr || !items->is_array()) return json{{"rows", "none"}};
  std::uint64_t rows = 0, with_id = 0, with_label = 0, id_equals = 0, with_ask_id = 0, with_oid = 0;
  std::uint64_t with_display = 0, live = 0, sold_word = 0, status_sold = 0;
  std::set<std::string> id_kinds;
  for (const json& row : *items) {
    if (!row.is_object()) continue;
    ++rows;
    const json* id = member(row, "id");
    if (id != nullptr && !id->is_null()) {
      ++with_id;
      id_kinds.insert(std::string(reply_type_name(*id)));
    }
    auto label = ask_label(member(row, "order_id"));
    if (!label) label = ask_label(member(row, "order_no"));
    if (label) {
      ++with_label;
      if (id != nullptr && !id->is_null() && id_matches(*id, *label)) ++id_equals;
    }
    if (const json* v = member(row, "ask_id"); v != nullptr && !v->is_null()) ++with_ask_id;
    if (const json* v = member(row, "oid"); v != nullptr && !v->is_null()) ++with_oid;
    if (const json* display = member(row, "status_display_item"); display != nullptr) {
      if (const json* text = member(*display, "text"); text != nullptr && text->is_string()) {
        ++with_display;
        if (kream_bid_status_live(text->get_ref<const std::string&>())) ++live;
        if (kream_bid_status_text(text->get_ref<const std::string&>())) ++sold_word;
      }
    }
    if (const json* status = member(row, "status"); status != nullptr && status->is_string() && *status == "sold")
      ++status_sold;
  }
  json out{{"rows_total", rows},           {"with_id", with_id},
           {"id_kinds", json(id_kinds)},   {"with_ask_label", with_label},
           {"id_equals_label", id_equals}, {"all_ids_equal_label", rows >= 1 && rows == id_equals},
           {"with_ask_id", with_ask_id},   {"with_oid", with_oid},
           {"with_display_text", with_display}, {"display_live_word", live}};
  if (sold) {
    out["display_sold_word"] = sold_word;
    out["status_sold"] = status_sold;
  }
  return out;
}

json read_reply_fields_shape(const json& parent, std::string_view name) {
  const json* value = member(parent, name);
  if (value == nullptr) return json{{"t", "absent"}};
  json out{{"t", reply_type_name(*value)}};
  if (!value->is_object()) return out;
  json keys = key_list(*value, kKeyListMost, nullptr);
  const std::size_t key_count = keys.size();
  out["keys"] = std::move(keys);
  out["keys_total"] = value->size();
  const json* items = member(*value, "items");
  out["items"] = items == nullptr ? std::string_view("absent") : reply_type_name(*items);
  if (items != nullptr && items->is_array()) {
    out["len"] = items->size();
    if (!items->empty() && items->front().is_object()) {
      out["first"] = key_list(items->front(), std::min(kKeyListMost, kNestedBudget - key_count), nullptr);
      out["first_total"] = items->front().size();
    }
  }
  return out;
}

bool kream_bid_status_live(std::string_view text) {
  for (std::string_view w : {"bid", "live", "bidding", "입찰중", "입찰 중"})
    if (text == w) return true;
  return false;
}

bool kream_bid_status_text(std::string_view text) {
  for (std::string_view w : {"sold", "sale_completed", "판매완료", "판매 완료", "판매됨", "거래완료", "거래 완료", "정산 대기"})
    if (text == w) return true;
  return false;
}

json json_shape_summary(const json& value, unsigned depth, std::size_t& budget) {
  if (budget == 0) return "...";
  --budget;
  switch (value.type()) {
    case json::value_t::array:
      if (depth >= 8) return value.empty() ? "array(empty)" : "array";
      if (value.empty()) return json::array({"empty"});
      return json::array({json_shape_summary(value.front(), depth + 1, budget)});
    case json::value_t::object: {
      if (depth >= 8) return "object(" + std::to_string(std::min<std::size_t>(value.size(), 999)) + ")";
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string shown = shown_name_ok(it.key()) ? it.key() : "<key>";
        if (out.contains(shown)) continue;
        out[shown] = json_shape_summary(*it, depth + 1, budget);
      }
      return out;
    }
    default: return reply_type_name(value);
  }
}

std::optional<json> read_reply_record_build(std::string_view action, const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  json record{{"action", action}};
  if (action == "transaction_history_summary") {
    record["body"] = "json";
    const json* meta = member(reply, "meta");
    record["meta"] = meta == nullptr ? std::string_view("absent") : reply_type_name(*meta);
    const json* history = member(reply, "transaction_history");
    record["transaction_history"] = history == nullptr ? std::string_view("absent") : reply_type_name(*history);
    if (history != nullptr && history->is_object()) {
      record["th_keys"] = key_list(*history, kKeyListMost, nullptr);
      record["th_keys_total"] = history->size();
    }
    const json empty;
    const json& parent = history != nullptr ? *history : empty;
    record["asks"] = read_reply_fields_shape(parent, "asks");
    record["bids"] = read_reply_fields_shape(parent, "bids");
    return record;
  }
  reply_shape_tree(record, reply);
  if (action == "ask_detail") {
    record["states"] = read_reply_field_walk(reply);
  } else if (action == "my_asks_list") {
    record["item"] = read_reply_items_shape(reply);
  } else if (action == "inventory_in_stock_list" || action == "inventory_sold_list") {
    record["item"] = read_reply_items_shape(reply);
    record["rows"] = read_reply_rows_shape(reply, action == "inventory_sold_list");
  }
  return record;
}

}  // namespace nivra::app
