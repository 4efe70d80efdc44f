// The UTF-8 / UTF-16 conversions and the JSON string writer, before their fast paths
// (the reference copies the fuzz target checks them against) and now, on ASCII and
// mixed texts of 1 KiB, 1 MiB and 16 MiB.
// Run: build/bench/http/conversion_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/utf.h"
#include "fuzz/http/conversion_reference.h"
#include "http/json_reply.h"

namespace {

enum Text { kAscii, kMixed };
enum Version { kBefore, kNow };

// About `size` bytes of UTF-8: plain ASCII, or French with the odd symbol, quote and
// line break.
std::string Utf8Text(size_t size, int64_t text) {
  const std::string piece = text == kAscii ? "Called back about the order 4711 and more. "
                                           : "Rappel\xC3\xA9 \xC3\xA0 propos de la commande "
                                             "\xE2\x84\x96 4711 \"urgent\" \xE2\x82\xAC\n";
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  out.append(size - out.size(), 'x');
  return out;
}

void Count(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // Seconds per nanobyte: nanoseconds per byte of UTF-8.
  state.counters["ns/byte"] = benchmark::Counter(
      static_cast<double>(bytes) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Utf8ToWideString(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<size_t>(state.range(0)), state.range(1));
  const auto count = static_cast<int32_t>(text.size());
  for (auto _ : state) {
    std::u16string wide = state.range(2) == kNow ? qor::Utf8ToWideString(text.data(), count)
                                                 : reference::Utf8ToWideString(text.data(), count);
    benchmark::DoNotOptimize(wide.data());
  }
  Count(state, text.size());
}

void BM_WideToUtf8(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<size_t>(state.range(0)), state.range(1));
  const std::u16string wide = qor::Utf8ToWideString(text.c_str());
  for (auto _ : state) {
    std::unique_ptr<char[]> bytes(state.range(2) == kNow ? qor::WideToUtf8(wide.c_str())
                                                         : reference::WideToUtf8(wide.c_str()));
    benchmark::DoNotOptimize(bytes.get());
  }
  Count(state, text.size());
}

// As the list writes a note: appended to a reply that already has room.
void BM_AppendJsonString(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<size_t>(state.range(0)), state.range(1));
  const std::u16string wide = qor::Utf8ToWideString(text.c_str());
  std::string reply;
  reply.reserve(2 * text.size() + 16);
  for (auto _ : state) {
    reply.clear();
    if (state.range(2) == kNow)
      AppendJsonString(reply, wide.data(), wide.size());
    else
      reference::AppendJsonString(reply, wide.c_str());
    benchmark::DoNotOptimize(reply.data());
  }
  Count(state, text.size());
}

void Sizes(benchmark::internal::Benchmark* bench) {
  for (int64_t version : {kBefore, kNow}) {
    for (int64_t text : {kAscii, kMixed}) {
      for (int64_t size : {1 << 10, 1 << 20, 16 << 20}) bench->Args({size, text, version});
    }
  }
  bench->ArgNames({"bytes", "mixed", "now"})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Utf8ToWideString)->Apply(Sizes);
BENCHMARK(BM_WideToUtf8)->Apply(Sizes);
BENCHMARK(BM_AppendJsonString)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
