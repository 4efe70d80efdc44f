/*
 * Runs a load from one thread around an edge-triggered epoll loop. Each slot makes one connection
 * at a time: Start builds a request and connects, events carry it through sending and reading, and
 * Finish or Fail closes the socket and records the outcome. A finished slot starts its next
 * request at once, while failed slots, timeouts and idle held connections are served by a periodic
 * tick. The load begins once the idle connections are up or their wait is over, and only
 * completions inside the counting window, or all of them in request mode, enter the figures.
 */
#include "bench/load/load_engine.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

namespace qor::load {

// Indexed by ErrorKind, so the order must follow the enum.
const char* const kErrorNames[kErrorKinds] = {"connect", "write",   "read",   "reset",
                                              "eof",     "timeout", "status", "parse"};

uint64_t LoadResult::ErrorCount() const {
  uint64_t n = 0;
  for (uint64_t e : errors) n += e;
  return n;
}

namespace {

// Set by the signal handler and polled by Run. Nothing clears it, so a later run in the same
// process would stop as soon as it looks.
volatile sig_atomic_t g_stop = 0;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t RealtimeNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// How often timeouts and delayed restarts are looked at; waiting for readiness
// looks more often, since its figure is a start-up time.
constexpr int kTickMs = 10;
constexpr int kAwaitTickMs = 1;
// Idle connections in the middle of their handshake at once; more only fills the
// server's small accept queue and turns into SYN retries.
constexpr int kHoldConnectsInFlight = 64;

// A request slot goes from kWaiting through kConnecting, kSending and kReading back to kWaiting; a
// holder goes from kConnecting to kHeld and sends nothing.
enum class Phase { kWaiting, kConnecting, kSending, kReading, kHeld };

// One connection at a time: the request being made or an idle held connection.
struct Slot {
  bool holder = false;
  int source = 0;  // index of its source address
  Phase phase = Phase::kWaiting;
  int fd = -1;
  int64_t startNs = 0;
  int64_t restartNs = 0;  // kWaiting: not before this time
  uint64_t seq = 0;
  std::string request;
  size_t sent = 0;
  CReplyFramer framer;
  std::string raw;  // kept only while a dump is pending
};

class CRun {
 public:
  explicit CRun(const LoadOptions& options) : o_(options) {}
  ~CRun();
  LoadResult Run();

 private:
  // Decided by the time of completion, not of the start: a request begun in the warm-up counts if
  // its reply ends inside the window.
  bool Counting(int64_t now) const {
    return requestMode() || (now >= windowStart_ && now < windowEnd_);
  }
  bool requestMode() const { return o_.requests > 0 && o_.awaitSeconds == 0; }
  bool MayStart(int64_t now) const;
  void Start(Slot& s, int64_t now);
  void StartHolder(Slot& s, int64_t now);
  void OnEvent(Slot& s, uint32_t events);
  void TrySend(Slot& s);
  void TryRead(Slot& s);
  void Finish(Slot& s);
  void Account(const Slot& s, int64_t now);
  void Fail(Slot& s, ErrorKind kind);
  void CloseSlot(Slot& s);
  void Tick(int64_t now);
  // The leading 1 lets the first connection go at once. At 50 per second, 0.1 s after the
  // beginning the bound is 1 + 5 = 6, so six may have been started in all.
  bool HoldRateAllows(int64_t now) const {
    return o_.holdRate <= 0 || holdStarts_ < 1 + (now - beginNs_) * 1e-9 * o_.holdRate;
  }
  std::string BuildRequest(uint64_t seq) const;
  int Active() const;

  const LoadOptions& o_;
  LoadResult r_;
  int epoll_ = -1;
  std::deque<Slot> slots_;  // stable addresses: epoll events point at them
  int64_t windowStart_ = 0, windowEnd_ = 0;
  bool loadStarted_ = false;
  bool stopping_ = false;
  uint64_t started_ = 0;  // requests begun (request and await modes)
  uint64_t nextSeq_ = 0;
  bool dumpPending_ = false;
  int holdConnecting_ = 0;
  int64_t firstNs_ = 0, lastNs_ = 0;  // request mode: first start, last completion
  bool bodyHasSeq_ = false;
  int tickMs_ = kTickMs;
  int64_t beginNs_ = 0;
  uint64_t holdStarts_ = 0;
  int64_t nextTick_ = 0;
};

CRun::~CRun() {
  for (Slot& s : slots_) CloseSlot(s);
  if (epoll_ >= 0) close(epoll_);
}

// Fills in each {seq} before the length is taken: with seq 42, a body of id={seq} becomes id=42
// and Content-Length is 5. Digits cannot form a new placeholder, so the loop ends.
std::string CRun::BuildRequest(uint64_t seq) const {
  std::string body = o_.body;
  if (bodyHasSeq_) {
    std::string n = std::to_string(seq);
    for (size_t at; (at = body.find("{seq}")) != std::string::npos;) body.replace(at, 5, n);
  }
  char host[64];
  snprintf(host, sizeof host, "Host: 127.0.0.1:%d\r\n", ntohs(o_.address.sin_port));
  std::string req = o_.method + " " + o_.path + " HTTP/1.1\r\n" + host;
  for (const std::string& h : o_.headers) req += h + "\r\n";
  if (o_.sendBody) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  if (o_.sendBody) req += body;
  return req;
}

int CRun::Active() const {
  int n = 0;
  for (const Slot& s : slots_)
    if (!s.holder && s.phase != Phase::kWaiting) ++n;
  return n;
}

// Whether a slot may begin another request. Await mode goes on until a reply has come, request
// mode until enough have been started, failures included, and a timed run until the window closes.
bool CRun::MayStart(int64_t now) const {
  if (stopping_ || !loadStarted_) return false;
  if (o_.awaitSeconds > 0) return !r_.awaitOk;
  if (requestMode()) return started_ < o_.requests;
  return now < windowEnd_;
}

// Resets all that the previous request left in the slot, so Finish must have accounted for it
// first. Latency runs from the caller's `now`, taken before the request is built.
void CRun::Start(Slot& s, int64_t now) {
  s.phase = Phase::kConnecting;
  s.startNs = now;
  s.seq = nextSeq_++;
  s.request = BuildRequest(s.seq);
  s.sent = 0;
  s.framer.Reset();
  s.raw.clear();
  ++started_;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return Fail(s, kConnect);
  if (o_.sourceFirst != 0) {
    // The port is chosen at connect, by the whole 4-tuple: a source address's own
    // port range would run out long before the server's clients do.
    int one = 1;
    setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(o_.sourceFirst + static_cast<uint32_t>(s.source));
    if (bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      return Fail(s, kConnect);
  }
  // Edge-triggered: one registration serves the connect, the send and the reply.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return Fail(s, kConnect);
  int rc = connect(s.fd, reinterpret_cast<const sockaddr*>(&o_.address), sizeof o_.address);
  if (rc == 0) {
    s.phase = Phase::kSending;
    TrySend(s);
  } else if (errno != EINPROGRESS) {
    Fail(s, kConnect);
  }
}

// Opens an idle connection: no request, no chosen source address, and counted in holdConnecting_
// until OnEvent learns how the connect ended.
void CRun::StartHolder(Slot& s, int64_t now) {
  s.phase = Phase::kConnecting;
  s.startNs = now;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  if (s.fd < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev) != 0 ||
      (connect(s.fd, reinterpret_cast<const sockaddr*>(&o_.address), sizeof o_.address) != 0 &&
       errno != EINPROGRESS)) {
    CloseSlot(s);
    s.restartNs = now + 100 * 1000000LL;
    return;
  }
  ++holdConnecting_;
}

void CRun::CloseSlot(Slot& s) {
  if (s.fd < 0) return;
  if (o_.closeWithReset) {
    // Lingering for zero seconds makes close() send a reset, which leaves no TIME_WAIT state on
    // this side.
    linger l{1, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(s.fd);  // also leaves the epoll set
  s.fd = -1;
}

// The request is not resent. The slot's next Start takes a new sequence number, and in request
// mode the failure has used up one of the requests.
void CRun::Fail(Slot& s, ErrorKind kind) {
  int64_t now = NowNs();
  CloseSlot(s);
  s.phase = Phase::kWaiting;
  // A failed slot waits for the next tick, so a dead server is not hammered.
  s.restartNs = now + tickMs_ * 1000000LL;
  if (o_.awaitSeconds > 0) return;  // waiting for readiness: failures are expected
  if (Counting(now)) ++r_.errors[kind];
}

void CRun::Finish(Slot& s) {
  int64_t now = NowNs();
  if (dumpPending_) {
    if (FILE* f = fopen(o_.dumpFile.c_str(), "wb")) {
      fwrite(s.raw.data(), 1, s.raw.size(), f);
      fclose(f);
    }
    dumpPending_ = false;
    s.raw.clear();
  }
  CloseSlot(s);
  s.phase = Phase::kWaiting;
  s.restartNs = now;
  // Must come before Start, which overwrites the framer, start time and sequence number read here.
  Account(s, now);
  if (MayStart(now)) Start(s, now);
}

// Any status satisfies an await. Otherwise a reply outside the window is ignored, and one with an
// unexpected status shows up in `statuses` and as a kStatus error but not in the completions or
// latencies.
void CRun::Account(const Slot& s, int64_t now) {
  int status = s.framer.status();
  bool expected = o_.expect == 0 || status == o_.expect;
  if (o_.awaitSeconds > 0) {
    r_.awaitOk = true;
    r_.awaitRealtimeNs = RealtimeNs();
    ++r_.statuses[status];
    return;
  }
  if (!Counting(now)) return;
  ++r_.statuses[status];
  r_.excessBytes += s.framer.excess();
  lastNs_ = now;
  if (!expected) {
    ++r_.errors[kStatus];
    return;
  }
  ++r_.completed;
  if (o_.sourceFirst != 0) ++r_.perSource[static_cast<size_t>(s.source)];
  // Nanoseconds to whole microseconds, cutting off the rest: 1,234,567 ns is recorded as 1234.
  r_.latency.Record(static_cast<uint64_t>(now - s.startNs) / 1000);
  if (o_.keepSeqs) r_.okSeqs.push_back(s.seq);
}

// Writes until the request is out or the socket is full; stopping earlier would leave no new edge
// to wait for. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
// process.
void CRun::TrySend(Slot& s) {
  while (s.sent < s.request.size()) {
    ssize_t n = send(s.fd, s.request.data() + s.sent, s.request.size() - s.sent, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the next EPOLLOUT edge continues
    } else {
      return Fail(s, errno == ECONNRESET || errno == EPIPE ? kReset : kWrite);
    }
  }
  s.phase = Phase::kReading;
}

// Reads until EAGAIN, since an edge-triggered event is not repeated for bytes left behind.
void CRun::TryRead(Slot& s) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (dumpPending_) s.raw.append(buf, static_cast<size_t>(n));
      CReplyFramer::State st = s.framer.Feed(buf, static_cast<size_t>(n));
      if (st == CReplyFramer::State::kComplete) return Finish(s);
      if (st == CReplyFramer::State::kMalformed) return Fail(s, kParse);
    } else if (n == 0) {
      if (s.framer.OnEof() == CReplyFramer::State::kComplete) return Finish(s);
      return Fail(s, kEof);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      return Fail(s, errno == ECONNRESET ? kReset : kRead);
    }
  }
}

void CRun::OnEvent(Slot& s, uint32_t events) {
  if (s.fd < 0) return;
  if (s.holder) {
    if (s.phase == Phase::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      --holdConnecting_;
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
        CloseSlot(s);
        s.phase = Phase::kWaiting;
        s.restartNs = NowNs() + 100 * 1000000LL;
        return;
      }
      // No return after this: the same event may already report data or a close, and it will not
      // come again.
      s.phase = Phase::kHeld;
      ++r_.held;
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    // A held connection that becomes readable was answered or dropped by the server.
    ++r_.heldLost;
    --r_.held;
    CloseSlot(s);
    s.phase = Phase::kWaiting;
    s.restartNs = INT64_MAX;
    return;
  }
  if (s.phase == Phase::kConnecting) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(s, kConnect);
    if (!(events & EPOLLOUT)) return;
    s.phase = Phase::kSending;
  }
  // The phases fall through because one event can carry both the writable edge and the reply's
  // first bytes.
  if (s.phase == Phase::kSending) {
    TrySend(s);
    if (s.phase != Phase::kReading) return;
  }
  if (s.phase == Phase::kReading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
    TryRead(s);
}

// Starts what is due and times out requests. The timeout covers the whole exchange from the start
// of the connect and is noticed up to about a tick late; holders have none.
void CRun::Tick(int64_t now) {
  int64_t timeout = static_cast<int64_t>(o_.timeoutMs) * 1000000LL;
  for (Slot& s : slots_) {
    if (s.holder) {
      if (s.phase == Phase::kWaiting && now >= s.restartNs && !stopping_ &&
          holdConnecting_ < kHoldConnectsInFlight && HoldRateAllows(now)) {
        ++holdStarts_;
        StartHolder(s, now);
      }
      continue;
    }
    if (s.phase == Phase::kWaiting) {
      if (now >= s.restartNs && MayStart(now)) Start(s, now);
    } else if (now - s.startNs > timeout) {
      Fail(s, kTimeout);
    }
  }
}

LoadResult CRun::Run() {
  bodyHasSeq_ = o_.body.find("{seq}") != std::string::npos;
  nextSeq_ = o_.seqStart;
  dumpPending_ = !o_.dumpFile.empty();
  if (o_.awaitSeconds > 0) tickMs_ = kAwaitTickMs;
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    perror("epoll_create1");
    return r_;
  }
  for (int i = 0; i < o_.hold; ++i) slots_.emplace_back().holder = true;
  int conns = o_.awaitSeconds > 0 ? 1 : o_.conns;
  if (requestMode() && static_cast<uint64_t>(conns) > o_.requests)
    conns = static_cast<int>(o_.requests);
  int sources = o_.sources > 0 ? o_.sources : 1;
  r_.perSource.assign(o_.sourceFirst != 0 ? static_cast<size_t>(sources) : 0, 0);
  for (int i = 0; i < conns; ++i) slots_.emplace_back().source = i % sources;

  int64_t begin = beginNs_ = NowNs();
  int64_t holdDeadline =
      o_.holdWait > 0 ? begin + static_cast<int64_t>(o_.holdWait * 1e9) : INT64_MAX;
  std::vector<epoll_event> events(256);
  for (;;) {
    int64_t now = NowNs();
    if (g_stop && !stopping_) {
      stopping_ = true;
      r_.interrupted = true;
      if (loadStarted_ && now < windowEnd_) windowEnd_ = now;
    }
    if (!loadStarted_ && (r_.held == o_.hold || now >= holdDeadline || stopping_)) {
      loadStarted_ = true;
      if (o_.hold > 0) fprintf(stderr, "# holding %d of %d idle connections\n", r_.held, o_.hold);
      // With 2 s of warm-up and 10 s of duration, requests start now but count only from 2 s to 12
      // s. An await uses the end as its deadline instead.
      windowStart_ = now + static_cast<int64_t>(o_.warmup * 1e9);
      windowEnd_ = windowStart_ + static_cast<int64_t>(o_.duration * 1e9);
      if (stopping_) windowEnd_ = windowStart_ = now;
      firstNs_ = now;
      if (o_.awaitSeconds > 0) windowEnd_ = now + static_cast<int64_t>(o_.awaitSeconds * 1e9);
    }
    // Paced idle connections go out one at a time, not in a burst per tick.
    int tickMs = o_.holdRate > 0 && holdStarts_ < static_cast<uint64_t>(o_.hold) ? 1 : tickMs_;
    if (now >= nextTick_) {
      Tick(now);
      nextTick_ = now + tickMs * 1000000LL;
    }
    if (loadStarted_) {
      // Requests in flight when the window closes are still let finish or time out, though they no
      // longer count.
      bool done =
          o_.awaitSeconds > 0 ? (r_.awaitOk || now >= windowEnd_) : !MayStart(now) && Active() == 0;
      if (done) break;
    }
    // A signal makes this return -1, which skips the events and lets the next pass see g_stop.
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), tickMs);
    for (int i = 0; i < n; ++i) OnEvent(*static_cast<Slot*>(events[i].data.ptr), events[i].events);
  }
  // Request mode has no fixed window, so its length runs from the opening of the load to the last
  // counted reply; 0 if there was none.
  if (requestMode()) {
    r_.window = (lastNs_ > firstNs_ ? lastNs_ - firstNs_ : 0) / 1e9;
  } else if (o_.awaitSeconds == 0) {
    r_.window = (windowEnd_ - windowStart_) / 1e9;
  }
  return r_;
}

void OnStopSignal(int) { g_stop = 1; }

}  // namespace

LoadResult RunLoad(const LoadOptions& options) {
  CRun run(options);
  return run.Run();
}

void InstallStopHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace qor::load
