// The load generator's engine: one TCP connection per request, N at a time.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bench/load/histogram.h"
#include "bench/load/reply_framer.h"

namespace qor::load {

struct LoadOptions {
  sockaddr_in address{};
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  // "{seq}" in the body becomes a number unique within the run.
  std::string body;
  bool sendBody = false;
  uint64_t seqStart = 0;

  // Source addresses: connection slot i binds to sourceFirst + i % sources (host
  // order), so many client addresses can loop at once; 0: the kernel chooses.
  uint32_t sourceFirst = 0;
  int sources = 1;

  int conns = 1;
  double duration = 10;   // seconds counted
  double warmup = 0;      // seconds run before counting starts
  uint64_t requests = 0;  // when set: exactly this many requests, no time window
  int expect = 0;         // expected status; 0 takes any
  int timeoutMs = 5000;
  bool closeWithReset = false;

  // Idle connections opened before the load and kept open to the end.
  int hold = 0;
  double holdWait = 0;  // seconds to wait for them before the load starts anyway; 0: all
  // Connections opened per second at most; 0: as fast as the server answers. A
  // burst beyond a small backlog makes the kernel answer with SYN cookies, and an
  // idle connection whose final ACK found the accept queue full is never accepted.
  double holdRate = 0;

  // Retry one request until some reply arrives (or `awaitSeconds` pass).
  double awaitSeconds = 0;

  std::string dumpFile;   // raw bytes of the first complete reply
  bool keepSeqs = false;  // remember the seq of every reply with the expected status
};

enum ErrorKind { kConnect, kWrite, kRead, kReset, kEof, kTimeout, kStatus, kParse, kErrorKinds };
extern const char* const kErrorNames[kErrorKinds];

struct LoadResult {
  double window = 0;       // seconds over which completions were counted
  uint64_t completed = 0;  // replies with the expected status inside the window
  CHistogram latency;      // of those, from connect() to the reply's last byte
  std::array<uint64_t, kErrorKinds> errors{};
  std::map<int, uint64_t> statuses;
  uint64_t excessBytes = 0;  // bytes after a reply's end
  int held = 0;              // idle connections established
  int heldLost = 0;          // of those, closed by the server before the end
  bool interrupted = false;
  bool awaitOk = false;
  int64_t awaitRealtimeNs = 0;  // when the awaited reply was complete
  std::vector<uint64_t> okSeqs;
  std::vector<uint64_t> perSource;  // completions per source address (with sourceFirst)

  uint64_t ErrorCount() const;
};

// Runs one load on the calling thread and returns its figures. Owns its sockets and
// epoll descriptor for the duration of Run.
LoadResult RunLoad(const LoadOptions& options);

// Makes SIGINT and SIGTERM end the current window early instead of the process.
void InstallStopHandler();

}  // namespace qor::load
