// Marketplace list pages: the base tokenizer's plain pass over a 1,000-row reply, one
// SHA-256 pass over it, the same reply read by the list-page reader and normalised into
// page drafts, and the peak memory of reading a 10,000-row reply at the 1 MiB size cap.
//
// A draft holds at most 50 kept rows, so the 1,000 rows are normalised as 20 drafts of
// 50 rows taken from the one page the reader returned.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_draft.hpp"
#include "nivra-market/kream_read.hpp"

namespace nm = nivra::market;

// ---- allocation accounting (this program only) ----

// Every block carries its size, but the live and peak counts are kept only while the
// peak-memory benchmark runs, so the timed benchmarks do not pay for atomic updates on
// each allocation. A block records whether it was counted, so counting may start and
// stop while blocks are live.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<bool> g_counting{false};
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kCountedBit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

void* counted_alloc(std::size_t size) {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!base) throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed)) {
    *reinterpret_cast<std::size_t*>(base) = size;
    return base + kHeader;
  }
  *reinterpret_cast<std::size_t*>(base) = size | kCountedBit;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return base + kHeader;
}

void counted_free(void* p) {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  const std::size_t header = *reinterpret_cast<std::size_t*>(base);
  if (header & kCountedBit) g_live.fetch_sub(header & ~kCountedBit);
  std::free(base);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

std::string inventory_row(int i) {
  return R"({"inventory_id":"INV-)" + std::to_string(100000 + i) +
         R"(","product":{"id":)" + std::to_string(800 + i % 97) +
         R"(,"release":{"translated_name":"나이키 덩크 로우 레트로 블랙 화이트","style_code":"DD1391-100"}},"option":")" +
         std::to_string(220 + (i % 16) * 5) + R"(","status":"payout_completed","price":"139,000","commission":-8340,)"
         R"("settle_amount":"130,660","sold_at":"2024-02-28T14:10:00+09:00","settled_at":"2024-03-04"})";
}

const std::string& thousand_rows() {
  static const std::string text = [] {
    std::string out = R"({"items":[)";
    for (int i = 0; i < 1000; ++i) out += (i ? "," : "") + inventory_row(i);
    return out + R"(],"next_cursor":"c_2","total":1000})";
  }();
  return text;
}

// 10,000 rows that fill the reply up to the 1 MiB cap (about 104 bytes each).
const std::string& capped_reply() {
  static const std::string text = [] {
    const std::string tail = R"(],"next_cursor":null})";
    std::string out = R"({"items":[)";
    for (int i = 0; i < 10'000; ++i)
      out += std::string(i ? "," : "") + R"({"inventory_id":"INV-)" + std::to_string(100000 + i) +
             R"(","status":"in_storage","option":"270","product":{"id":)" + std::to_string(i) + R"(,"name":"Nike"}})";
    // Spread what is left of the cap over the product names.
    const std::size_t room = nm::kReplyMaxBytes - out.size() - tail.size();
    std::string padded;
    std::size_t extra = room / 10'000, rest = room % 10'000, row = 0;
    for (std::size_t pos = 0; pos < out.size();) {
      const std::size_t at = out.find(R"("Nike")", pos);
      if (at == std::string::npos) {
        padded.append(out, pos);
        break;
      }
      padded.append(out, pos, at - pos + 5);
      padded.append(extra + (row++ < rest ? 1 : 0), 'e');
      pos = at + 5;
    }
    return padded + tail;
  }();
  return text;
}

void BM_TokenizerPass(benchmark::State& state) {
  const auto& text = thousand_rows();
  for (auto _ : state) {
    nivra::base::JsonReader reader(text);
    std::size_t events = 0;
    while (true) {
      auto e = reader.next();
      if (!e || *e == nivra::base::JsonEvent::kEnd) break;
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizerPass);

// One SHA-256 pass over the same bytes: the unit of the digests the normalisation must
// take (the row list and material digests each hash every row, and every kept row's
// business value, evidence value and observation are hashed again in its draft).
void BM_Sha256Pass(benchmark::State& state) {
  const auto& text = thousand_rows();
  for (auto _ : state) {
    auto digest = nivra::base::sha256_bytes(text);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sha256Pass);

void BM_ListPageToDrafts(benchmark::State& state) {
  const auto& text = thousand_rows();
  constexpr auto category = nm::MarketCategory::kInventoryPayoutCompleted;
  for (auto _ : state) {
    auto page = nm::kream_read_list_page(category, text).value();
    std::size_t rows = 0;
    for (std::size_t start = 0; start < page.rows.size(); start += 50) {
      nm::KreamListPage part;  // 50 of the page's rows under an envelope of their own
      part.rows.assign(std::make_move_iterator(page.rows.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(page.rows.begin() + static_cast<std::ptrdiff_t>(start + 50)));
      part.raw_count = 50;
      part.skipped_rows = 0;
      auto draft = nm::normalized_observations_for_engine(category, std::move(part), 1'709'607'600);
      rows += draft->rows.size();
    }
    if (rows != 1000) state.SkipWithError("rows were not all normalised");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListPageToDrafts);

void BM_CappedReplyPeakMemory(benchmark::State& state) {
  const auto& text = capped_reply();
  std::size_t peak = 0;
  g_counting.store(true);
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto page = nm::kream_read_list_page(nm::MarketCategory::kInventoryInStock, text);
    if (!page || page->raw_count != 10'000) state.SkipWithError("the capped reply did not read");
    peak = g_peak.load() - before;
    benchmark::DoNotOptimize(page);
  }
  g_counting.store(false);
  state.counters["reply_bytes"] = static_cast<double>(text.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_ratio"] = static_cast<double>(peak) / static_cast<double>(text.size());
}
BENCHMARK(BM_CappedReplyPeakMemory)->Iterations(3);

}  // namespace

namespace {

void BM_ListPageReadOnly(benchmark::State& state) {
  const auto& text = thousand_rows();
  for (auto _ : state) {
    auto page = nm::kream_read_list_page(nm::MarketCategory::kInventoryPayoutCompleted, text);
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ListPageReadOnly);

}  // namespace
