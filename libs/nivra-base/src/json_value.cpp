#include "nivra-base/json_value.hpp"

#include <unordered_set>

namespace nivra::base {

const BufferedJson* BufferedJson::last(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  for (std::size_t i = names.size(); i > 0; --i)
    if (names[i - 1] == name) return &items[i - 1];
  return nullptr;
}

std::size_t BufferedJson::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& own : names)
    if (own == name) ++n;
  return n;
}

namespace {

// Fills `out` from the event `first` already taken from the reader. Recursion is
// bounded by the reader's nesting limit.
JsonStatus buffer_from(JsonReader& reader, JsonEvent first, BufferedJson& out) {
  switch (first) {
    case JsonEvent::kNull: out.kind = BufferedJson::Kind::kNull; return {};
    case JsonEvent::kTrue: out.kind = BufferedJson::Kind::kTrue; return {};
    case JsonEvent::kFalse: out.kind = BufferedJson::Kind::kFalse; return {};
    case JsonEvent::kNumber:
      out.kind = BufferedJson::Kind::kNumber;
      out.text.assign(reader.text());
      return {};
    case JsonEvent::kString:
      out.kind = BufferedJson::Kind::kString;
      out.text.assign(reader.text());
      return {};
    case JsonEvent::kBeginArray:
    case JsonEvent::kBeginObject: {
      const bool object = first == JsonEvent::kBeginObject;
      out.kind = object ? BufferedJson::Kind::kObject : BufferedJson::Kind::kArray;
      while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error());
        if (*event == JsonEvent::kEndArray || *event == JsonEvent::kEndObject) return {};
        if (object) {
          out.names.emplace_back(reader.text());
          event = reader.next();
          if (!event) return std::unexpected(event.error());
        }
        out.items.emplace_back();
        if (auto ok = buffer_from(reader, *event, out.items.back()); !ok) return ok;
      }
    }
    default:
      return json_fail(JsonErrorKind::kUnexpectedCharacter, reader.token_offset());
  }
}

}  // namespace

JsonResult<BufferedJson> json_buffer_value(JsonReader& reader) {
  auto first = reader.next();
  if (!first) return std::unexpected(first.error());
  BufferedJson value;
  if (auto ok = buffer_from(reader, *first, value); !ok) return std::unexpected(ok.error());
  return value;
}

JsonResult<BufferedJson> json_buffered_parse(std::string_view text, const JsonReadPolicy& policy) {
  JsonReader reader(text, policy);
  auto value = json_buffer_value(reader);
  if (!value) return value;
  auto end = reader.next();
  if (!end) return std::unexpected(end.error());
  return value;
}

bool json_buffered_write(JsonWriter& writer, const BufferedJson& value) {
  switch (value.kind) {
    case BufferedJson::Kind::kNull: writer.null(); break;
    case BufferedJson::Kind::kTrue: writer.boolean(true); break;
    case BufferedJson::Kind::kFalse: writer.boolean(false); break;
    case BufferedJson::Kind::kNumber: writer.raw(value.text); break;
    case BufferedJson::Kind::kString: writer.string(value.text); break;
    case BufferedJson::Kind::kArray:
      writer.begin_array();
      for (const auto& item : value.items)
        if (!json_buffered_write(writer, item)) return false;
      writer.end_array();
      break;
    case BufferedJson::Kind::kObject:
      writer.begin_object();
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        writer.key(value.names[i]);
        if (!json_buffered_write(writer, value.items[i])) return false;
      }
      writer.end_object();
      break;
  }
  return writer.ok();
}

std::string json_buffered_text(const BufferedJson& value) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink);
  if (!json_buffered_write(writer, value)) out.clear();
  return out;
}

BufferedJson json_buffered_last_wins(const BufferedJson& value) {
  BufferedJson out;
  out.kind = value.kind;
  out.text = value.text;
  if (value.kind == BufferedJson::Kind::kArray) {
    out.items.reserve(value.items.size());
    for (const auto& item : value.items) out.items.push_back(json_buffered_last_wins(item));
  } else if (value.kind == BufferedJson::Kind::kObject) {
    // Walk from the end: the first time a name is met there is its last occurrence.
    std::unordered_set<std::string_view> met;
    std::vector<std::size_t> keep;
    for (std::size_t i = value.items.size(); i > 0; --i)
      if (met.insert(value.names[i - 1]).second) keep.push_back(i - 1);
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
      out.names.push_back(value.names[*it]);
      out.items.push_back(json_buffered_last_wins(value.items[*it]));
    }
  }
  return out;
}

}  // namespace nivra::base
