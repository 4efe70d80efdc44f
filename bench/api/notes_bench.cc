// Time of one notes request inside the process: request parsing, routing, the
// database work, the JSON and the reply bytes, without a network.
// Run: build/bench/api/api_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "api/api_hooks.h"
#include "core/utf.h"
#include "db/database.h"
#include "db/schema.h"
#include "platform/heap.h"

namespace {

constexpr int kNotes = 1000;

// Reads its request from a string; counts what it writes.
class CBenchConnection : public CApiHooks {
 public:
  explicit CBenchConnection(const std::string& input) : CApiHooks(nullptr), input(input) {}

  int Receive(void* buffer, int length, int /*flags*/) override {
    size_t n = std::min(input.size() - offset, static_cast<size_t>(length));
    if (n == 0) return SOCKET_ERROR;
    memcpy(buffer, input.data() + offset, n);
    offset += n;
    return static_cast<int>(n);
  }
  int Send(const void* data, int length, int /*flags*/) override {
    // Only the status line is kept, to check the answer.
    if (written == 0) {
      const char* text = static_cast<const char*>(data);
      const char* end = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(length)));
      statusLine.assign(text, end ? static_cast<size_t>(end - text + 1) : static_cast<size_t>(length));
    }
    written += static_cast<size_t>(length);
    return length;
  }

  size_t written = 0;
  std::string statusLine;

 private:
  const std::string& input;
  size_t offset = 0;
};

size_t Serve(const std::string& request, std::string* statusLine = nullptr) {
  CBenchConnection connection(request);
  connection.OnReceive(0);
  if (statusLine) *statusLine = connection.statusLine;
  return connection.written;
}

// A database file with kNotes notes of one contact, open on g_connection.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("qor_api_bench_" + std::to_string(random()) + ".db");
    g_connection.Open(qor::Utf8ToWideString(path.string().c_str()).c_str());
    qor::db::CreateSchema(g_connection);
    qor::db::Execute(g_connection, u"BEGIN;");
    {
      qor::db::CCommand insert(g_connection);
      insert.Prepare(qor::db::kInsertNote);
      // A typical note: a sentence with a solidus and non-ASCII text.
      const char* note =
          "Called back about the order 4711/B, d\xC3\xA9j\xC3\xA0 vu; "
          "wants delivery next week.";
      insert.BindInt64(1, 0);
      insert.BindText(2, u"contact-1");
      insert.BindText(3, u"net");
      insert.BindTextUtf8(4, note);
      insert.BindTextUtf8(6, "a1b2c3d4e5f60718293a4b5c6d7e8f90");
      for (int i = 0; i < kNotes; ++i) {
        insert.BindInt64(5, 1700000000 + i);
        insert.Execute();
      }
    }
    qor::db::Execute(g_connection, u"COMMIT;");
    RegisterApiHooks();
  }
  ~BenchDatabase() {
    DestroyApiHooks();
    g_connection.Close();
    std::filesystem::remove(path);
  }

 private:
  std::filesystem::path path;
};

const std::string kGet =
    "GET /rovaza/v1/notes.json?mid=m&contactId=contact-1&netClass=net HTTP/1.1\r\n"
    "Host: localhost\r\n\r\n";
const std::string kPostBody =
    "{\"note\":\"Called back about the order 4711/B\",\"signature\":\"s\"}";
const std::string kPost =
    "POST /rovaza/v1/notes.json?mid=m&contactId=contact-2&netClass=net HTTP/1.1\r\n"
    "Content-Type: application/json\r\nContent-Length: " +
    std::to_string(kPostBody.size()) + "\r\n\r\n" + kPostBody;

void BM_GetThousandNotes(benchmark::State& state) {
  const std::string& request = kGet;
  size_t bytes = 0;
  for (auto _ : state) bytes = Serve(request);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetThousandNotes)->Unit(benchmark::kMillisecond);

// Each POST is its own transaction, so this includes the file system's sync.
void BM_PostNote(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Serve(kPost));
}
BENCHMARK(BM_PostNote)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // As the service's heap works: a reply's blocks are kept from one request to the next.
  KeepLargeBlocks();
  BenchDatabase bench;
  // Timing a wrong answer would mean nothing.
  std::string statusLine;
  Serve(kGet, &statusLine);
  if (statusLine != "HTTP/1.1 200 Found\r\n") {
    fprintf(stderr, "GET answered %s\n", statusLine.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
