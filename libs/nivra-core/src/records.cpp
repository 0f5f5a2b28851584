#include "nivra-core/records.hpp"


#include "json_records.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-core/errors.hpp"
#include "nivra-core/kst.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::core {

InventoryInput InventoryItem::input() const {
  return {name, sku, size, quantity, buy_price, buy_date, store, memo, product_id};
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

Result<InventoryInput> inventory_input_normalize(InventoryInput in) {
  auto trim = [](std::string& s) { s = std::string(trim_white_space(s)); };
  trim(in.name);
  trim(in.sku);
  trim(in.size);
  trim(in.buy_date);
  trim(in.store);
  trim(in.memo);
  // A NUL would cut the text short in C strings, SQLite's text functions and
  // the exported spreadsheets, so no member holds one.
  auto nul_free = [](const std::string& s) { return s.find('\0') == std::string::npos; };
  bool ok = nul_free(in.name) && nul_free(in.sku) && nul_free(in.size) && nul_free(in.store) &&
            nul_free(in.memo) && !in.name.empty() && in.name.size() <= 240 && in.sku.size() <= 100 && !in.size.empty() &&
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

Result<InventoryItem> parse_item_json(std::string_view text) {
  auto item = base::json_read_record_text(text, detail::kItemSpec);
  if (!item) return std::unexpected(errors::storage());
  return std::move(*item);
}

base::JsonStatus json_read_input(base::JsonReader& reader, InventoryInput& out) {
  return base::json_read_record(reader, detail::kInputSpec, out);
}

Result<ImportApply> parse_import_apply_json(std::string_view text) {
  auto result = base::json_read_record_text(text, detail::kImportApplySpec);
  if (!result) return std::unexpected(errors::storage());
  return *result;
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
std::string digest_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

}  // namespace nivra::core
