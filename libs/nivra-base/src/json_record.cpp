#include "nivra-base/json_record.hpp"

namespace nivra::base {

namespace {

// Takes the next event and requires `want`; anything else is a value of the wrong type.
JsonStatus expect(JsonReader& reader, JsonEvent want, std::string_view expected) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != want) return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), std::string(expected));
  return {};
}

template <class T, class Convert>
JsonStatus read_number(JsonReader& reader, T& out, std::string_view expected, Convert convert) {
  if (auto ok = expect(reader, JsonEvent::kNumber, expected); !ok) return ok;
  auto value = convert(reader.text());
  if (!value) {
    value.error().offset = reader.token_offset();
    return std::unexpected(value.error());
  }
  out = *value;
  return {};
}

}  // namespace

JsonStatus json_read_into(JsonReader& reader, std::string& out) {
  if (auto ok = expect(reader, JsonEvent::kString, "a string"); !ok) return ok;
  out.assign(reader.text());
  return {};
}

JsonStatus json_read_into(JsonReader& reader, bool& out) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event == JsonEvent::kTrue || *event == JsonEvent::kFalse) {
    out = *event == JsonEvent::kTrue;
    return {};
  }
  return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), "a boolean");
}

JsonStatus json_read_into(JsonReader& reader, std::int64_t& out) {
  return read_number(reader, out, "i64", [](std::string_view l) { return json_number_i64(l); });
}

JsonStatus json_read_into(JsonReader& reader, std::uint64_t& out) {
  return read_number(reader, out, "u64", [](std::string_view l) { return json_number_u64(l); });
}

JsonStatus json_read_into(JsonReader& reader, std::uint32_t& out) {
  return read_number(reader, out, "u32", [](std::string_view l) { return json_number_u32(l); });
}

JsonStatus json_read_into(JsonReader& reader, double& out) {
  return read_number(reader, out, "f64", [](std::string_view l) { return json_number_f64(l); });
}

JsonStatus json_read_into(JsonReader& reader, BufferedJson& out) {
  auto value = json_buffer_value(reader);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

void json_write_value(JsonWriter& w, const BufferedJson& v) { json_buffered_write(w, v); }

namespace {

JsonResult<std::size_t> match_variant(std::string_view text, std::span<const std::string_view> variants,
                                      std::size_t at) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == text) return i;
  return json_fail(JsonErrorKind::kUnknownVariant, at, std::string(text));
}

}  // namespace

JsonResult<std::size_t> json_read_enum(JsonReader& reader, std::span<const std::string_view> variants,
                                       bool allow_object_form) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event == JsonEvent::kString) return match_variant(reader.text(), variants, reader.token_offset());
  if (*event != JsonEvent::kBeginObject || !allow_object_form)
    return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), "variant identifier");
  // {"<variant>": null}: exactly one member, its value null.
  event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event != JsonEvent::kKey)
    return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), "variant identifier");
  auto variant = match_variant(reader.text(), variants, reader.token_offset());
  if (!variant) return variant;
  if (auto ok = expect(reader, JsonEvent::kNull, "unit variant"); !ok) return std::unexpected(ok.error());
  if (auto ok = expect(reader, JsonEvent::kEndObject, "one member"); !ok) return std::unexpected(ok.error());
  return variant;
}

JsonStatus json_read_tagged(JsonReader& reader, const TaggedUnionSpec& spec,
                            TaggedContentReader read_content, void* context) {
  auto event = reader.next();
  if (!event) return std::unexpected(event.error());
  if (*event == JsonEvent::kBeginArray && spec.allow_array_form) {
    auto peeked = reader.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == JsonEvent::kEndArray)
      return json_fail(JsonErrorKind::kInvalidLength, reader.token_offset(), "2 elements");
    auto variant = json_read_enum(reader, spec.variants, false);
    if (!variant) return std::unexpected(variant.error());
    peeked = reader.peek();
    if (!peeked) return std::unexpected(peeked.error());
    if (*peeked == JsonEvent::kEndArray)
      return json_fail(JsonErrorKind::kInvalidLength, reader.token_offset(), "2 elements");
    if (auto ok = read_content(reader, *variant, context); !ok) return ok;
    event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event != JsonEvent::kEndArray)
      return json_fail(JsonErrorKind::kInvalidLength, reader.token_offset(), "2 elements");
    return {};
  }
  if (*event != JsonEvent::kBeginObject)
    return json_fail(JsonErrorKind::kInvalidType, reader.token_offset(), "adjacently tagged enum");

  std::optional<std::size_t> variant;
  std::optional<BufferedJson> pending;  // content that came before the tag
  bool content_seen = false;
  while (true) {
    event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kEndObject) break;
    const std::size_t at = reader.token_offset();
    if (reader.text() == spec.tag_member) {
      if (variant) return json_fail(JsonErrorKind::kDuplicateKey, at, std::string(spec.tag_member));
      auto read = json_read_enum(reader, spec.variants, true);
      if (!read) return std::unexpected(read.error());
      variant = *read;
      if (pending) {
        auto ok = json_read_from_buffered(
            *pending, [&](JsonReader& inner) { return read_content(inner, *variant, context); });
        if (!ok) return ok;
        pending.reset();
      }
    } else if (reader.text() == spec.content_member) {
      if (content_seen) return json_fail(JsonErrorKind::kDuplicateKey, at, std::string(spec.content_member));
      content_seen = true;
      if (variant) {
        if (auto ok = read_content(reader, *variant, context); !ok) return ok;
      } else {
        auto buffered = json_buffer_value(reader);
        if (!buffered) return std::unexpected(buffered.error());
        pending = std::move(*buffered);
      }
    } else {
      return json_fail(JsonErrorKind::kUnknownMember, at, std::string(reader.text()));
    }
  }
  if (!variant) return json_fail(JsonErrorKind::kMissingMember, reader.token_offset(), std::string(spec.tag_member));
  if (!content_seen)
    return json_fail(JsonErrorKind::kMissingMember, reader.token_offset(), std::string(spec.content_member));
  return {};
}

}  // namespace nivra::base
