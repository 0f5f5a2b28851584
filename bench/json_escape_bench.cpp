#include <benchmark/benchmark.h>

#include <string>

#include "nivra-base/json_escape.hpp"

static void BM_JsonQuoteKorean(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "나이키 덩크 로우 \"범고래\" DD1391-100\n";
  for (auto _ : state) benchmark::DoNotOptimize(nivra::base::json_quote(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonQuoteKorean);
