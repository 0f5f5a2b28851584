// Reading a multi-megabyte array of records: the strict record reader (streamed, no
// tree), the bare tokenizer, and the sorted tree for comparison.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_tree.hpp"

using namespace nivra::base;

namespace {

struct Row {
  std::string id;
  std::string product;
  std::uint64_t revision = 0;
  std::optional<std::int64_t> price;
  bool settled = false;
  std::vector<std::string> tags;
};

constexpr RecordMember<Row> kRowMembers[] = {
    {"id", MemberPresence::kRequired, [](JsonReader& r, Row& v) { return json_read_into(r, v.id); }},
    {"product", MemberPresence::kRequired, [](JsonReader& r, Row& v) { return json_read_into(r, v.product); }},
    {"revision", MemberPresence::kRequired, [](JsonReader& r, Row& v) { return json_read_into(r, v.revision); }},
    {"price", MemberPresence::kOptional, [](JsonReader& r, Row& v) { return json_read_into(r, v.price); }},
    {"settled", MemberPresence::kRequired, [](JsonReader& r, Row& v) { return json_read_into(r, v.settled); }},
    {"tags", MemberPresence::kDefaulted, [](JsonReader& r, Row& v) { return json_read_into(r, v.tags); }},
};
constexpr RecordSpec<Row> kRow{"Row", kRowMembers, {}};

// About 8 MB of rows, some with escapes and Korean text.
const std::string& rows_text() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 60000; ++i) {
      if (i) out += ',';
      out += R"({"id":"8c1f0e52-3a7d-4b1e-9f00-)" + std::to_string(100000000000 + i) +
             R"(","product":"나이키 덩크 로우 \"범고래\" DD1391-100","revision":)" + std::to_string(i) +
             R"(,"price":)" + (i % 3 ? std::to_string(139000 + i) : std::string("null")) +
             R"(,"settled":)" + (i % 2 ? "true" : "false") + R"(,"tags":["kream","size/270"]})";
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_RecordArray(benchmark::State& state) {
  const auto& text = rows_text();
  for (auto _ : state) {
    std::vector<Row> rows;
    auto ok = json_read_whole(text, {}, [&](JsonReader& r) {
      return json_read_list(r, rows, [](JsonReader& r2, Row& row) { return json_read_record(r2, kRow, row); });
    });
    if (!ok) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RecordArray)->Unit(benchmark::kMillisecond);

void BM_TokenizerOnly(benchmark::State& state) {
  const auto& text = rows_text();
  for (auto _ : state) {
    JsonReader reader(text);
    std::size_t events = 0;
    while (true) {
      auto event = reader.next();
      if (!event || *event == JsonEvent::kEnd) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizerOnly)->Unit(benchmark::kMillisecond);

void BM_SortedTree(benchmark::State& state) {
  const auto& text = rows_text();
  for (auto _ : state) {
    auto tree = json_tree_parse(text);
    if (!tree) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SortedTree)->Unit(benchmark::kMillisecond);

}  // namespace
