// The notes body read by the streaming parser beside Jansson's parse of the same
// bytes with the texts converted to UTF-16, as Store does it today, from 1 KiB to
// 16 MiB.
// Run: build/bench/api/notes_body_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "api/json_parse.h"
#include "api/notes_body.h"
#include "core/utf.h"

namespace {

// What the socket hands over at a time.
constexpr size_t kPiece = 64 * 1024;

enum Text { kAscii, kMixed };

// A body of about `size` bytes, nearly all of it the note: plain ASCII, or a mix with
// accented and other non-ASCII letters, escapes and a line break now and then.
std::string Body(size_t size, Text text) {
  const std::string head = "{\"signature\":\"a1b2c3d4e5f60718293a4b5c6d7e8f90\",\"note\":\"";
  const std::string tail = "\"}";
  const std::string piece = text == kAscii ? "Called back about the order 4711 and more. "
                                           : "Rappel\xC3\xA9 \xC3\xA0 propos de la commande "
                                             "\xE2\x84\x96 4711 \\\"urgent\\\" \xE2\x82\xAC\\n";
  std::string body = head;
  while (body.size() + piece.size() + tail.size() <= size) body += piece;
  body.append(size - tail.size() - body.size(), 'x');
  return body + tail;
}

void SetBytes(benchmark::State& state, const std::string& body) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Seconds per nanobyte: nanoseconds per byte.
  state.counters["ns/byte"] = benchmark::Counter(
      static_cast<double>(body.size()) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Streaming(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)), Text(state.range(1)));
  for (auto _ : state) {
    CNotesBodyParser parser([](uint64_t) { return true; });
    for (size_t offset = 0; offset < body.size(); offset += kPiece)
      parser.Feed(body.data() + offset, std::min(kPiece, body.size() - offset));
    NotesBodyAnswer answer = AnswerNotesBody(parser);
    if (answer.outcome != CNotesBodyParser::Outcome::Valid) state.SkipWithError("not stored");
    benchmark::DoNotOptimize(answer.note.data());
  }
  SetBytes(state, body);
}

void BM_Jansson(benchmark::State& state) {
  const std::string body = Body(static_cast<size_t>(state.range(0)), Text(state.range(1)));
  for (auto _ : state) {
    CJsonMemoryLimit limit(JsonMemoryCap(body.size()), kMaxJsonAllocations);
    JsonPtr document{ParseJson(body.data(), body.size())};
    const json_t* note = json_object_get(document.get(), "note");
    const json_t* signature = json_object_get(document.get(), "signature");
    if (!json_is_string(note) || !json_is_string(signature)) state.SkipWithError("not stored");
    std::u16string noteText = qor::Utf8ToWideString(json_string_value(note));
    std::u16string signatureText = qor::Utf8ToWideString(json_string_value(signature));
    benchmark::DoNotOptimize(noteText.data());
  }
  SetBytes(state, body);
}

// 16 MiB of the smallest values, the worst shapes for a parser that steps through
// the structure byte by byte: numbers, empty strings under names, nested arrays.
std::string Flood(int64_t shape) {
  constexpr size_t kSize = 16 << 20;
  const std::string item = shape == 0 ? "1," : shape == 1 ? "\"a\":\"\"," : "[[[[[[[[]]]]]]]],";
  std::string body = shape == 1 ? "{" : "[";
  while (body.size() + item.size() + 16 < kSize) body += item;
  body += shape == 1 ? "\"note\":\"n\",\"signature\":\"s\"}" : "[]]";
  return body;
}

void BM_StreamingFlood(benchmark::State& state) {
  const std::string body = Flood(state.range(0));
  for (auto _ : state) {
    CNotesBodyParser parser([](uint64_t) { return true; });
    for (size_t offset = 0; offset < body.size(); offset += kPiece)
      parser.Feed(body.data() + offset, std::min(kPiece, body.size() - offset));
    if (parser.Finish() != CNotesBodyParser::Outcome::Valid) state.SkipWithError("invalid");
  }
  SetBytes(state, body);
}
BENCHMARK(BM_StreamingFlood)
    ->ArgName("numbers_members_arrays")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

void Sizes(benchmark::internal::Benchmark* bench) {
  for (int64_t text : {kAscii, kMixed}) {
    for (int64_t size : {1 << 10, 64 << 10, 1 << 20, 16 << 20}) bench->Args({size, text});
  }
  bench->ArgNames({"bytes", "mixed"})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_Streaming)->Apply(Sizes);
BENCHMARK(BM_Jansson)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
