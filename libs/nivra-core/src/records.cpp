#include "nivra-core/records.hpp"

#include <array>
#include <limits>

#include "json_records.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-core/errors.hpp"
#include "nivra-core/kst.hpp"
#include "standin_base.hpp"

namespace nivra::core {

InventoryInput InventoryItem::input() const {
  return {name, sku, size, quantity, buy_price, buy_date, store, memo, product_id};
}

Status workspace_check(std::string_view workspace) {
  for (auto w : kWorkspaces)
    if (w == workspace) return {};
  return std::unexpected(errors::invalid_workspace());
}

bool parse_decimal_id(std::string_view t) {
  if (t.empty() || t.size() > 20 || t[0] == '0') return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return t.size() < 20 || t <= "18446744073709551615";
}

Status record_id_check(std::string_view id) {
  if (id.size() < 8 || id.size() > 80) return std::unexpected(errors::invalid_input());
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == ':' || c == '_';
    if (!ok) return std::unexpected(errors::invalid_input());
  }
  return {};
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length, 0 when not valid UTF-8.
std::size_t decode_at(std::string_view t, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(t[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > t.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  return n;
}

}  // namespace

std::string_view trim_white_space(std::string_view t) {
  std::size_t start = 0;
  while (start < t.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(t, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = t.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) --b;
    char32_t cp = 0;
    std::size_t n = decode_at(t, b, cp);
    if (n != end - b || !is_white_space(cp)) break;
    end = b;
  }
  return t.substr(start, end - start);
}

Result<InventoryInput> inventory_input_normalize(InventoryInput in) {
  auto trim = [](std::string& s) { s = std::string(trim_white_space(s)); };
  trim(in.name);
  trim(in.sku);
  trim(in.size);
  trim(in.buy_date);
  trim(in.store);
  trim(in.memo);
  bool ok = !in.name.empty() && in.name.size() <= 240 && in.sku.size() <= 100 && !in.size.empty() &&
            in.size.size() <= 80 && in.store.size() <= 120 && in.memo.size() <= 2000 &&
            (!in.product_id || parse_decimal_id(*in.product_id)) && in.quantity >= 1 && in.quantity <= 9999 &&
            (!in.buy_price || (*in.buy_price >= 0 && *in.buy_price <= 1000000000000)) &&
            canonical_day_check(in.buy_date);
  if (!ok) return std::unexpected(errors::invalid_input());
  return in;
}

Status inventory_item_check(const InventoryItem& item, std::string_view workspace) {
  if (auto r = record_id_check(item.id); !r) return r;
  if (item.workspace != workspace || (item.status != "in_stock" && item.status != "archived") ||
      item.revision < 1 || !rfc3339_check(item.created_at) || !rfc3339_check(item.updated_at))
    return std::unexpected(errors::invalid_export());
  auto original = item.input();
  auto normal = inventory_input_normalize(original);
  if (!normal) return std::unexpected(normal.error());
  if (!(*normal == original)) return std::unexpected(errors::invalid_export());
  return {};
}

namespace {

bool put_str(base::ByteSink& s, std::string_view key, std::string_view v) {
  return s.put(key) && base::json_write_string(s, v);
}
bool put_int(base::ByteSink& s, std::string_view key, std::int64_t v) {
  return s.put(key) && s.put(std::to_string(v));
}
bool put_opt_int(base::ByteSink& s, std::string_view key, const std::optional<std::int64_t>& v) {
  return v ? put_int(s, key, *v) : s.put(key) && s.put("null");
}

}  // namespace

bool write_input(base::ByteSink& s, const InventoryInput& in) {
  return put_str(s, "{\"name\":", in.name) && put_str(s, ",\"sku\":", in.sku) &&
         put_str(s, ",\"size\":", in.size) && put_int(s, ",\"quantity\":", in.quantity) &&
         put_opt_int(s, ",\"buyPrice\":", in.buy_price) && put_str(s, ",\"buyDate\":", in.buy_date) &&
         put_str(s, ",\"store\":", in.store) && put_str(s, ",\"memo\":", in.memo) &&
         (!in.product_id || put_str(s, ",\"productId\":", *in.product_id)) && s.put("}");
}

bool write_item(base::ByteSink& s, const InventoryItem& it) {
  return put_str(s, "{\"id\":", it.id) && put_str(s, ",\"workspace\":", it.workspace) &&
         put_str(s, ",\"name\":", it.name) && put_str(s, ",\"sku\":", it.sku) &&
         put_str(s, ",\"size\":", it.size) && put_int(s, ",\"quantity\":", it.quantity) &&
         put_opt_int(s, ",\"buyPrice\":", it.buy_price) && put_str(s, ",\"buyDate\":", it.buy_date) &&
         put_str(s, ",\"store\":", it.store) && put_str(s, ",\"memo\":", it.memo) &&
         put_str(s, ",\"status\":", it.status) && put_int(s, ",\"revision\":", it.revision) &&
         put_str(s, ",\"createdAt\":", it.created_at) && put_str(s, ",\"updatedAt\":", it.updated_at) &&
         (!it.product_id || put_str(s, ",\"productId\":", *it.product_id)) && s.put("}");
}

std::string item_json(const InventoryItem& item) {
  std::string out;
  base::StringSink sink(out);
  write_item(sink, item);
  return out;
}

std::string import_apply_json(const ImportApply& r) {
  return "{\"inserted\":" + std::to_string(r.inserted) + ",\"skipped\":" + std::to_string(r.skipped) + "}";
}

namespace detail {

std::optional<std::int64_t> json_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

namespace {

using json = nlohmann::json;

// Maps an object or a positional array onto `names`; nullptr for a missing member.
// Refuses unknown names and arrays of another length.
template <std::size_t N>
std::optional<std::array<const json*, N>> members(const json& v, const std::array<std::string_view, N>& names) {
  std::array<const json*, N> out{};
  if (v.is_array()) {
    if (v.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::size_t i = 0;
    while (i < N && names[i] != it.key()) ++i;
    if (i == N) return std::nullopt;
    out[i] = &it.value();
  }
  return out;
}

bool get_text(const json* v, std::string& out) {
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool get_int(const json* v, std::int64_t& out) {
  if (!v) return false;
  auto i = json_i64(*v);
  if (!i) return false;
  out = *i;
  return true;
}
bool get_opt_int(const json* v, std::optional<std::int64_t>& out) {
  if (!v || v->is_null()) return true;
  auto i = json_i64(*v);
  out = i;
  return i.has_value();
}
bool get_opt_text(const json* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

std::optional<InventoryInput> read_input(const json& v) {
  static constexpr std::array<std::string_view, 9> kNames = {"name",    "sku",   "size", "quantity", "buyPrice",
                                                             "buyDate", "store", "memo", "productId"};
  auto m = members(v, kNames);
  if (!m) return std::nullopt;
  InventoryInput in;
  auto& a = *m;
  if (!get_text(a[0], in.name) || !get_text(a[1], in.sku) || !get_text(a[2], in.size) ||
      !get_int(a[3], in.quantity) || !get_opt_int(a[4], in.buy_price) || !get_text(a[5], in.buy_date) ||
      !get_text(a[6], in.store) || !get_text(a[7], in.memo) || !get_opt_text(a[8], in.product_id))
    return std::nullopt;
  return in;
}

std::optional<InventoryItem> read_item(const json& v) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "id",      "workspace", "name",   "sku",      "size",      "quantity",  "buyPrice", "buyDate",
      "store",   "memo",      "status", "revision", "createdAt", "updatedAt", "productId"};
  auto m = members(v, kNames);
  if (!m) return std::nullopt;
  InventoryItem it;
  auto& a = *m;
  if (!get_text(a[0], it.id) || !get_text(a[1], it.workspace) || !get_text(a[2], it.name) ||
      !get_text(a[3], it.sku) || !get_text(a[4], it.size) || !get_int(a[5], it.quantity) ||
      !get_opt_int(a[6], it.buy_price) || !get_text(a[7], it.buy_date) || !get_text(a[8], it.store) ||
      !get_text(a[9], it.memo) || !get_text(a[10], it.status) || !get_int(a[11], it.revision) ||
      !get_text(a[12], it.created_at) || !get_text(a[13], it.updated_at) || !get_opt_text(a[14], it.product_id))
    return std::nullopt;
  return it;
}

}  // namespace detail

Result<InventoryItem> parse_item_json(std::string_view text) {
  auto tree = standin::parse_strict(text);
  if (!tree) return std::unexpected(errors::storage());
  auto item = detail::read_item(*tree);
  if (!item) return std::unexpected(errors::storage());
  return *item;
}

Result<ImportApply> parse_import_apply_json(std::string_view text) {
  auto tree = standin::parse_strict(text);
  if (!tree) return std::unexpected(errors::storage());
  const nlohmann::json* ins = nullptr;
  const nlohmann::json* skp = nullptr;
  if (tree->is_array() && tree->size() == 2) {
    ins = &(*tree)[0];
    skp = &(*tree)[1];
  } else if (tree->is_object()) {  // unknown members are ignored here
    if (tree->contains("inserted")) ins = &(*tree)["inserted"];
    if (tree->contains("skipped")) skp = &(*tree)["skipped"];
  }
  if (!ins || !skp) return std::unexpected(errors::storage());
  auto a = detail::json_i64(*ins);
  auto b = detail::json_i64(*skp);
  if (!a || !b) return std::unexpected(errors::storage());
  return ImportApply{*a, *b};
}

namespace {
std::string quoted(std::string_view s) { return base::json_quote(s); }
}  // namespace

std::string request_create(const InventoryInput& input) {
  std::string out = "[\"create\",";
  base::StringSink sink(out);
  write_input(sink, input);
  return out + "]";
}
std::string request_update(std::string_view id, std::int64_t rev, const InventoryInput& input) {
  std::string out = "[\"update\"," + quoted(id) + "," + std::to_string(rev) + ",";
  base::StringSink sink(out);
  write_input(sink, input);
  return out + "]";
}
std::string request_restore(std::string_view id, std::int64_t rev) {
  return "[\"restore\"," + quoted(id) + "," + std::to_string(rev) + "]";
}
std::string request_archive(std::string_view id, std::int64_t rev) {
  return "[\"archive\"," + quoted(id) + "," + std::to_string(rev) + "]";
}
std::string request_import(std::string_view fingerprint) { return "[\"import\"," + quoted(fingerprint) + "]"; }
std::string digest_hex(std::string_view bytes) { return standin::sha256_hex(bytes); }

}  // namespace nivra::core
