#include "nivra-market/kream_read.hpp"

#include <algorithm>
#include <map>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::market {

namespace {

struct CategoryRow {
  std::string_view name;
  std::string_view path;
  std::string_view query;
  std::string_view task;
};

constexpr CategoryRow kCategories[kMarketCategoryCount] = {
    {"selling_bidding", "/api/o/asks/", "tab=bidding&status=all", "active"},
    {"selling_pending", "/api/o/asks/", "tab=pending&status=all", "active"},
    {"selling_finished", "/api/o/asks/", "tab=finished&status=all", "history"},
    {"inventory_shipment_required", "/api/seller/inventory/items/requested", "status=shipment_required", "active"},
    {"inventory_shipped", "/api/seller/inventory/items/requested", "status=shipped", "active"},
    {"inventory_in_transit", "/api/seller/inventory/items/requested", "status=in_transit", "active"},
    {"inventory_sold_pending", "/api/seller/inventory/items/in_stock", "status=sold", "active"},
    {"inventory_payout_completed", "/api/seller/inventory/items/finished", "status=payout_completed", "history"},
    {"inventory_in_stock", "/api/seller/inventory/items/in_stock", "status=all", "active"},
};

const CategoryRow& row_of(MarketCategory c) { return kCategories[market_category_value(c)]; }

bool token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == '-';
}

// The number value of a lexeme, converted exactly as the strict reader converts it.
base::JsonResult<Json> number_from_lexeme(std::string_view lexeme) {
  base::JsonReader reader(lexeme);
  return base::json_tree_read(reader, base::DuplicateKeys::kRefuse);
}

// The reply's top level with the source texts of the number values the total may come
// from (top-level "total" and "count", "total" inside "pagination").
// An array under one of the row keys, kept as the compact text of each element (a
// whole reply's rows as trees would take many times the reply's bytes).
struct RowList {
  std::vector<std::string> texts;  // at most kReplyMaxElements; the rest is only counted
  std::vector<bool> skipped;       // dropped by the selling-category filter
  std::uint64_t count = 0;
  bool all_objects = true;
};

bool selling_row_skipped(const Json& element);

// Whether a row's compact text may name one of the layouts the selling filter drops;
// only such a row is read as a tree to decide. The compact writer never escapes these
// ASCII texts, so a row without them cannot match.
bool may_be_skipped(std::string_view compact) {
  return compact.find("\"divider_horizontal\"") != std::string_view::npos ||
         compact.find("\"DividerHorizontalSDItem\"") != std::string_view::npos ||
         compact.find("\"empty_page\"") != std::string_view::npos;
}

base::JsonStatus read_row_list(base::JsonReader& reader, bool selling, RowList& out) {
  (void)reader.next();  // the opening bracket, already peeked
  base::JsonSortedCompactor compactor;
  std::string text;
  while (true) {
    auto peeked = reader.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == base::JsonEvent::kEndArray) {
      (void)reader.next();
      return {};
    }
    const bool object = *peeked == base::JsonEvent::kBeginObject;
    text.clear();
    if (auto ok = compactor.append(reader, text); !ok) return ok;
    if (++out.count > kReplyMaxElements) continue;
    out.all_objects = out.all_objects && object;
    bool skipped = false;
    if (selling && object && may_be_skipped(text)) {
      auto element = kream_json_strict_parse(text);
      skipped = element && selling_row_skipped(*element);
    }
    out.skipped.push_back(skipped);
    out.texts.push_back(text);
  }
}

struct TopLevel {
  Json object = Json::object();       // row-key arrays stand here as empty arrays
  std::map<std::string, RowList> row_lists;
  std::optional<std::string> total_lexeme;
  std::optional<std::string> count_lexeme;
  std::optional<std::string> pagination_total_lexeme;
};

enum class TopFailure : std::uint8_t { kInvalidJson, kNotObject };

// Reads the member value under `name` into `out`, keeping the lexeme of a number value
// when `lexeme` is given.
base::JsonStatus read_member_value(base::JsonReader& reader, Json& out, std::optional<std::string>* lexeme) {
  if (lexeme) {
    auto peeked = reader.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == base::JsonEvent::kNumber) {
      (void)reader.next();
      std::string text(reader.text());
      auto value = number_from_lexeme(text);
      if (!value) {
        auto error = value.error();
        error.offset = reader.token_offset();
        return std::unexpected(error);
      }
      out = std::move(*value);
      *lexeme = std::move(text);
      return {};
    }
  }
  auto value = base::json_tree_read(reader, base::DuplicateKeys::kRefuse);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

base::JsonStatus duplicate(const base::JsonReader& reader, std::string_view name) {
  return base::json_fail(base::JsonErrorKind::kDuplicateKey, reader.token_offset(), std::string(name));
}

// The members of an object whose opening brace was just read.
template <class LexemeFor>
base::JsonStatus read_object_members(base::JsonReader& reader, Json& object, LexemeFor&& lexeme_for) {
  auto& members = object.get_ref<Json::object_t&>();
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event == base::JsonEvent::kEndObject) return {};
    std::string name(reader.text());
    if (members.contains(name)) return duplicate(reader, name);
    Json value;
    if (auto ok = lexeme_for(reader, name, value); !ok) return ok;
    members.emplace(std::move(name), std::move(value));
  }
}

std::expected<TopLevel, TopFailure> read_top_level(std::string_view reply, bool selling) {
  base::JsonReadPolicy policy;
  base::JsonReader reader(reply, policy);
  auto first = reader.next();
  if (!first) return std::unexpected(TopFailure::kInvalidJson);
  if (*first != base::JsonEvent::kBeginObject) {
    if (!reader.skip_rest(*first)) return std::unexpected(TopFailure::kInvalidJson);
    auto end = reader.next();
    if (!end || *end != base::JsonEvent::kEnd) return std::unexpected(TopFailure::kInvalidJson);
    return std::unexpected(TopFailure::kNotObject);
  }
  TopLevel top;
  auto ok = read_object_members(reader, top.object, [&](base::JsonReader& r, const std::string& name, Json& value) {
    if (name == "items" || name == "data" || name == "results") {
      auto peeked = r.peek();
      if (!peeked) return base::JsonStatus(std::unexpected(peeked.error()));
      if (*peeked == base::JsonEvent::kBeginArray) {
        value = Json::array();
        return read_row_list(r, selling, top.row_lists[name]);
      }
    }
    if (name == "total") return read_member_value(r, value, &top.total_lexeme);
    if (name == "count") return read_member_value(r, value, &top.count_lexeme);
    if (name == "pagination") {
      auto peeked = r.peek();
      if (!peeked) return base::JsonStatus(std::unexpected(peeked.error()));
      if (*peeked != base::JsonEvent::kBeginObject) return read_member_value(r, value, nullptr);
      (void)r.next();
      value = Json::object();
      return read_object_members(r, value, [&](base::JsonReader& rr, const std::string& inner, Json& v) {
        return read_member_value(rr, v, inner == "total" ? &top.pagination_total_lexeme : nullptr);
      });
    }
    return read_member_value(r, value, nullptr);
  });
  if (!ok) return std::unexpected(TopFailure::kInvalidJson);
  auto end = reader.next();
  if (!end || *end != base::JsonEvent::kEnd) return std::unexpected(TopFailure::kInvalidJson);
  return top;
}

// A digit text of 1 to 5 digits whose value is at most 10,000.
std::optional<std::uint64_t> total_digits(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  if (value > 10'000) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A total written as a JSON number, read from its source text.
std::optional<std::uint64_t> total_from_number_text(std::string_view text) {
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::string_view mantissa = text;
  std::int64_t exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view exp = text.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      negative = exp.front() == '-';
      exp.remove_prefix(1);
    }
    if (exp.empty() || !all_digits(exp)) return std::nullopt;
    for (char c : exp) {
      exponent = exponent * 10 + (c - '0');
      if (exponent > 1'000'000'000) exponent = 1'000'000'000;  // far beyond any accepted value
    }
    if (negative) exponent = -exponent;
  }
  std::string_view integer = mantissa;
  std::string_view fraction;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer = mantissa.substr(0, dot);
    fraction = mantissa.substr(dot + 1);
  }
  if (!all_digits(integer) || !all_digits(fraction)) return std::nullopt;
  std::string significant(integer);
  significant.append(fraction);
  const auto nonzero = significant.find_first_not_of('0');
  if (nonzero == std::string::npos) return 0;
  significant.erase(0, nonzero);
  const std::int64_t s = exponent - static_cast<std::int64_t>(fraction.size());
  std::string digits;
  if (s >= 0) {
    if (s > 5 || static_cast<std::int64_t>(significant.size()) > 5 - s) return std::nullopt;
    digits = significant + std::string(static_cast<std::size_t>(s), '0');
  } else {
    const auto drop = static_cast<std::size_t>(-s);
    if (significant.size() <= drop) return std::nullopt;
    if (significant.find_first_not_of('0', significant.size() - drop) != std::string::npos) return std::nullopt;
    digits = significant.substr(0, significant.size() - drop);
  }
  return total_digits(digits);
}

struct TotalRead {
  std::uint64_t value;
  std::uint8_t form;
};

std::optional<TotalRead> read_total(const Json& value, const std::optional<std::string>& lexeme) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    auto v = total_digits(text);
    if (!v) return std::nullopt;
    return TotalRead{*v, 2};
  }
  if (!value.is_number() || !lexeme) return std::nullopt;
  auto v = total_from_number_text(*lexeme);
  if (!v) return std::nullopt;
  const bool plain = lexeme->find_first_of(".eE") == std::string::npos;
  return TotalRead{*v, static_cast<std::uint8_t>(plain ? 0 : 1)};
}

bool is_layout_action(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s == "product_list_info_action" || s == "ProductListInfoActionSDItem";
}

bool string_member_is(const Json& object, const char* name, std::string_view text) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Whether a value holds an identity marker; a value more than 16 levels below the
// element counts as holding one, which also bounds the search.
bool holds_identity_marker(const Json& value, int level) {
  if (level > 16) return true;
  if (value.is_object()) {
    if (auto it = value.find("display_type"); it != value.end() && is_layout_action(*it)) return true;
    if (auto it = value.find("type"); it != value.end() && is_layout_action(*it)) return true;
    if (value.contains("ask_id") || value.contains("order_id") || value.contains("oid")) return true;
    for (const auto& member : value)
      if (holds_identity_marker(member, level + 1)) return true;
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (holds_identity_marker(element, level + 1)) return true;
  }
  return false;
}

bool selling_row_skipped(const Json& element) {
  if (string_member_is(element, "display_type", "divider_horizontal")) return true;
  if (string_member_is(element, "type", "DividerHorizontalSDItem")) return true;
  return string_member_is(element, "display_type", "empty_page") && !holds_identity_marker(element, 0);
}

const Json* member(const Json* object, const char* name) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

void write_optional_digit(base::JsonWriter& w, std::uint8_t code) {
  if (code == kNoTotal)
    w.null();
  else
    w.u64(code);
}

// The material array after its rows: skipped rows, the envelope codes, the cursor and
// the total, then the closing bracket.
void write_material_tail(base::JsonWriter& w, const KreamListPage& page) {
  w.u64(page.skipped_rows).u64(page.rows_key);
  if (page.next_cursor)
    w.string(*page.next_cursor);
  else
    w.null();
  w.u64(page.cursor_key);
  if (page.total)
    w.u64(*page.total);
  else
    w.null();
  write_optional_digit(w, page.total_key);
  write_optional_digit(w, page.total_form);
  w.end_array();
}

}  // namespace

std::string_view market_category_name(MarketCategory category) { return row_of(category).name; }

std::optional<MarketCategory> market_category_parse(std::string_view name) {
  for (MarketCategory c : kAllMarketCategories)
    if (row_of(c).name == name) return c;
  return std::nullopt;
}

std::optional<MarketCategory> market_category_from_value(std::uint64_t value) {
  if (value >= kMarketCategoryCount) return std::nullopt;
  return static_cast<MarketCategory>(value);
}

std::string_view market_category_kind(MarketCategory category) {
  return market_category_is_selling(category) ? "selling" : "inventory";
}

std::string_view market_category_task(MarketCategory category) { return row_of(category).task; }

std::vector<MarketCategory> market_category_statuses(std::string_view task) {
  std::vector<MarketCategory> out;
  if (task != "active" && task != "history") return out;
  for (MarketCategory c : kAllMarketCategories)
    if (row_of(c).task == task) out.push_back(c);
  return out;
}

ListRequest kream_read_list_request(std::string_view api_origin, MarketCategory category,
                                    std::optional<std::string_view> cursor) {
  const CategoryRow& row = row_of(category);
  std::string url(api_origin);
  url.append(row.path).append("?").append(row.query).append("&per_page=50&cursor=");
  url.append(cursor ? *cursor : std::string_view("1"));
  return ListRequest{std::move(url), "GET"};
}

std::expected<std::string, ListReadFailure> kream_read_token_checked(std::string_view text) {
  if (text.empty() || text.size() > 256 || !std::all_of(text.begin(), text.end(), token_byte))
    return std::unexpected(ListReadFailure::kCursorInvalid);
  return std::string(text);
}

std::expected<KreamListPage, ListReadFailure> kream_read_list_page(MarketCategory category,
                                                                   std::string_view reply) {
  if (reply.size() > kReplyMaxBytes) return std::unexpected(ListReadFailure::kTooLarge);
  auto top_read = read_top_level(reply, market_category_is_selling(category));
  if (!top_read)
    return std::unexpected(top_read.error() == TopFailure::kNotObject ? ListReadFailure::kNotObject
                                                                     : ListReadFailure::kInvalidJson);
  TopLevel& top = *top_read;
  Json& object = top.object;
  if (object.empty()) return std::unexpected(ListReadFailure::kRowsMissing);

  const Json* pagination_member = member(&object, "pagination");
  if (pagination_member && !pagination_member->is_null() && !pagination_member->is_object())
    return std::unexpected(ListReadFailure::kNotObject);
  const Json* pagination = pagination_member && pagination_member->is_object() ? pagination_member : nullptr;

  KreamListPage page;
  static constexpr const char* kRowsKeys[] = {"items", "data", "results"};
  const Json* rows_value = nullptr;
  const RowList* rows_list = nullptr;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto it = object.find(kRowsKeys[i]);
    if (it != object.end()) {
      rows_value = &*it;
      page.rows_key = i;
      if (auto list = top.row_lists.find(kRowsKeys[i]); list != top.row_lists.end()) rows_list = &list->second;
      break;
    }
  }
  if (!rows_value) return std::unexpected(ListReadFailure::kRowsMissing);

  struct CursorSource {
    const Json* holder;
    const char* name;
    std::uint8_t code;
  };
  const CursorSource cursor_sources[] = {
      {&object, "next_cursor", 0}, {&object, "nextPageToken", 2}, {pagination, "next_cursor", 3},
      {pagination, "nextPageToken", 4}};
  const Json* cursor_value = nullptr;
  for (const auto& source : cursor_sources) {
    if (const Json* v = member(source.holder, source.name)) {
      cursor_value = v;
      page.cursor_key = source.code;
      break;
    }
  }
  if (!cursor_value) return std::unexpected(ListReadFailure::kCursorMissing);
  if (cursor_value->is_string()) {
    const auto& text = cursor_value->get_ref<const std::string&>();
    if (!text.empty()) {
      auto token = kream_read_token_checked(text);
      if (!token) return std::unexpected(token.error());
      page.next_cursor = std::move(*token);
    }
  } else if (json_number_kind(*cursor_value) == JsonNumberKind::kNonNegative) {
    page.next_cursor = std::to_string(cursor_value->get<std::uint64_t>());
  } else if (!cursor_value->is_null()) {
    return std::unexpected(ListReadFailure::kCursorInvalid);
  }

  struct TotalSource {
    const Json* value;
    const std::optional<std::string>* lexeme;
    std::uint8_t code;
  };
  const TotalSource total_sources[] = {{member(&object, "total"), &top.total_lexeme, 0},
                                       {member(&object, "count"), &top.count_lexeme, 1},
                                       {member(pagination, "total"), &top.pagination_total_lexeme, 2}};
  for (const auto& source : total_sources) {
    if (!source.value || source.value->is_null()) continue;
    auto total = read_total(*source.value, *source.lexeme);
    if (!total) return std::unexpected(ListReadFailure::kTotalInvalid);
    page.total = total->value;
    page.total_key = source.code;
    page.total_form = total->form;
    break;
  }

  // Compact texts of parsed values are equal exactly when the values are.
  bool agree = rows_list && !(pagination_member && !pagination);
  for (const char* key : kRowsKeys) {
    if (!agree) break;
    if (!member(&object, key)) continue;
    auto list = top.row_lists.find(key);
    if (list == top.row_lists.end() || list->second.count != rows_list->count || list->second.texts != rows_list->texts)
      agree = false;
  }
  for (const auto& source : cursor_sources) {
    if (!agree) break;
    const Json* v = member(source.holder, source.name);
    if (v && !json_value_equal(*v, *cursor_value)) agree = false;
  }
  page.aliases_agree = agree;

  if (!rows_list) return std::unexpected(ListReadFailure::kRowInvalid);
  if (rows_list->count > kReplyMaxElements) return std::unexpected(ListReadFailure::kTooManyRows);
  page.raw_count = rows_list->count;
  if (!rows_list->all_objects) return std::unexpected(ListReadFailure::kRowInvalid);

  // The row list digest takes every row, the material digest the kept ones.
  base::Sha256Builder rows_sink;
  base::Sha256Builder material_sink;
  base::JsonWriter rows_writer(rows_sink);
  base::JsonWriter material_writer(material_sink);
  rows_writer.begin_array();
  material_writer.begin_array().u64(page.raw_count).begin_array();
  RowList& rows = top.row_lists[kRowsKeys[page.rows_key]];
  for (std::size_t i = 0; i < rows.texts.size(); ++i) {
    rows_writer.raw(rows.texts[i]);
    if (rows.skipped[i]) {
      ++page.skipped_rows;
    } else {
      material_writer.raw(rows.texts[i]);
      page.rows.push_back(std::move(rows.texts[i]));
    }
  }
  rows_writer.end_array();
  material_writer.end_array();
  write_material_tail(material_writer, page);
  if (!rows_writer.ok() || !material_writer.ok()) return std::unexpected(ListReadFailure::kInvalidJson);
  page.rows_digest = rows_sink.finish_bytes();
  page.material_digest = material_sink.finish_bytes();
  return page;
}

std::optional<std::string> kream_list_page_material_digest(const KreamListPage& page) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array().u64(page.raw_count).begin_array();
  for (const auto& row : page.rows) w.raw(row);
  w.end_array();
  write_material_tail(w, page);
  if (!w.ok()) return std::nullopt;
  return digest.finish_bytes();
}

Json kream_list_page_row(const KreamListPage& page, std::size_t index) {
  auto value = kream_json_strict_parse(page.rows.at(index));
  return value ? std::move(*value) : Json();
}

bool kream_page_digest_matches(const KreamListPage& page) {
  if (!page.aliases_agree) return false;
  auto fresh = kream_list_page_material_digest(page);
  return fresh && *fresh == page.material_digest;
}

}  // namespace nivra::market
