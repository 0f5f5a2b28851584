// Runs the strict tokenizer, the buffered value, the sorted tree, the sorted compactor
// and a sample record reader over arbitrary bytes, and checks that they agree with each
// other and that whatever they accept re-writes to text that reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nivra-base/json_canonical.hpp"
#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_value.hpp"

using namespace nivra::base;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool tokenizer_accepts(std::string_view text) {
  JsonReader reader(text);
  while (true) {
    auto event = reader.next();
    if (!event) return false;
    if (*event == JsonEvent::kEnd) return true;
  }
}

struct Sample {
  std::string name;
  std::optional<std::int64_t> amount;
  std::vector<std::uint32_t> sizes;
  bool flag = false;
};

constexpr RecordMember<Sample> kMembers[] = {
    {"name", MemberPresence::kRequired, [](JsonReader& r, Sample& s) { return json_read_into(r, s.name); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.name); }},
    {"amount", MemberPresence::kOptional, [](JsonReader& r, Sample& s) { return json_read_into(r, s.amount); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.amount); }},
    {"sizes", MemberPresence::kRequired, [](JsonReader& r, Sample& s) { return json_read_into(r, s.sizes); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.sizes); }},
    {"flag", MemberPresence::kDefaulted, [](JsonReader& r, Sample& s) { return json_read_into(r, s.flag); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.flag); }, [](const Sample& s) { return !s.flag; }},
};
constexpr RecordSpec<Sample> kSample{"Sample", kMembers,
                                     {.skip_unknown = true, .allow_short_array = true}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool tokens_ok = tokenizer_accepts(text);
  auto buffered = json_buffered_parse(text);
  check(tokens_ok == buffered.has_value());

  if (buffered) {
    const std::string once = json_buffered_text(*buffered);
    auto again = json_buffered_parse(once);
    check(again && json_buffered_text(*again) == once);
  }

  auto strict = json_tree_parse(text);
  auto last = json_tree_parse(text, DuplicateKeys::kLastWins);
  if (strict) check(last && *strict == *last);

  // The sorted compactor accepts exactly what the strict tree accepts (the value, then
  // only whitespace) and writes the tree's compact text.
  {
    static JsonSortedCompactor compactor;  // reused, as a list reader reuses it
    JsonReader reader(text);
    std::string compacted;
    auto status = compactor.append(reader, compacted);
    const bool whole = status && reader.next().has_value();
    check(whole == strict.has_value());
    if (strict) check(compacted == json_tree_compact(*strict));
  }
  if (last) {
    check(buffered.has_value());
    const std::string compact = json_tree_compact(*last);
    check(!compact.empty());
    auto reread = json_tree_parse(compact);
    check(reread && json_tree_compact(*reread) == compact);
    check(json_tree_canonical(compact) == CanonicalStatus::kEqual);
    const std::string pretty = json_tree_pretty(*last);
    auto from_pretty = json_tree_parse(pretty);
    check(from_pretty && json_tree_compact(*from_pretty) == compact);
    check(json_tree_canonical(pretty, true) == CanonicalStatus::kEqual);
    auto view = json_tree_from_buffered(*buffered);
    check(view && json_tree_compact(*view) == compact);
  }

  auto record = json_read_record_text(text, kSample);
  if (record) {
    check(tokens_ok);
    const std::string written = json_record_text(kSample, *record);
    auto reread = json_read_record_text(written, kSample);
    check(reread && json_record_text(kSample, *reread) == written);
  }
  return 0;
}
