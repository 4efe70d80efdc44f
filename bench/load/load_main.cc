// qor-load: drives an HTTP server that answers one request per connection and
// leaves closing to the client. Prints one line on stdout:
//   label req/s p50_ms p99_ms errors
// and the details on stderr.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/load/load_engine.h"

namespace {

using qor::load::LoadOptions;
using qor::load::LoadResult;

// The defaults in brackets repeat those set in LoadOptions and main, such as 5000 for the time-out
// and 60080 for the port, so a change there must be made here too.
const char kUsage[] =
    "usage: qor-load [options]\n"
    "  --host A.B.C.D      server address (127.0.0.1)\n"
    "  --port N            server port (60080)\n"
    "  --method M          request method (GET)\n"
    "  --path P            request target (/)\n"
    "  --header 'N: V'     extra request header (repeatable)\n"
    "  --body TEXT         request body, sent with Content-Length; {seq} becomes a\n"
    "                      number unique within the run\n"
    "  --seq-start N       first {seq} number (0)\n"
    "  --source A.B.C.D    bind every connection to this client address\n"
    "  --sources N         N addresses counted up from --source, taken by the\n"
    "                      connections in turn; prints answers per address (1)\n"
    "  --conns N           concurrent connections (1)\n"
    "  --duration S        seconds counted (10)\n"
    "  --warmup S          seconds run before counting (0)\n"
    "  --requests N        exactly N requests instead of a time window\n"
    "  --expect STATUS     status that counts as success; others are errors (any)\n"
    "  --timeout MS        per-request time-out (5000)\n"
    "  --close fin|rst     how the client closes (fin)\n"
    "  --hold N            idle connections opened first and held to the end\n"
    "  --hold-wait S       start the load after S seconds even if not all are held\n"
    "  --hold-rate N       open at most N idle connections per second (no limit)\n"
    "  --await S           retry one request until any reply arrives, up to S\n"
    "                      seconds; prints 'ready <realtime ns>' or exits 1\n"
    "  --dump FILE         write the first complete reply's bytes to FILE\n"
    "  --ok-seqs FILE      write the {seq} of every reply with the expected status\n"
    "  --label NAME        first field of the output line (run)\n";

// Exits with status 2 for --help as well, which passes no problem text. Since it never returns,
// the option checks in main need no error path of their own.
[[noreturn]] void Usage(const char* problem) {
  if (problem) fprintf(stderr, "qor-load: %s\n", problem);
  fputs(kUsage, stderr);
  exit(2);
}

// Takes the whole text as a non-negative number: an empty value, 10ms and -1 are refused, while
// 1e3 is 1000. Callers that cast to an integer drop the fraction, so --conns 2.9 means 2.
double Number(const char* text, const char* option) {
  char* end = nullptr;
  double v = strtod(text, &end);
  if (end == text || *end != '\0' || v < 0) Usage((std::string("bad value for ") + option).c_str());
  return v;
}

// Each connection needs a descriptor. Raising the soft limit as far as the hard limit needs no
// privileges; if it fails, the run goes on with the old limit.
void RaiseDescriptorLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// 1234 us becomes 1.234, so three decimals lose nothing.
double Ms(uint64_t micros) { return micros / 1000.0; }

}  // namespace

// Exits with 0 after a run, even one with errors, 1 if an awaited reply did not come or the
// sequence file cannot be opened, and 2 for bad usage.
int main(int argc, char** argv) {
  LoadOptions o;
  o.address.sin_family = AF_INET;
  o.address.sin_port = htons(60080);
  o.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string label = "run", okSeqsFile;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") Usage(nullptr);
    // All options but --help take a value, so it is checked once here, before the name: an unknown
    // option at the end of the line is reported as missing its value.
    if (i + 1 >= argc) Usage(("missing value for " + opt).c_str());
    const char* v = argv[++i];
    if (opt == "--host") {
      if (inet_pton(AF_INET, v, &o.address.sin_addr) != 1) Usage("--host takes an IPv4 address");
    } else if (opt == "--port") {
      double p = Number(v, "--port");
      if (p < 1 || p > 65535) Usage("bad port");
      o.address.sin_port = htons(static_cast<uint16_t>(p));
    } else if (opt == "--source") {
      in_addr a{};
      if (inet_pton(AF_INET, v, &a) != 1) Usage("--source takes an IPv4 address");
      // Kept in host order because the engine adds the slot's source index to it; 0 stands for no
      // source address.
      o.sourceFirst = ntohl(a.s_addr);
    } else if (opt == "--sources") {
      o.sources = static_cast<int>(Number(v, "--sources"));
      if (o.sources < 1) Usage("--sources must be at least 1");
    } else if (opt == "--method") {
      o.method = v;
    } else if (opt == "--path") {
      o.path = v;
    } else if (opt == "--header") {
      o.headers.push_back(v);
    } else if (opt == "--body") {
      o.body = v;
      // Kept apart from the text, so an empty --body still sends Content-Length: 0.
      o.sendBody = true;
    } else if (opt == "--seq-start") {
      o.seqStart = static_cast<uint64_t>(Number(v, "--seq-start"));
    } else if (opt == "--conns") {
      o.conns = static_cast<int>(Number(v, "--conns"));
    } else if (opt == "--duration") {
      o.duration = Number(v, "--duration");
    } else if (opt == "--warmup") {
      o.warmup = Number(v, "--warmup");
    } else if (opt == "--requests") {
      o.requests = static_cast<uint64_t>(Number(v, "--requests"));
    } else if (opt == "--expect") {
      o.expect = static_cast<int>(Number(v, "--expect"));
    } else if (opt == "--timeout") {
      o.timeoutMs = static_cast<int>(Number(v, "--timeout"));
    } else if (opt == "--close") {
      if (strcmp(v, "fin") != 0 && strcmp(v, "rst") != 0) Usage("--close takes fin or rst");
      o.closeWithReset = strcmp(v, "rst") == 0;
    } else if (opt == "--hold") {
      o.hold = static_cast<int>(Number(v, "--hold"));
    } else if (opt == "--hold-rate") {
      o.holdRate = Number(v, "--hold-rate");
    } else if (opt == "--hold-wait") {
      o.holdWait = Number(v, "--hold-wait");
    } else if (opt == "--await") {
      o.awaitSeconds = Number(v, "--await");
    } else if (opt == "--dump") {
      o.dumpFile = v;
    } else if (opt == "--ok-seqs") {
      okSeqsFile = v;
      o.keepSeqs = true;
    } else if (opt == "--label") {
      label = v;
    } else {
      Usage(("unknown option " + opt).c_str());
    }
  }
  // With --hold, --conns 0 makes a run that only keeps idle connections open for the duration.
  if (o.conns < 1 && o.hold < 1) Usage("--conns must be at least 1 unless --hold is given");

  RaiseDescriptorLimit();
  qor::load::InstallStopHandler();
  LoadResult r = qor::load::RunLoad(o);

  if (o.awaitSeconds > 0) {
    if (!r.awaitOk) {
      fprintf(stderr, "qor-load: no reply within %.1f s\n", o.awaitSeconds);
      return 1;
    }
    printf("ready %lld\n", static_cast<long long>(r.awaitRealtimeNs));
    return 0;
  }

  // One number per line, in the order the replies completed. Written before the result line, so a
  // file that cannot be opened leaves stdout empty.
  if (!okSeqsFile.empty()) {
    FILE* f = fopen(okSeqsFile.c_str(), "w");
    if (!f) {
      perror(okSeqsFile.c_str());
      return 1;
    }
    for (uint64_t s : r.okSeqs) fprintf(f, "%llu\n", static_cast<unsigned long long>(s));
    fclose(f);
  }

  const qor::load::CHistogram& h = r.latency;
  // 5000 completions in 10 s give 500.0. A window of zero or less, as after a stop during the
  // warm-up, gives 0.
  double rps = r.window > 0 ? r.completed / r.window : 0;
  printf("%s %.1f %.3f %.3f %llu\n", label.c_str(), rps, Ms(h.Quantile(0.5)), Ms(h.Quantile(0.99)),
         static_cast<unsigned long long>(r.ErrorCount()));
  // A stdout that goes to a file or pipe is buffered, so it is flushed before the details go to
  // stderr.
  fflush(stdout);

  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // User and system time of the whole process, warm-up included. If it comes close to the run's
  // length, the engine's single thread was busy nearly all the time and the figures may show the
  // client's limit, not the server's.
  double cpu =
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fprintf(stderr,
          "# %s: window=%.2fs completed=%llu mean=%.3fms p90=%.3fms p99.9=%.3fms max=%.3fms "
          "client_cpu=%.2fs",
          label.c_str(), r.window, static_cast<unsigned long long>(r.completed), h.mean() / 1000,
          Ms(h.Quantile(0.9)), Ms(h.Quantile(0.999)), Ms(h.max()), cpu);
  fprintf(stderr, " status[");
  const char* sep = "";
  // The map yields the codes in ascending order. The separator starts empty, so the list reads
  // 200=10 503=2 without a leading space.
  for (const auto& [status, n] : r.statuses) {
    fprintf(stderr, "%s%d=%llu", sep, status, static_cast<unsigned long long>(n));
    sep = " ";
  }
  fprintf(stderr, "] errors[");
  sep = "";
  for (int k = 0; k < qor::load::kErrorKinds; ++k) {
    if (r.errors[k] == 0) continue;
    fprintf(stderr, "%s%s=%llu", sep, qor::load::kErrorNames[k],
            static_cast<unsigned long long>(r.errors[k]));
    sep = " ";
  }
  fprintf(stderr, "]");
  if (r.excessBytes)
    fprintf(stderr, " excess_bytes=%llu", static_cast<unsigned long long>(r.excessBytes));
  if (o.hold > 0) fprintf(stderr, " held=%d held_lost=%d", r.held, r.heldLost);
  if (r.perSource.size() > 1) {
    // How evenly the addresses were served: answers per address.
    std::vector<uint64_t> v = r.perSource;
    // Sorting a copy puts the quantiles at fixed positions: with 20 addresses, p10 is v[2] and the
    // median v[10]. Addresses that got no answer count as 0.
    std::sort(v.begin(), v.end());
    fprintf(stderr, " per_source[n=%zu min=%llu p10=%llu median=%llu max=%llu]", v.size(),
            static_cast<unsigned long long>(v.front()),
            static_cast<unsigned long long>(v[v.size() / 10]),
            static_cast<unsigned long long>(v[v.size() / 2]),
            static_cast<unsigned long long>(v.back()));
  }
  if (r.interrupted) fprintf(stderr, " interrupted");
  fprintf(stderr, "\n");
  return 0;
}
