#include "nivra-market/kream_json.hpp"

#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"

namespace nivra::market {

base::JsonResult<Json> kream_json_strict_parse(std::string_view text) {
  base::JsonReadPolicy policy;
  policy.max_nesting = base::kJsonDefaultMaxNesting;
  return base::json_tree_parse(text, base::DuplicateKeys::kRefuse, policy);
}

std::string kream_json_failure_message(const base::JsonError& error) {
  switch (error.kind) {
    case base::JsonErrorKind::kDuplicateKey: return "duplicate JSON key";
    case base::JsonErrorKind::kNonFiniteNumber: return "invalid JSON number";
    default: return std::string(base::json_error_kind_name(error.kind));
  }
}

std::expected<Json, ReplyParseFailure> kream_reply_json_parse(std::string_view text) {
  if (text.size() > kReplyMaxBytes) return std::unexpected(ReplyParseFailure::kTooLarge);
  auto value = kream_json_strict_parse(text);
  if (!value) return std::unexpected(ReplyParseFailure::kInvalidJson);
  if (!value->is_object()) return std::unexpected(ReplyParseFailure::kNotObject);
  return std::move(*value);
}

std::string json_compact_text(const Json& value) { return base::json_tree_compact(value); }

std::string json_value_sha256(std::string_view compact_text) { return base::sha256_bytes(compact_text); }

JsonNumberKind json_number_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned: return JsonNumberKind::kNonNegative;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() < 0 ? JsonNumberKind::kNegative : JsonNumberKind::kNonNegative;
    case Json::value_t::number_float: return JsonNumberKind::kFloat;
    default: return JsonNumberKind::kNotNumber;
  }
}

bool json_value_equal(const Json& a, const Json& b) {
  const JsonNumberKind ka = json_number_kind(a);
  const JsonNumberKind kb = json_number_kind(b);
  if (ka != JsonNumberKind::kNotNumber || kb != JsonNumberKind::kNotNumber) {
    if (ka != kb) return false;
    switch (ka) {
      case JsonNumberKind::kNonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case JsonNumberKind::kNegative: return a.get<std::int64_t>() == b.get<std::int64_t>();
      default: return a.get<double>() == b.get<double>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_value_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !json_value_equal(*ia, *ib)) return false;
      return true;
    }
    default: return false;
  }
}

std::string text_without_whitespace(std::string_view text) { return base::remove_white_space(text); }

}  // namespace nivra::market
