#include "nivra-base/json_tree.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "nivra-base/json_escape.hpp"

namespace nivra::base {

namespace {

// A number lexeme as the tree holds it: u64 for an integer of 0 or more that fits,
// i64 for a negative one that fits, else a finite double.
struct NumberValue {
  enum class Kind : std::uint8_t { kU64, kI64, kF64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

JsonResult<NumberValue> number_of(std::string_view lexeme, std::size_t at) {
  if (json_number_is_integer(lexeme) && lexeme != "-0") {
    if (lexeme.front() == '-') {
      if (auto v = json_number_i64(lexeme)) return NumberValue{NumberValue::Kind::kI64, 0, *v, 0};
    } else if (auto v = json_number_u64(lexeme)) {
      return NumberValue{NumberValue::Kind::kU64, *v, 0, 0};
    }
  }
  auto v = json_number_f64(lexeme);
  if (!v) {
    v.error().offset = at;
    return std::unexpected(v.error());
  }
  return NumberValue{NumberValue::Kind::kF64, 0, 0, *v};
}

JsonResult<nlohmann::json> number_value(std::string_view lexeme, std::size_t at) {
  auto n = number_of(lexeme, at);
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case NumberValue::Kind::kU64: return nlohmann::json(n->u);
    case NumberValue::Kind::kI64: return nlohmann::json(n->i);
    case NumberValue::Kind::kF64: break;
  }
  return nlohmann::json(n->f);
}

JsonStatus tree_from(JsonReader& reader, JsonEvent first, DuplicateKeys duplicates, nlohmann::json& out) {
  switch (first) {
    case JsonEvent::kNull: out = nullptr; return {};
    case JsonEvent::kTrue: out = true; return {};
    case JsonEvent::kFalse: out = false; return {};
    case JsonEvent::kString: out = std::string(reader.text()); return {};
    case JsonEvent::kNumber: {
      auto number = number_value(reader.text(), reader.token_offset());
      if (!number) return std::unexpected(number.error());
      out = std::move(*number);
      return {};
    }
    case JsonEvent::kBeginArray: {
      out = nlohmann::json::array();
      auto& array = out.get_ref<nlohmann::json::array_t&>();
      while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error());
        if (*event == JsonEvent::kEndArray) return {};
        array.emplace_back();
        if (auto ok = tree_from(reader, *event, duplicates, array.back()); !ok) return ok;
      }
    }
    case JsonEvent::kBeginObject: {
      out = nlohmann::json::object();
      auto& object = out.get_ref<nlohmann::json::object_t&>();
      while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error());
        if (*event == JsonEvent::kEndObject) return {};
        const std::size_t at = reader.token_offset();
        auto [slot, inserted] = object.try_emplace(std::string(reader.text()));
        if (!inserted && duplicates == DuplicateKeys::kRefuse)
          return json_fail(JsonErrorKind::kDuplicateKey, at, slot->first);
        event = reader.next();
        if (!event) return std::unexpected(event.error());
        slot->second = nullptr;
        if (auto ok = tree_from(reader, *event, duplicates, slot->second); !ok) return ok;
      }
    }
    default:
      return json_fail(JsonErrorKind::kUnexpectedCharacter, reader.token_offset());
  }
}

JsonStatus tree_from_buffered(const BufferedJson& value, nlohmann::json& out) {
  switch (value.kind) {
    case BufferedJson::Kind::kNull: out = nullptr; return {};
    case BufferedJson::Kind::kTrue: out = true; return {};
    case BufferedJson::Kind::kFalse: out = false; return {};
    case BufferedJson::Kind::kString: out = value.text; return {};
    case BufferedJson::Kind::kNumber: {
      auto number = number_value(value.text, 0);
      if (!number) return std::unexpected(number.error());
      out = std::move(*number);
      return {};
    }
    case BufferedJson::Kind::kArray:
      out = nlohmann::json::array();
      for (const auto& item : value.items) {
        nlohmann::json element;
        if (auto ok = tree_from_buffered(item, element); !ok) return ok;
        out.push_back(std::move(element));
      }
      return {};
    case BufferedJson::Kind::kObject: {
      out = nlohmann::json::object();
      auto& object = out.get_ref<nlohmann::json::object_t&>();
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        nlohmann::json member;
        if (auto ok = tree_from_buffered(value.items[i], member); !ok) return ok;
        object.insert_or_assign(value.names[i], std::move(member));  // a later name wins
      }
      return {};
    }
  }
  return {};
}

}  // namespace

JsonResult<nlohmann::json> json_tree_read(JsonReader& reader, DuplicateKeys duplicates) {
  auto first = reader.next();
  if (!first) return std::unexpected(first.error());
  nlohmann::json out;
  if (auto ok = tree_from(reader, *first, duplicates, out); !ok) return std::unexpected(ok.error());
  return out;
}

JsonResult<nlohmann::json> json_tree_parse(std::string_view text, DuplicateKeys duplicates,
                                           const JsonReadPolicy& policy) {
  JsonReader reader(text, policy);
  auto tree = json_tree_read(reader, duplicates);
  if (!tree) return tree;
  auto end = reader.next();
  if (!end) return std::unexpected(end.error());
  return tree;
}

JsonResult<nlohmann::json> json_tree_from_buffered(const BufferedJson& value) {
  nlohmann::json out;
  if (auto ok = tree_from_buffered(value, out); !ok) return std::unexpected(ok.error());
  return out;
}

bool json_tree_write(JsonWriter& writer, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: writer.null(); break;
    case Type::boolean: writer.boolean(value.get<bool>()); break;
    case Type::number_integer: writer.i64(value.get<std::int64_t>()); break;
    case Type::number_unsigned: writer.u64(value.get<std::uint64_t>()); break;
    case Type::number_float: writer.f64(value.get<double>()); break;
    case Type::string: writer.string(value.get_ref<const std::string&>()); break;
    case Type::array:
      writer.begin_array();
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>())
        if (!json_tree_write(writer, element)) return false;
      writer.end_array();
      break;
    case Type::object:
      writer.begin_object();
      for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        writer.key(name);
        if (!json_tree_write(writer, member)) return false;
      }
      writer.end_object();
      break;
    case Type::binary:
    case Type::discarded:
      return false;
  }
  return writer.ok();
}

std::string json_tree_compact(const nlohmann::json& value) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink);
  if (!json_tree_write(writer, value)) out.clear();
  return out;
}

std::string json_tree_pretty(const nlohmann::json& value, bool final_newline) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink, JsonLayout::kPretty);
  if (!json_tree_write(writer, value)) return {};
  if (final_newline) out.push_back('\n');
  return out;
}

const nlohmann::json* json_tree_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> json_tree_text(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = json_tree_member(value, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get_ref<const std::string&>();
}

std::optional<bool> json_tree_bool(const nlohmann::json& value, std::string_view name) {
  const nlohmann::json* member = json_tree_member(value, name);
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// ---- JsonSortedCompactor ----

struct JsonSortedCompactor::Member {
  std::size_t name_at;
  std::size_t name_size;
  std::size_t value_at;
  std::size_t value_size;
  std::size_t offset;  // where the name's token starts, for a duplicate's error
};

struct JsonSortedCompactor::Level {
  std::string text;  // names and member values of the object open at this level
  std::vector<Member> members;
};

JsonSortedCompactor::JsonSortedCompactor() = default;
JsonSortedCompactor::~JsonSortedCompactor() = default;

JsonStatus JsonSortedCompactor::append(JsonReader& reader, std::string& out) {
  auto first = reader.next();
  if (!first) return std::unexpected(first.error());
  return value(reader, *first, out, 0);
}

JsonStatus JsonSortedCompactor::value(JsonReader& reader, JsonEvent first, std::string& out, std::size_t level) {
  switch (first) {
    case JsonEvent::kNull: out.append("null"); return {};
    case JsonEvent::kTrue: out.append("true"); return {};
    case JsonEvent::kFalse: out.append("false"); return {};
    case JsonEvent::kString: {
      StringSink sink(out);
      if (!json_write_string(sink, reader.text())) return json_fail(JsonErrorKind::kInvalidUtf8, reader.token_offset());
      return {};
    }
    case JsonEvent::kNumber: {
      auto n = number_of(reader.text(), reader.token_offset());
      if (!n) return std::unexpected(n.error());
      char buf[24];
      std::to_chars_result done{};
      switch (n->kind) {
        case NumberValue::Kind::kU64: done = std::to_chars(buf, buf + sizeof buf, n->u); break;
        case NumberValue::Kind::kI64: done = std::to_chars(buf, buf + sizeof buf, n->i); break;
        case NumberValue::Kind::kF64: out.append(json_format_f64(n->f)); return {};
      }
      out.append(buf, static_cast<std::size_t>(done.ptr - buf));
      return {};
    }
    case JsonEvent::kBeginArray: {
      out.push_back('[');
      bool first_element = true;
      while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error());
        if (*event == JsonEvent::kEndArray) break;
        if (!first_element) out.push_back(',');
        first_element = false;
        if (auto ok = value(reader, *event, out, level); !ok) return ok;
      }
      out.push_back(']');
      return {};
    }
    case JsonEvent::kBeginObject: return object(reader, out, level);
    default: return json_fail(JsonErrorKind::kUnexpectedCharacter, reader.token_offset());
  }
}

JsonStatus JsonSortedCompactor::object(JsonReader& reader, std::string& out, std::size_t level) {
  while (levels_.size() <= level) levels_.push_back(std::make_unique<Level>());
  Level& here = *levels_[level];
  here.text.clear();
  here.members.clear();
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kEndObject) break;
    Member m{};
    m.offset = reader.token_offset();
    m.name_at = here.text.size();
    here.text.append(reader.text());
    m.name_size = here.text.size() - m.name_at;
    event = reader.next();
    if (!event) return std::unexpected(event.error());
    m.value_at = here.text.size();
    if (auto ok = value(reader, *event, here.text, level + 1); !ok) return ok;
    m.value_size = here.text.size() - m.value_at;
    here.members.push_back(m);
  }
  const std::string_view text = here.text;
  auto name = [&](const Member& m) { return text.substr(m.name_at, m.name_size); };
  std::sort(here.members.begin(), here.members.end(), [&](const Member& a, const Member& b) {
    const int order = name(a).compare(name(b));
    return order < 0 || (order == 0 && a.offset < b.offset);
  });
  for (std::size_t i = 1; i < here.members.size(); ++i)
    if (name(here.members[i]) == name(here.members[i - 1]))
      return json_fail(JsonErrorKind::kDuplicateKey, here.members[i].offset, std::string(name(here.members[i])));
  out.push_back('{');
  StringSink sink(out);
  for (std::size_t i = 0; i < here.members.size(); ++i) {
    const Member& m = here.members[i];
    if (i > 0) out.push_back(',');
    if (!json_write_string(sink, name(m))) return json_fail(JsonErrorKind::kInvalidUtf8, m.offset);
    out.push_back(':');
    out.append(text.substr(m.value_at, m.value_size));
  }
  out.push_back('}');
  return {};
}

}  // namespace nivra::base
