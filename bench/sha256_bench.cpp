#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/sha256.hpp"

namespace nb = nivra::base;

namespace {

// A store export in miniature: named tables of rows of an integer id and a few texts,
// the shape a compare-and-set digest covers on every prepare and apply.
struct Table {
  std::string name;
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> rows;
};

std::vector<Table> make_tables(int table_count, int rows_per_table) {
  std::vector<Table> tables;
  for (int t = 0; t < table_count; ++t) {
    Table table{"table_" + std::to_string(t), {}};
    for (int r = 0; r < rows_per_table; ++r)
      table.rows.push_back({r, {"DD1391-100", "나이키 덩크 로우 \"범고래\"", "270", std::to_string(r * 1000)}});
    tables.push_back(std::move(table));
  }
  return tables;
}

bool put_int(nb::ByteSink& sink, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return sink.put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// Writes [{"name":..,"rows":[[id,"text",..],..]},..] straight into the sink.
bool write_tables(nb::ByteSink& sink, const std::vector<Table>& tables) {
  if (!sink.put("[")) return false;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if ((t > 0 && !sink.put(",")) || !sink.put("{\"name\":") || !nb::json_write_string(sink, tables[t].name) ||
        !sink.put(",\"rows\":["))
      return false;
    const auto& rows = tables[t].rows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if ((r > 0 && !sink.put(",")) || !sink.put("[") || !put_int(sink, rows[r].first)) return false;
      for (const auto& cell : rows[r].second)
        if (!sink.put(",") || !nb::json_write_string(sink, cell)) return false;
      if (!sink.put("]")) return false;
    }
    if (!sink.put("]}")) return false;
  }
  return sink.put("]");
}

void BM_DomainDigestStreamedTables(benchmark::State& state) {
  const auto tables = make_tables(20, static_cast<int>(state.range(0)));
  const std::string scope = R"({"workspace":"lab-main","ownerHash":"00","accountHash":"11"})";
  std::string text;
  nb::StringSink measure(text);
  write_tables(measure, tables);
  for (auto _ : state) {
    auto digest = nb::domain_digest("nivra-ledger-manual-scope-cas-v1",
                                    {nb::json_element_i64(6), [&](nb::ByteSink& s) { return s.put(scope); },
                                     [&](nb::ByteSink& s) { return write_tables(s, tables); }});
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DomainDigestStreamedTables)->Arg(100)->Arg(5000);

// Throughput of the primitive alone, for comparison with the streamed writer above.
void BM_Sha256Plain(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(nb::sha256_hex(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Plain)->Arg(64)->Arg(1 << 20);

}  // namespace
