#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "bench/load/histogram.h"
#include "bench/load/load_engine.h"
#include "bench/load/reply_framer.h"

namespace qor::load {
namespace {

using State = CReplyFramer::State;

struct FramingCase {
  const char* name;
  std::string bytes;
  State afterBytes;
  State afterEof;
  int status;
};

// Exactly 35 bytes, matching the Content-Length in the table. It must be defined before kCases,
// whose initialiser reads it.
const std::string kNoContent = "{\"status\":204,\"error\":\"No content\"}";

const FramingCase kCases[] = {
    {"bare 204 ends at the empty line", "HTTP/1.1 204 OK\r\n\r\n", State::kComplete,
     State::kComplete, 204},
    {"204 with a length waits for its body",
     "HTTP/1.1 204 No content\r\nConnection: Close\r\nContent-Length: 35\r\n\r\n" + kNoContent,
     State::kComplete, State::kComplete, 204},
    {"short body, then close", "HTTP/1.1 200 Found\r\ncontent-length: 10\r\n\r\n12345",
     State::kMore, State::kMalformed, 200},
    {"close before the header block ends", "HTTP/1.1 200 Found\r\nContent-Len", State::kMore,
     State::kMalformed, 0},
    {"no length: body runs to the close", "HTTP/1.0 200 OK\r\n\r\nabc", State::kMore,
     State::kComplete, 200},
    {"not a status line", "GET / HTTP/1.1\r\n\r\n", State::kMalformed, State::kMalformed, 0},
    {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", State::kMalformed, State::kMalformed, 0},
    {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", State::kMalformed,
     State::kMalformed, 0},
    {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     State::kMalformed, State::kMalformed, 0},
    {"header line without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", State::kMalformed,
     State::kMalformed, 0},
};

// The cuts include 0 and the full size, so an empty piece before or after the reply is covered
// too.
TEST(ReplyFramer, FramesEachKindOfReplyWhateverTheSplit) {
  for (const FramingCase& c : kCases) {
    // Every split into two pieces must frame like the whole.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      CReplyFramer f;
      f.Feed(c.bytes.data(), cut);
      EXPECT_EQ(f.Feed(c.bytes.data() + cut, c.bytes.size() - cut), c.afterBytes);
      EXPECT_EQ(f.OnEof(), c.afterEof);
      if (c.afterEof == State::kComplete) {
        EXPECT_EQ(f.status(), c.status);
      }
    }
  }
}

TEST(ReplyFramer, CountsBytesPastTheEndAndStartsOverOnReset) {
  std::string reply = "HTTP/1.1 200 Found\r\nContent-Length: 2\r\n\r\nokEXTRA";
  CReplyFramer f;
  EXPECT_EQ(f.Feed(reply.data(), reply.size()), State::kComplete);
  EXPECT_EQ(f.Feed("more", 4), State::kComplete);
  // Five bytes of "EXTRA" arrive with the reply and four of "more" after it, and both add up.
  EXPECT_EQ(f.excess(), 9u);

  f.Reset();
  EXPECT_EQ(f.Feed("HTTP/1.1 204 OK\r\n\r\n", 19), State::kComplete);
  EXPECT_EQ(f.excess(), 0u);
}

TEST(ReplyFramer, GivesUpOnAnEndlessHeaderBlock) {
  CReplyFramer f;
  std::string junk(4096, 'x');
  State s = State::kMore;
  // Feeds until the stored text has passed the limit; with no empty line in it, size alone must
  // end the parse.
  for (size_t fed = 0; fed <= CReplyFramer::kMaxHeaderBlock && s == State::kMore;
       fed += junk.size())
    s = f.Feed(junk.data(), junk.size());
  EXPECT_EQ(s, State::kMalformed);
}

TEST(Histogram, BucketsKeepValuesWithinTheirPrecision) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 129ull, 1000ull, 65535ull, 1234567ull,
                     (1ull << 40) + 12345, ~0ull}) {
    uint64_t back = CHistogram::ValueOf(CHistogram::BucketOf(v));
    uint64_t diff = back > v ? back - v : v - back;
    // Integer division makes the bound 0 below 128, so those values must be exact; for 1000 the
    // bucket gives 1004, a difference of 4 against a bound of 7.
    EXPECT_LE(diff, v / 128) << v;
  }
}

TEST(Histogram, QuantilesOfAKnownSpread) {
  CHistogram h;
  for (uint64_t v = 1; v <= 100000; ++v) h.Record(v);
  EXPECT_EQ(h.count(), 100000u);
  EXPECT_EQ(h.max(), 100000u);
  EXPECT_NEAR(static_cast<double>(h.Quantile(0.5)), 50000, 50000 / 128.0);
  EXPECT_NEAR(static_cast<double>(h.Quantile(0.99)), 99000, 99000 / 128.0);
  // The last rank returns the recorded maximum, so this is exact rather than near.
  EXPECT_EQ(h.Quantile(1.0), 100000u);
  EXPECT_EQ(CHistogram().Quantile(0.5), 0u);

  CHistogram single;
  single.Record(42);
  EXPECT_EQ(single.Quantile(0.99), 42u);
}

// The fairness checks read answers per client address: each connection must come
// from its own address in turn, and be counted for it.
TEST(RunLoad, ConnectionsComeFromTheSourcesInTurn) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (listener >= 0) close(listener);
    GTEST_SKIP() << "no loopback here";
  }
  timeval patience{10, 0};  // an accept that never comes must not hang the suite
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  constexpr int kRequests = 6;
  std::map<uint32_t, int> seen;  // by client address, host order
  std::thread server([&] {
    for (int i = 0; i < kRequests; ++i) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      int c = accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (c < 0) return;
      ++seen[ntohl(from.sin_addr.s_addr)];
      char buf[1024];
      if (recv(c, buf, sizeof buf, 0) > 0) send(c, "HTTP/1.1 204 OK\r\n\r\n", 19, MSG_NOSIGNAL);
      close(c);
    }
  });
  LoadOptions o;
  o.address = at;
  o.requests = kRequests;
  o.conns = kRequests;  // one request per connection slot: slot i takes source i % 3
  o.sourceFirst = 0x7f000014;  // 127.0.0.20
  o.sources = 3;
  LoadResult r = RunLoad(o);
  server.join();
  close(listener);
  EXPECT_EQ(r.completed, static_cast<uint64_t>(kRequests));
  EXPECT_EQ(r.perSource, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(seen, (std::map<uint32_t, int>{{0x7f000014, 2}, {0x7f000015, 2}, {0x7f000016, 2}}));
}

}  // namespace
}  // namespace qor::load
