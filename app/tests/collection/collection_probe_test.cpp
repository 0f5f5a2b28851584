// The reply shape probe and the detail binding probe: kinds, the key filter, the
// bounds, and the id binding without any id kept.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "collection/detail_binding_probe.hpp"
#include "collection/reply_shape_probe.hpp"
#include "nivra-base/byte_sink.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-market/kream_fields.hpp"
#include "nivra-market/kream_json.hpp"

namespace na = nivra::app;
using json = nlohmann::json;

namespace {

json parse(std::string_view text) {
  auto value = nivra::market::kream_json_strict_parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json();
}

std::string shape_text(const na::ReplyShape& shape) {
  std::string out;
  nivra::base::StringSink sink(out);
  nivra::base::JsonWriter writer(sink);
  na::collection_reply_shape_write(writer, shape);
  return out;
}

TEST(ReplyShapeProbe, ValueKinds) {
  const struct {
    const char* json;
    const char* kind;
  } cases[] = {
      {R"(null)", "null"},
      {R"(false)", "bool"},
      {R"(-1.5e3)", "number"},
      {R"("2024-05-01T09:00:00+09:00")", "text:iso:25"},
      {R"(" 12,000 ")", "text:numeric:8"},
      {R"("abc")", "text:other:3"},
      {R"("")", "text:empty:0"},
      {R"("   ")", "text:empty:3"},
      {R"([1,2])", "array:2"},
      {R"({"a":1,"b":{}})", "object:2"},
      {R"("2024-05-01")", "text:iso:10"},
      {R"("2024-05-01 09:00")", "text:iso:16"},
      {R"("2024-05-01X")", "text:other:11"},
      {R"("2024-05-010")", "text:numeric:11"},
      {R"("1e5")", "text:other:3"},
      {R"("-")", "text:other:1"},
      {R"("+1.000,5-")", "text:numeric:9"},
      {R"("가격 12")", "text:other:5"},
      {"\"\\u3000 12 \\u3000\"", "text:numeric:6"},
  };
  for (const auto& c : cases) EXPECT_EQ(na::collection_value_kind(parse(c.json)), c.kind) << c.json;
}

TEST(ReplyShapeProbe, KeyFilterMasksAnythingButPlainNames) {
  for (const std::string& kept : {std::string("order_id"), std::string("a1"), std::string("x"), std::string("status-name"),
                                 std::string("A_B"), std::string("1a"), std::string(48, 'k')})
    EXPECT_EQ(na::collection_shape_key(kept), kept);
  for (const std::string& masked : {std::string("12345"), std::string("a.b"), std::string(""), std::string("a b"),
                                   std::string("한글"), std::string(49, 'k'), std::string("id$"), std::string("0")})
    EXPECT_EQ(na::collection_shape_key(masked), "<masked_key>") << masked;

  // Masked keys share one entry, and their values are described only by kind.
  const json object = parse(R"({"123":"secret-a","4.5":7,"ok_key":"x"})");
  EXPECT_EQ(na::collection_key_kinds({&object}),
            (na::KeyKinds{{"<masked_key>", "number|text:other:8"}, {"ok_key", "text:other:1"}}));
}

TEST(ReplyShapeProbe, KeyKindsKeepFourKindsFromTheFirstSixteenValues) {
  // Six kinds across 20 objects; only the first 16 are looked at and the first 4 kinds kept.
  const char* values[] = {R"(1)", R"("a")", R"(null)", R"([1])", R"({})", R"(true)"};
  std::vector<json> objects;
  for (int i = 0; i < 20; ++i) objects.push_back(json{{"k", parse(values[(i / 2) % 6])}});
  objects[1] = json("not an object");
  std::vector<const json*> pointers;
  for (const auto& o : objects) pointers.push_back(&o);
  EXPECT_EQ(na::collection_key_kinds(pointers), (na::KeyKinds{{"k", "array:1|null|number|text:other:1"}}));

  json wide = json::object();
  for (int i = 0; i < 70; ++i) wide["key" + std::to_string(100 + i)] = i;
  const auto kinds = na::collection_key_kinds({&wide});
  ASSERT_EQ(kinds.size(), 64u);
  EXPECT_EQ(kinds.begin()->first, "key100");
  EXPECT_EQ(kinds.rbegin()->first, "key163");
}

TEST(ReplyShapeProbe, PathKinds) {
  const json v = parse(R"({"product":"shoe","option":null,"transaction":{"amount":[1]},"n":{"a":{"b":false}}})");
  const struct {
    const char* path;
    const char* kind;
  } cases[] = {
      {"product.id", "blocked:text"},   {"option.name", "null"},        {"option", "null"},
      {"transaction.amount.x", "blocked:array"}, {"n.a.b.c", "blocked:bool"}, {"n.a.b", "bool"},
      {"missing.x", "missing"},        {"transaction.price", "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(na::collection_path_kind(v, c.path), c.kind) << c.path;
  EXPECT_EQ(na::collection_path_kind(parse(R"({"p":{"id":5}})"), "p.id.x"), "blocked:number");
}

TEST(ReplyShapeProbe, LayoutNames) {
  const struct {
    const char* value;
    bool layout;
  } cases[] = {
      {R"("list_item_2")", true},  {R"("TradeSDItem")", true},  {R"("SDItem")", true},
      {R"("listItem")", false},    {R"("Trade_SDItem")", false}, {R"("TradeSDItems")", false},
      {R"("_item")", false},       {R"("")", false},            {R"(12)", false},
  };
  for (const auto& c : cases) {
    const json value = parse(c.value);
    EXPECT_EQ(na::collection_layout_name(&value).has_value(), c.layout) << c.value;
  }
  const json long_name(std::string(65, 'a'));
  EXPECT_EQ(na::collection_layout_name(&long_name), std::nullopt);
  EXPECT_EQ(na::collection_layout_name(nullptr), std::nullopt);
  EXPECT_EQ(na::collection_object_layout(parse(R"({"display_type":"Bad Name","type":"row_item"})")), "row_item");
  EXPECT_EQ(na::collection_object_layout(parse(R"({"display_type":"HeaderSDItem","type":"row_item"})")), "HeaderSDItem");
}

TEST(ReplyShapeProbe, StatusObjectExample) {
  const auto shape = na::collection_reply_shape(parse(R"({"status":{"code":2,"extra":"x"}})"));
  EXPECT_EQ(shape.kind, "object:1");
  EXPECT_EQ(shape.status, (std::map<std::string, std::string>{{"status", "object:2"},
                                                              {"status_code", "missing"},
                                                              {"status_name", "missing"},
                                                              {"status_display_item.text", "missing"},
                                                              {"status_display.text", "missing"},
                                                              {"label_item.items.labels", "missing"}}));
  EXPECT_EQ(shape.status_members, (std::map<std::string, std::map<std::string, std::string>>{{"status", {{"code", "number"}}}}));
  EXPECT_EQ(shape.status_keys, (std::map<std::string, na::KeyKinds>{{"status", {{"code", "number"}, {"extra", "text:other:1"}}}}));
  EXPECT_EQ(shape.known_fields_missing, 62u);
  EXPECT_EQ(shape.other_key_count, 0u);
  EXPECT_TRUE(shape.fields.empty());
  EXPECT_EQ(shape.label_items.items, "missing");
  EXPECT_EQ(shape.label_items.first_text, "missing");
}

TEST(ReplyShapeProbe, ScalarReplyHasOnlyItsKind) {
  const auto shape = na::collection_reply_shape(parse(R"("plain")"));
  EXPECT_EQ(shape_text(shape),
            R"({"kind":"text:other:5","status":{},"statusMembers":{},"fields":{},"knownFieldsMissing":0,)"
            R"("otherKeyCount":0,"statusKeys":{},"otherKeys":{},"labelItems":{"items":"","elementKeys":{},)"
            R"("firstText":"","actionKeys":{},"actionParamKeys":{}},"topActionKeys":{},"topActionParamKeys":{}})");
}

TEST(ReplyShapeProbe, ObjectShapeTextKeepsRecordOrderAndSortedMaps) {
  const auto shape = na::collection_reply_shape(parse(R"({"type":"row_item","status":"SOLD","items":[{"display_type":"a_b"}]})"));
  EXPECT_EQ(shape_text(shape),
            R"({"kind":"object:3","status":{"label_item.items.labels":"missing","status":"text:other:4",)"
            R"("status_code":"missing","status_display.text":"missing","status_display_item.text":"missing",)"
            R"("status_name":"missing"},"statusMembers":{},"fields":{"type":"text:other:8"},"knownFieldsMissing":61,)"
            R"("otherKeyCount":1,"statusKeys":{},"otherKeys":{"items":"array:1"},"labelItems":{"items":"missing",)"
            R"("elementKeys":{},"firstText":"missing","actionKeys":{},"actionParamKeys":{}},"topActionKeys":{},)"
            R"("topActionParamKeys":{},"layout":"row_item","nestedItems":[{"layout":"a_b",)"
            R"("keys":{"display_type":"text:other:3"},"innerLayouts":[]}]})");
  // A status object with none of the four member names still has its (empty) entry.
  const auto bare = na::collection_reply_shape(parse(R"({"status_name":{"x":1}})"));
  EXPECT_EQ(bare.status_members, (std::map<std::string, std::map<std::string, std::string>>{{"status_name", {}}}));
}

TEST(ReplyShapeProbe, RowShapeCoversFieldsLabelsActionsAndItems) {
  const json row = parse(R"({
    "id": 123456789, "display_type": "TradeSDItem", "price": "129,000",
    "product": {"name": "Secret Shoe"}, "extra_note": "free text", "99": 1,
    "label_item": {"items": [
      {"labels": [{"text_element": {"default_variation": {"text": "발송 요청"}}}],
       "actions": [{"type": "open", "parameters": {"ask_id": "777"}}]},
      "not an item"]},
    "actions": [{"name": "go", "parameters": {"url": "https://x"}}],
    "items": [{"type": "row_item", "body": {"display_type": "inner_a", "more": [{"type": "inner_a"}, {"type": "inner_b"}]}},
              5, {}, {}, {}, {}, {}, {}, {}, {}]})");
  const auto shape = na::collection_reply_shape(row);
  EXPECT_EQ(shape.fields.at("id"), "number");
  EXPECT_EQ(shape.fields.at("price"), "text:numeric:7");
  EXPECT_EQ(shape.fields.at("product.name"), "text:other:11");
  EXPECT_EQ(shape.fields.count("product.id"), 0u);
  EXPECT_EQ(shape.fields.at("label_item.items.actions"), "blocked:array");
  EXPECT_EQ(shape.status.at("label_item.items.labels"), "blocked:array");
  EXPECT_EQ(shape.other_key_count, 3u);  // extra_note, "99" and items
  EXPECT_EQ(shape.other_keys, (na::KeyKinds{{"<masked_key>", "number"}, {"extra_note", "text:other:9"}, {"items", "array:10"}}));
  EXPECT_EQ(shape.label_items.items, "array:2");
  EXPECT_EQ(shape.label_items.element_keys, (na::KeyKinds{{"actions", "array:1"}, {"labels", "array:1"}}));
  EXPECT_EQ(shape.label_items.first_text, "missing");
  EXPECT_EQ(shape.label_items.action_keys, (na::KeyKinds{{"parameters", "object:1"}, {"type", "text:other:4"}}));
  EXPECT_EQ(shape.label_items.action_param_keys, (na::KeyKinds{{"ask_id", "text:numeric:3"}}));
  EXPECT_EQ(shape.top_action_param_keys, (na::KeyKinds{{"url", "text:other:9"}}));
  EXPECT_EQ(shape.layout, "TradeSDItem");
  ASSERT_EQ(shape.nested_items.size(), 8u);
  EXPECT_EQ(shape.nested_items[0].layout, "row_item");
  EXPECT_EQ(shape.nested_items[0].inner_layouts, (std::vector<std::string>{"inner_a", "inner_b"}));
  EXPECT_EQ(shape.nested_items[1].layout, std::nullopt);
  EXPECT_TRUE(shape.nested_items[1].keys.empty());

  // The label texts of the first label are looked up when labels is a non-empty array.
  const auto labelled = na::collection_reply_shape(
      parse(R"({"label_item":{"items":{"labels":[{"text_element_pc":{"default_variation":{"text":"a"}}}]}}})"));
  EXPECT_EQ(labelled.status.at("label_item.items.labels"), "array:1");
  EXPECT_EQ(labelled.status.at("label_item.items.labels[0].text_element.default_variation.text"), "missing");
  EXPECT_EQ(labelled.status.at("label_item.items.labels[0].text_element_pc.default_variation.text"), "text:other:1");
  EXPECT_EQ(labelled.label_items.items, "object:1");
  EXPECT_EQ(labelled.label_items.first_text, "missing");
}

TEST(ReplyShapeProbe, InnerLayoutsAreBounded) {
  // 20 distinct names nested in one item: at most 16 are listed.
  json item = json::object();
  json list = json::array();
  for (int i = 0; i < 20; ++i) list.push_back(json{{"type", "name_" + std::to_string(i)}});
  item["a"] = json{{"x", list}, {"y", json{{"type", "name_99"}}}};
  std::vector<std::string> names;
  for (const auto& member : item) na::collection_inner_layouts(member, 0, names);
  EXPECT_EQ(names.size(), 16u);

  // Depth: a name 8 levels down is not reached.
  json deep = json{{"type", "deep_name"}};
  for (int i = 0; i < 8; ++i) deep = json{{"n", deep}};
  names.clear();
  na::collection_inner_layouts(deep, 0, names);
  EXPECT_TRUE(names.empty());
}

TEST(DetailBindingProbe, IdFieldPatterns) {
  const struct {
    const char* requested;
    const char* reply;
    const char* field;
    na::BindingField expected;
  } cases[] = {
      {"12345", R"({"id":12345})", "id", {"number", "digits", "match"}},
      {"12345", R"({"data":{"ask_id":"ask-12346"}})", "ask_id", {"text:other:9", "ask_prefix_digits", "mismatch"}},
      {"12345", R"({"oid":"A-SN12345"})", "oid", {"text:other:9", "oid_prefix_digits", "match"}},
      {"12345", R"({"oid":"A-SX12345"})", "oid", {"text:other:9", "other", "unparsable"}},
      {"12345", R"({"id":"012345"})", "id", {"text:numeric:6", "other", "unparsable"}},
      {"12345", R"({"id":"ask-012345"})", "id", {"text:other:10", "other", "unparsable"}},
      {"12345", R"({"id":0})", "id", {"number", "invalid_number", "unparsable"}},
      {"12345", R"({"id":12345.0})", "id", {"number", "invalid_number", "unparsable"}},
      {"12345", R"({"id":-12345})", "id", {"number", "invalid_number", "unparsable"}},
      {"12345", R"({"id":18446744073709551616})", "id", {"number", "invalid_number", "unparsable"}},
      {"12345", R"({"ask":{"order_no":null}})", "order_no", {"null", "other", "unparsable"}},
      {"012345", R"({"id":12345})", "id", {"number", "digits", "unparsable"}},
      {"123456789012345678901", R"({"id":"12345"})", "id", {"text:numeric:5", "digits", "unparsable"}},
  };
  for (const auto& c : cases) {
    const auto probe = na::collection_detail_probe(c.requested, parse(c.reply));
    ASSERT_TRUE(probe.binding) << c.reply;
    EXPECT_EQ(probe.binding->fields.size(), 1u) << c.reply;
    EXPECT_EQ(probe.binding->fields.at(c.field), c.expected) << c.reply;
    EXPECT_EQ(probe.binding->requested, std::string_view(c.requested).starts_with("0") || std::strlen(c.requested) > 20
                                            ? "invalid"
                                            : "canonical");
  }
}

TEST(DetailBindingProbe, ContainersAndShapes) {
  // The reply itself is looked at before data and ask.
  const auto both = na::collection_detail_probe("5", parse(R"({"id":"5","data":{"id":"6","oid":"A-SW5"},"ask":[1]})"));
  EXPECT_EQ(both.binding->fields.at("id").vs_request, "match");
  EXPECT_EQ(both.binding->fields.at("oid").pattern, "oid_prefix_digits");
  ASSERT_TRUE(both.data);
  EXPECT_EQ(both.data->kind, "object:2");
  EXPECT_FALSE(both.ask);  // an array has no shape of its own here
  EXPECT_TRUE(both.path_conflicts.empty());

  const auto scalar = na::collection_detail_probe("5", parse(R"("text")"));
  EXPECT_TRUE(scalar.binding->fields.empty());
  EXPECT_EQ(scalar.root.kind, "text:other:4");
  EXPECT_FALSE(scalar.data);
}

TEST(DetailBindingProbe, PathConflictCleaning) {
  using Note = nivra::market::KreamFieldNote;
  const struct {
    Note raw;
    const char* path;
    const char* actual;
  } cases[] = {
      {{"(envelope)", "different", "object", "KREAM_NORMALIZE_ENVELOPE_INVALID"}, "(envelope)", "different"},
      {{"data.product/name_1", "text:12", "text", "C"}, "data.product/name_1", "text:12"},
      {{"data.Product", "text", "text", "C"}, "OTHER", "text"},
      {{"items[0]", "array:1234567", "array", "C"}, "OTHER", "OTHER"},
      {{"a", "array:123456", "array", "C"}, "a", "array:123456"},
      {{"a", "text:", "text", "C"}, "a", "OTHER"},
      {{"a", "Secret Shoe", "text", "C"}, "a", "OTHER"},
      {{"a", "number:1:2", "text", "C"}, "a", "OTHER"},
      {{"", "null", "text", "C"}, "OTHER", "null"},
      {{std::string(97, 'a'), "null", "text", "C"}, "OTHER", "null"},
  };
  for (const auto& c : cases) {
    const auto clean = na::collection_path_conflict_clean(c.raw);
    EXPECT_EQ(clean.path, c.path) << c.raw.path;
    EXPECT_EQ(clean.actual, c.actual) << c.raw.actual;
    EXPECT_EQ(clean.expected, c.raw.expected);
    EXPECT_EQ(clean.code, c.raw.code);
  }
  std::vector<Note> seventy(70, Note{"a", "null", "object", "C"});
  EXPECT_EQ(na::collection_path_conflicts(na::DetailProbe{}, seventy).path_conflicts.size(), 64u);
}

}  // namespace
