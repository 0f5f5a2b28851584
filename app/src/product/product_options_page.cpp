#include "product/product_options_page.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"
#include "product/product_search_page.hpp"

namespace nivra::app {

namespace {

using K = ProductReadFailureKind;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kLoginRetryWait = 1500ms;
constexpr auto kLoginRetrySlice = 50ms;
constexpr int kLoginRetries = 2;

// The payload element a member value points at, or the value itself.
const json& resolved(const json& payload, const json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() < payload.size()) return payload[value.get<std::size_t>()];
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value.get<std::int64_t>()) < payload.size())
    return payload[static_cast<std::size_t>(value.get<std::int64_t>())];
  return value;
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member's text: its resolved value when that is a string, trimmed; else empty.
std::string text_of(const json& payload, const json& object, const char* name) {
  const json* v = member(object, name);
  if (!v) return {};
  const json& r = resolved(payload, *v);
  return r.is_string() ? std::string(base::trim_white_space(r.get_ref<const std::string&>())) : std::string();
}

bool has_option_members(const json& object) {
  return object.contains("key") && object.contains("name") && object.contains("name_display");
}

bool number_equals(const json& v, std::uint64_t id) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == id;
  if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) == id;
  if (v.is_number_float()) return v.get<double>() == static_cast<double>(id);
  return false;
}

std::optional<std::uint64_t> positive_integer(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The option object an element carries: its "product_option" object, or itself;
// null when it has none with the three option members.
const json* option_object(const json& payload, const json& element) {
  if (!element.is_object()) return nullptr;
  const json* object = &element;
  if (const json* inner = member(element, "product_option")) {
    object = &resolved(payload, *inner);
    if (!object->is_object()) return nullptr;
  }
  return has_option_members(*object) ? object : nullptr;
}

std::string label_of(const std::string& display, const std::string& key, const std::string& name) {
  return !display.empty() ? display : !key.empty() ? key : name;
}

}  // namespace

std::vector<SizeOption> kream_product_options_parse(const json& payload, std::uint64_t product_id) {
  const std::string product_text = std::to_string(product_id);
  // Size order from the stringified option records.
  std::vector<std::string> order;
  for (const json& element : payload) {
    if (!element.is_string()) continue;
    const std::string& text = element.get_ref<const std::string&>();
    if (!text.starts_with('{') || text.find("\"name_display\"") == std::string::npos) continue;
    auto record = base::json_tree_parse(text, base::DuplicateKeys::kLastWins);
    if (!record || !record->is_object() || !has_option_members(*record)) continue;
    std::string label = label_of(text_of(payload, *record, "name_display"), text_of(payload, *record, "key"),
                                 text_of(payload, *record, "name"));
    if (!label.empty() && std::find(order.begin(), order.end(), label) == order.end()) order.push_back(std::move(label));
  }
  // Option entries from the payload's objects.
  std::vector<SizeOption> entries;
  for (const json& element : payload) {
    const json* o = option_object(payload, element);
    if (!o) continue;
    if (const json* pid = member(*o, "product_id")) {
      const json& r = resolved(payload, *pid);
      if (!r.is_null() && !number_equals(r, product_id)) continue;
    }
    SizeOption entry;
    entry.key = text_of(payload, *o, "key");
    entry.name = text_of(payload, *o, "name");
    entry.name_display = text_of(payload, *o, "name_display");
    entry.size = label_of(entry.name_display, entry.key, entry.name);
    if (entry.size.empty() ||
        std::any_of(entries.begin(), entries.end(), [&](const SizeOption& e) { return e.size == entry.size; }))
      continue;
    entry.product_id = product_text;
    if (const json* id = member(*o, "id")) entry.option_id = positive_integer(resolved(payload, *id));
    if (const json* d = member(*o, "display_order")) {
      const json& r = resolved(payload, *d);
      if (r.is_number_unsigned() && r.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
        entry.order_key = static_cast<std::int64_t>(r.get<std::uint64_t>());
      else if (r.is_number_integer() && !r.is_number_unsigned())
        entry.order_key = r.get<std::int64_t>();
    }
    entries.push_back(std::move(entry));
  }
  if (order.empty()) {
    std::vector<SizeOption> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const SizeOption& a, const SizeOption& b) {
      return a.order_key != b.order_key ? a.order_key < b.order_key : a.size < b.size;
    });
    for (const auto& e : sorted) order.push_back(e.size);
  }
  std::vector<SizeOption> out;
  for (const std::string& label : order) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const SizeOption& e) { return e.size == label; });
    SizeOption option;
    if (found != entries.end()) {
      option = *found;
    } else {
      option.size = option.key = option.name = option.name_display = label;
      option.product_id = product_text;
    }
    option.display_order = out.size();
    out.push_back(std::move(option));
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> inventory_option_ids(const json& payload, std::uint64_t product_id) {
  std::size_t objects = 0;
  std::vector<std::uint64_t> ids;
  for (const json& element : payload) {
    const json* o = option_object(payload, element);
    if (!o) continue;
    ++objects;
    const json* pid = member(*o, "product_id");
    const json* id = member(*o, "id");
    if (!pid || !id || !number_equals(resolved(payload, *pid), product_id)) continue;
    if (auto value = positive_integer(resolved(payload, *id))) ids.push_back(*value);
  }
  if (objects == 0) return std::nullopt;
  return ids;
}

void options_merge_inventory(std::vector<SizeOption>& sizes, const std::vector<SizeOption>& inventory,
                             const std::vector<std::uint64_t>& ids) {
  for (SizeOption& size : sizes) {
    if (size.option_id) continue;
    for (const SizeOption& offer : inventory) {
      if (!offer.option_id || std::find(ids.begin(), ids.end(), *offer.option_id) == ids.end()) continue;
      if (offer.size != size.size || offer.product_id != size.product_id) continue;
      size.option_id = offer.option_id;
      size.key = offer.key;
      size.name = offer.name;
      size.name_display = offer.name_display;
      break;
    }
  }
}

ProductRead<std::pair<std::vector<SizeOption>, InventoryState>> kream_product_options_read(
    ProductReadState& state, const ChromeSession& session, const OriginTable& origins, std::uint64_t product_id,
    const ProductStopTest& stop) {
  const std::string id_text = std::to_string(product_id);
  auto page = kream_page_fetch_script(state, session, origins, "/products/" + id_text, stop);
  if (!page) return std::unexpected(page.error());
  auto payload = nuxt_payload_read(*page, PayloadQuotes::kEither);
  if (!payload) return product_fail(K::kUnreadable);
  std::vector<SizeOption> sizes = kream_product_options_parse(*payload, product_id);
  if (sizes.empty()) return product_fail(K::kUnreadable);
  if (std::all_of(sizes.begin(), sizes.end(), [](const SizeOption& s) { return s.option_id.has_value(); }))
    return std::pair{std::move(sizes), InventoryState::kNotNeeded};

  const auto unread = [&] { return std::pair{sizes, InventoryState::kUnread}; };
  ProductRead<std::string> inventory = product_fail(K::kLoginRequired);
  for (int attempt = 0; attempt <= kLoginRetries; ++attempt) {
    if (attempt > 0) {
      const auto until = state.clock->now() + kLoginRetryWait;
      for (auto now = state.clock->now(); now < until; now = state.clock->now()) {
        state.sleep(std::min<std::chrono::nanoseconds>(until - now, kLoginRetrySlice));
        if (stop && stop()) return product_fail(K::kStopped);
      }
    }
    inventory = kream_page_fetch_script(state, session, origins, "/inventory/" + id_text, stop);
    if (inventory || inventory.error().kind != K::kLoginRequired) break;
  }
  if (!inventory) {
    const auto kind = inventory.error().kind;
    if (kind == K::kNotConnected || kind == K::kStopped) return std::unexpected(inventory.error());
    return unread();
  }
  auto inventory_payload = nuxt_payload_read(*inventory, PayloadQuotes::kEither);
  if (!inventory_payload) return unread();
  auto ids = inventory_option_ids(*inventory_payload, product_id);
  if (!ids) return unread();
  options_merge_inventory(sizes, kream_product_options_parse(*inventory_payload, product_id), *ids);
  return std::pair{std::move(sizes), InventoryState::kRead};
}

}  // namespace nivra::app
