// The life of a connection after its request: the server's own close, the client's
// half-close, time limits, the body size limit and the memory budget. Time is the
// test listener's clock, which moves only when a test moves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_limits.h"
#include "http/http_parse.h"
#include "tests/http/memory_socket.h"

namespace {

using Phase = CAsyncHttpSocket::Phase;

const char kGet[] = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

std::string Post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST /x HTTP/1.1\r\n" + extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string PostHeaders(int64_t length, const std::string& extraHeaders = "") {
  return "POST /x HTTP/1.1\r\n" + extraHeaders + "Content-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Answers 200 with `reply` as its body.
std::function<void(CAsyncHttpSocket&)> Reply(std::string reply) {
  return [reply](CAsyncHttpSocket& connection) {
    connection.AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(reply.size()));
    connection.SendResponseHeaders(200, u"OK");
    connection.SendBody(reply.data(), static_cast<int32_t>(reply.size()));
  };
}

class LifecycleTest : public ::testing::Test {
 protected:
  void TearDown() override { listener.RemoveAll(); }

  CRecordingHttpSocket* Accept(FakeWire& w) {
    return AcceptMemoryConnection<CRecordingHttpSocket>(listener, w);
  }
  // Sends `input` and lets the connection read it.
  void Feed(CAsyncHttpSocket* c, FakeWire& w, const std::string& input,
            CMemoryHttpListener* owner = nullptr) {
    w.input += input;
    NotifyReadable(owner ? *owner : listener, c, w);
  }
  void Send(CAsyncHttpSocket* c) {
    Notify(listener, [&] { c->OnSend(0); });
  }

  FakeWire wire;
  CMemoryHttpListener listener;
};

// Once the reply has left, the sending side is shut down and the connection only
// reads and drops what the client still sends, until the client closes or the
// linger ends.
TEST_F(LifecycleTest, GracefulCloseAfterTheReply) {
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "linger runs out");
    listener.RemoveAll();
    wire = FakeWire{};
    wire.answer = Reply("hello");
    CRecordingHttpSocket* connection = Accept(wire);
    Feed(connection, wire, kGet);
    EXPECT_EQ(wire.output,
              "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_FALSE(wire.destroyed);
    EXPECT_TRUE(wire.shutDown);
    EXPECT_EQ(connection->GetPhase(), Phase::Lingering);

    // Whatever the client sends now is read and dropped, not buffered or parsed.
    Feed(connection, wire, std::string(5000, 'x') + kGet);
    EXPECT_FALSE(wire.destroyed);
    EXPECT_EQ(wire.dispatches, 1);
    EXPECT_EQ(connection->GetHeldBytes(), 0u);
    listener.SweepAfter(HttpLimits{}.lingerMs - 1);
    ASSERT_FALSE(wire.destroyed);

    if (clientCloses) {
      wire.closed = true;
      Feed(connection, wire, "");
    } else {
      listener.SweepAfter(1);
    }
    EXPECT_TRUE(wire.destroyed);
    EXPECT_EQ(listener.GetConnectionCount(), 0);
    EXPECT_EQ(listener.GetHeldBytes(), 0u);
  }
}

// Input after the request is read and dropped while the reply leaves, up to
// kMaxInputAfterRequest; then the socket is not read (no receive, so no read
// notification) until the reply has left, and the linger drops kMaxLingerInput more
// at most. The client's end of stream is still seen meanwhile: the few bytes its
// buffer holds before it are read.
TEST_F(LifecycleTest, InputAfterTheRequestIsBounded) {
  for (bool clientCloses : {false, true}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "reply leaves");
    listener.RemoveAll();
    wire = FakeWire{};
    wire.answer = Reply(std::string(100, 'r'));
    wire.sendLimit = 0;  // the client does not read its reply
    CRecordingHttpSocket* connection = Accept(wire);
    Feed(connection, wire, kGet);
    ASSERT_EQ(connection->GetPhase(), Phase::Answering);
    wire.endless = true;
    for (int i = 0; i < 100; ++i) Notify(listener, [&] { connection->OnReceive(0); });
    EXPECT_GE(wire.bytesRead, kMaxInputAfterRequest);
    EXPECT_LE(wire.bytesRead, kMaxInputAfterRequest + kReceivedPerNotification + sizeof kGet);
    const int receives = wire.receives;
    Notify(listener, [&] { connection->OnReceive(0); });
    EXPECT_EQ(wire.receives, receives);
    listener.SweepAfter(HttpLimits{}.sendIdleMs - 1);
    ASSERT_FALSE(wire.destroyed);

    wire.endless = false;
    if (clientCloses) {
      // The close waits behind the unread bytes, read a bounded amount at a time.
      wire.input = std::string(200000, 'x');
      wire.closed = true;
      for (int i = 0; i < 10 && wire.readPos < wire.input.size(); ++i)
        Notify(listener, [&] { connection->OnReceive(WSAESHUTDOWN); });
      Notify(listener, [&] { connection->OnClose(0); });
      ASSERT_FALSE(wire.destroyed);
      EXPECT_EQ(connection->GetPhase(), Phase::Answering);
    }
    wire.endless = !clientCloses;
    wire.sendLimit = -1;
    size_t before = wire.bytesRead;
    Send(connection);
    EXPECT_EQ(wire.output.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(wire.destroyed);
    if (clientCloses) continue;
    // Once the reply has left, the input left unread is read, a bounded amount more,
    // and the connection closes.
    EXPECT_GT(wire.receives, receives);
    EXPECT_GT(wire.bytesRead, before + kMaxLingerInput);
    EXPECT_LE(wire.bytesRead - before, kMaxLingerInput + kReceiveChunk);
  }
}

// The client's end of stream while the reply still leaves: the rest is sent, then
// the connection closes without lingering. Before the request is whole, it closes
// at once.
TEST_F(LifecycleTest, HalfCloseDuringTheReplyStillGetsAllOfIt) {
  const std::string body(10000, 'b');
  wire.answer = Reply(body);
  wire.sendLimit = 0;
  CRecordingHttpSocket* connection = Accept(wire);
  wire.closed = true;  // the request and then the end of stream, in one go
  wire.input = kGet;
  Notify(listener, [&] { connection->OnClose(0); });
  ASSERT_FALSE(wire.destroyed);
  EXPECT_EQ(wire.dispatches, 1);
  wire.sendLimit = 3000;
  int notifications = 0;
  while (!wire.destroyed && notifications++ < 10) Send(connection);
  EXPECT_TRUE(wire.destroyed);
  EXPECT_FALSE(wire.shutDown);
  EXPECT_EQ(wire.output.size(), std::string("HTTP/1.1 200 OK\r\nConnection: Close\r\n"
                                            "Content-Length: 10000\r\n\r\n")
                                        .size() +
                                    body.size());
  EXPECT_EQ(wire.output.substr(wire.output.size() - body.size()), body);

  FakeWire early;
  CRecordingHttpSocket* incomplete = Accept(early);
  early.closed = true;
  Feed(incomplete, early, "GET /x HTTP/1.1\r\n");
  EXPECT_TRUE(early.destroyed);
  EXPECT_EQ(early.output, "");
}

// Each phase's limit ends the connection without an answer, counted from where the
// phase says: the header block's from the accept however it trickles, the body's
// and the reply's from their last progress.
TEST_F(LifecycleTest, TimeLimits) {
  const HttpLimits limits;
  struct Case {
    const char* name;
    std::string input;  // read at the start
    int sendLimit;      // bytes a send takes
    uint32_t limit;
    std::string trickle;  // arrives 10 s before the limit
    bool trickleExtends;  // whether that restarts the limit
  };
  const Case cases[] = {
      {"header block", "GET /x HTTP/1.1\r\nHo", -1, limits.headerTimeMs, "st: h\r\n", false},
      {"body", PostHeaders(3000000) + std::string(2000000, 'b'), -1, limits.bodyIdleMs, "6", true},
      {"unread reply", kGet, 0, limits.sendIdleMs, "", false},
      {"slowly read reply", kGet, 0, limits.sendIdleMs, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener.RemoveAll();
    wire = FakeWire{};
    wire.answer = Reply(std::string(100, 'r'));
    wire.sendLimit = c.sendLimit;
    CRecordingHttpSocket* connection = Accept(wire);
    Feed(connection, wire, c.input);
    listener.SweepAfter(c.limit - 10000);
    ASSERT_FALSE(wire.destroyed);
    if (!c.trickle.empty()) Feed(connection, wire, c.trickle);
    if (c.sendLimit == 0 && c.trickleExtends) {
      wire.sendLimit = 1;  // the client reads one byte
      Send(connection);
      wire.sendLimit = 0;
    }
    listener.SweepAfter(10000);
    EXPECT_EQ(wire.destroyed, !c.trickleExtends);
    if (c.trickleExtends) {
      listener.SweepAfter(c.limit - 10000 - 1);
      EXPECT_FALSE(wire.destroyed);
      listener.SweepAfter(1);
      EXPECT_TRUE(wire.destroyed);
    }
    EXPECT_EQ(listener.GetConnectionCount(), 0);
    if (c.sendLimit != 0) {
      EXPECT_EQ(wire.output, "");
    }
  }

  // The rest of the request waits unread in the socket when the limit comes: it is
  // answered, not cut off.
  listener.RemoveAll();
  wire = FakeWire{};
  wire.answer = Reply("r");
  CRecordingHttpSocket* connection = Accept(wire);
  Feed(connection, wire, "GET /x HTTP/1.1\r\n");
  wire.input += "\r\n";
  listener.SweepAfter(limits.headerTimeMs);
  EXPECT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.output.substr(0, 15), "HTTP/1.1 200 OK");
  ASSERT_FALSE(wire.destroyed);
  EXPECT_EQ(connection->GetPhase(), Phase::Lingering);
}

// A body that keeps coming, but slower than the least rate once its grace is over,
// ends when it falls behind: a trickle cannot hold its memory for ever.
TEST_F(LifecycleTest, ATrickledBodyEndsOnceItFallsBehindTheLeastRate) {
  const HttpLimits limits;
  const uint32_t sent = 64 * limits.bodyBytesPerSecond;  // 64 s worth after the grace
  CRecordingHttpSocket* connection = Accept(wire);
  Feed(connection, wire, PostHeaders(sent + 1000) + std::string(sent, 'b'));
  ULONGLONG elapsed = 0;
  while (elapsed < 1000000) {
    listener.SweepAfter(20000);
    elapsed += 20000;
    if (wire.destroyed) break;
    Feed(connection, wire, "b");
  }
  EXPECT_TRUE(wire.destroyed);
  EXPECT_EQ(elapsed, 140000u);  // the first sweep after 60 s + 64 s
  EXPECT_EQ(wire.output, "");
}

// A body above the limit is refused as soon as its header block is complete, before
// a byte of it is read; one at the limit is read as usual.
TEST_F(LifecycleTest, BodyOverTheLimitGets413Unread) {
  for (int64_t length : {int64_t{kMaxBodyLength} + 1, int64_t{2147483647}}) {
    SCOPED_TRACE(length);
    listener.RemoveAll();
    wire = FakeWire{};
    CRecordingHttpSocket* connection = Accept(wire);
    // Even when asked to, the service does not invite the body.
    Feed(connection, wire, PostHeaders(length, "Expect: 100-continue\r\n") + "abc");
    EXPECT_EQ(wire.dispatches, 0);
    EXPECT_EQ(wire.output,
              "HTTP/1.1 413 Content too large\r\nConnection: Close\r\n"
              "Content-Type: application/json\r\nContent-Length: 42\r\n\r\n"
              "{\"status\":413,\"error\":\"Content too large\"}");
    Feed(connection, wire, std::string(kMaxLingerInput, 'b'));
    EXPECT_EQ(connection->GetHeldBytes(), 0u);
    EXPECT_FALSE(wire.destroyed);
  }

  listener.RemoveAll();
  wire = FakeWire{};
  CRecordingHttpSocket* connection = Accept(wire);
  Feed(connection, wire, PostHeaders(kMaxBodyLength) + "abc");
  EXPECT_EQ(wire.output, "");
  EXPECT_EQ(connection->GetPhase(), Phase::Body);
}

// "Expect: 100-continue" gets its interim answer once, only while the body has not
// started to arrive.
TEST_F(LifecycleTest, ExpectContinueIsAnswered) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string first, rest;
    bool invited;
  };
  const Case cases[] = {
      {PostHeaders(5, "expect: 100-Continue\r\n"), "12345", true},
      {PostHeaders(5, "Expect: 100-continue\r\n") + "12", "345", false},  // it comes anyway
      {PostHeaders(5), "12345", false},
      {PostHeaders(0, "Expect: 100-continue\r\n"), "", false},  // nothing to wait for
      {chunked + "Expect: 100-continue\r\n\r\n", "5\r\n12345\r\n0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    listener.RemoveAll();
    wire = FakeWire{};
    wire.answer = Reply("");
    CRecordingHttpSocket* connection = Accept(wire);
    Feed(connection, wire, c.first);
    if (!c.rest.empty()) {
      EXPECT_EQ(wire.output, c.invited ? interim : "");
      Feed(connection, wire, c.rest);
    }
    EXPECT_EQ(wire.dispatches, 1);
    EXPECT_EQ(wire.output.substr(0, interim.size()) == interim, c.invited);
    EXPECT_EQ(wire.output.find("100 Continue", interim.size()), std::string::npos);
  }
}

// The parse of a header block is claimed in the budget before it is made: a block
// whose parse finds no room is told 503 unparsed, as other input that would pass the
// budget is, while a small one is parsed and told 503.
TEST_F(LifecycleTest, AHeaderBlocksParseIsClaimedBeforeItIsMade) {
  HttpLimits limits;
  limits.memoryBudget = 64 * 1024;
  CMemoryHttpListener small(limits);
  const uint64_t most = limits.memoryBudget + kHeaderBlockReserve;
  FakeWire holder;
  holder.answer = Reply(std::string(most - 100 * 1024, 'r'));
  holder.sendLimit = 0;
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(small, holder), holder, kGet, &small);
  std::string parameters = "GET /x?";
  for (int i = 0; i < 4000; ++i) parameters += "a=&";
  parameters += " HTTP/1.1\r\n\r\n";
  // Its bytes fit in what is left; its parse would not.
  ASSERT_LT(small.GetHeldBytes() + 2 * kMaxHeaderBlock, most);
  ASSERT_GT(small.GetHeldBytes() + 4000 * sizeof(HttpField), most);

  FakeWire refused, parsed;
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(small, refused), refused, parameters, &small);
  EXPECT_EQ(refused.output.substr(0, 26), "HTTP/1.1 503 Server busy\r\n");
  EXPECT_EQ(refused.dispatches, 0);
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(small, parsed), parsed, kGet, &small);
  EXPECT_EQ(parsed.output.substr(0, 26), "HTTP/1.1 503 Server busy\r\n");
  EXPECT_LE(small.GetHeldBytes(), most);
  small.RemoveAll();
}

// What an answered connection still holds: its unsent output, nothing of its request.
TEST_F(LifecycleTest, AnsweredConnectionHoldsOnlyItsOutput) {
  std::string request = "GET /x?";
  for (int i = 0; i < 2000; ++i) request += "a=&";
  request += " HTTP/1.1\r\n";
  for (uint32_t i = 0; i < kMaxHeaderFields; ++i) request += "h:\r\n";
  request += "\r\n";
  ASSERT_LT(request.size(), 16384u);
  wire.answer = Reply(std::string(1000, 'r'));
  wire.sendLimit = 100;
  CRecordingHttpSocket* connection = Accept(wire);
  Feed(connection, wire, request);
  ASSERT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.request.headers.size(), kMaxHeaderFields);
  EXPECT_TRUE(connection->Request().headers.empty());
  EXPECT_TRUE(connection->Request().params.empty());
  EXPECT_EQ(connection->Reader().HeldBytes(), 0u);
  EXPECT_GT(connection->Pending(), 800u);
  EXPECT_EQ(listener.GetHeldBytes(), connection->RealHeldBytes());
  EXPECT_LT(listener.GetHeldBytes(), 2048u);
}

// The budget counts what connections really hold, at every step of their lives.
TEST_F(LifecycleTest, BudgetCountsWhatConnectionsHold) {
  FakeWire slow, body, answered;
  answered.answer = Reply(std::string(5000, 'r'));
  answered.sendLimit = 0;
  CRecordingHttpSocket* a = Accept(slow);
  CRecordingHttpSocket* b = Accept(body);
  CRecordingHttpSocket* c = Accept(answered);
  auto expectCounted = [&](const char* step) {
    uint64_t real = 0;
    for (CAsyncHttpSocket* connection : listener.Connections())
      real += static_cast<CMemoryHttpSocket*>(connection)->RealHeldBytes();
    EXPECT_EQ(listener.GetHeldBytes(), real) << step;
  };
  Feed(a, slow, "GET /x?a=1 HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(3000, 'v'));
  expectCounted("header block arriving");
  Feed(b, body, PostHeaders(100000, "Name: value\r\n") + std::string(20000, 'b'));
  expectCounted("body arriving");
  Feed(c, answered, kGet);
  expectCounted("reply waiting");
  answered.sendLimit = 1000;
  Send(c);
  expectCounted("reply leaving");
  Feed(b, body, std::string(80000, 'b'));
  expectCounted("body dispatched");
  Notify(listener, [&] { a->OnClose(0); });
  expectCounted("a connection gone");
  listener.RemoveAll();
  EXPECT_EQ(listener.GetHeldBytes(), 0u);
}

// Over the budget, a request gets 503 and nothing else happens; so does one whose
// input would push past it.
TEST_F(LifecycleTest, MemoryBudget) {
  HttpLimits limits;
  limits.memoryBudget = 64 * 1024;
  CMemoryHttpListener small(limits);
  FakeWire holder;
  holder.answer = Reply(std::string(70 * 1024, 'r'));
  holder.sendLimit = 0;  // never reads its reply
  CRecordingHttpSocket* big = AcceptMemoryConnection<CRecordingHttpSocket>(small, holder);
  Feed(big, holder, kGet, &small);
  ASSERT_GE(small.GetHeldBytes(), limits.memoryBudget);

  FakeWire refused;
  CRecordingHttpSocket* late = AcceptMemoryConnection<CRecordingHttpSocket>(small, refused);
  Feed(late, refused, Post("{}"), &small);
  EXPECT_EQ(refused.dispatches, 0);
  EXPECT_EQ(refused.output.substr(0, 26), "HTTP/1.1 503 Server busy\r\n");
  EXPECT_NE(refused.output.find("{\"status\":503,\"error\":\"Server busy\"}"), std::string::npos);

  // The reply leaves; the budget is free again and the next request is served.
  holder.sendLimit = -1;
  Notify(small, [&] { big->OnSend(0); });
  EXPECT_LT(small.GetHeldBytes(), limits.memoryBudget);
  FakeWire served;
  served.answer = Reply("ok");
  CRecordingHttpSocket* next = AcceptMemoryConnection<CRecordingHttpSocket>(small, served);
  Feed(next, served, kGet, &small);
  EXPECT_EQ(served.dispatches, 1);

  // A body that would need more than what is left.
  FakeWire greedy;
  CRecordingHttpSocket* filling = AcceptMemoryConnection<CRecordingHttpSocket>(small, greedy);
  Feed(filling, greedy, PostHeaders(1000000) + std::string(100000, 'b'), &small);
  EXPECT_EQ(greedy.output.substr(0, 26), "HTTP/1.1 503 Server busy\r\n");
  EXPECT_EQ(greedy.dispatches, 0);
  small.RemoveAll();
  EXPECT_EQ(small.GetHeldBytes(), 0u);
}

// What a handler holds for its request counts in the budget while the budget has
// room for it, and no longer than the request.
TEST_F(LifecycleTest, HandlerMemoryCountsUntilTheAnswer) {
  HttpLimits limits;
  limits.memoryBudget = 64 * 1024;
  CMemoryHttpListener small(limits);
  FakeWire held;
  std::vector<uint64_t> counted;  // over what the connection itself holds
  std::vector<bool> taken;
  held.answer = [&](CAsyncHttpSocket& c) {
    auto& connection = static_cast<CMemoryHttpSocket&>(c);
    for (uint64_t bytes : {40 * 1024, 70 * 1024, 10 * 1024}) {
      taken.push_back(connection.HoldRequestMemory(bytes));
      counted.push_back(small.GetHeldBytes() - connection.RealHeldBytes());
    }
    Reply("ok")(c);
  };
  CRecordingHttpSocket* connection = AcceptMemoryConnection<CRecordingHttpSocket>(small, held);
  Feed(connection, held, kGet, &small);
  EXPECT_EQ(taken, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(counted, (std::vector<uint64_t>{40 * 1024, 40 * 1024, 10 * 1024}));
  EXPECT_EQ(small.GetHeldBytes(), connection->RealHeldBytes());
  small.RemoveAll();
  EXPECT_EQ(small.GetHeldBytes(), 0u);
}

// When descriptors run out, a connection that waits for its close, or else for its
// request, makes room, the oldest first; one being answered is never taken.
TEST_F(LifecycleTest, FailedAcceptForWantOfDescriptorsShedsAWaitingConnection) {
  FakeWire sending, slowOld, lingering, slowNew;
  sending.answer = Reply("r");
  sending.sendLimit = 0;
  lingering.answer = Reply("r");
  Feed(Accept(sending), sending, kGet);
  Feed(Accept(slowOld), slowOld, "GET");
  Feed(Accept(lingering), lingering, kGet);
  Feed(Accept(slowNew), slowNew, "GET");
  ASSERT_EQ(listener.GetConnectionCount(), 4);

  listener.acceptError = WSAEMFILE;
  for (FakeWire* expected : {&lingering, &slowOld, &slowNew}) {
    listener.acceptResults.push_back(FALSE);
    FakeWire refused;
    AcceptMemoryConnection<CRecordingHttpSocket>(listener, refused);
    listener.DeleteRemoved();
    EXPECT_TRUE(expected->destroyed);
  }
  listener.acceptResults.push_back(FALSE);
  FakeWire refused;
  AcceptMemoryConnection<CRecordingHttpSocket>(listener, refused);
  listener.DeleteRemoved();
  EXPECT_FALSE(sending.destroyed);
  EXPECT_EQ(listener.GetConnectionCount(), 1);

  // Other accept failures leave everyone alone.
  FakeWire waiting;
  Feed(Accept(waiting), waiting, "GET");
  listener.acceptError = WSAECONNABORTED;
  listener.acceptResults.push_back(FALSE);
  FakeWire aborted;
  AcceptMemoryConnection<CRecordingHttpSocket>(listener, aborted);
  listener.DeleteRemoved();
  EXPECT_FALSE(waiting.destroyed);
}

// With none to give way, a failed accept for want of descriptors stops the listener
// watching accepts, rather than have the waiting connection reported again at once,
// until a connection ends or the next sweep. Other failures leave it watching.
TEST_F(LifecycleTest, FailedAcceptWithNothingToShedWaitsForRoom) {
  FakeWire sending;
  sending.answer = Reply("r");
  sending.sendLimit = 0;
  CRecordingHttpSocket* answering = Accept(sending);
  Feed(answering, sending, kGet);
  auto failAccept = [&](int error) {
    listener.acceptError = error;
    listener.acceptResults.push_back(FALSE);
    FakeWire refused;
    AcceptMemoryConnection<CRecordingHttpSocket>(listener, refused);
    listener.DeleteRemoved();
  };
  failAccept(WSAEMFILE);
  EXPECT_FALSE(listener.WatchesAccepts());
  listener.SweepAfter(1);
  EXPECT_TRUE(listener.WatchesAccepts());
  failAccept(WSAENOBUFS);
  EXPECT_FALSE(listener.WatchesAccepts());
  Notify(listener, [&] { answering->OnClose(WSAECONNRESET); });
  EXPECT_TRUE(sending.destroyed);
  EXPECT_TRUE(listener.WatchesAccepts());
  failAccept(WSAECONNABORTED);
  EXPECT_TRUE(listener.WatchesAccepts());
}

// At the connection limit, a new connection makes a waiting one give way, so that the
// descriptors kept for the database stay free; with none waiting, the newcomer goes.
// Whichever goes is told why.
TEST_F(LifecycleTest, ConnectionLimitKeepsDescriptorsFree) {
  HttpLimits limits;
  limits.maxConnections = 2;
  CMemoryHttpListener capped(limits);
  FakeWire a, b, c, d;
  a.answer = b.answer = Reply("r");
  a.sendLimit = b.sendLimit = 0;
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(capped, a), a, kGet, &capped);
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(capped, c), c, "GET", &capped);
  AcceptMemoryConnection<CRecordingHttpSocket>(capped, d);
  capped.DeleteRemoved();
  EXPECT_TRUE(c.destroyed);
  EXPECT_EQ(capped.GetConnectionCount(), 2);
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(capped, b), b, kGet, &capped);  // d gives way
  EXPECT_TRUE(d.destroyed);
  FakeWire e;
  AcceptMemoryConnection<CRecordingHttpSocket>(capped, e);  // both are answering
  capped.DeleteRemoved();
  EXPECT_TRUE(e.destroyed);
  EXPECT_FALSE(a.destroyed || b.destroyed);
  for (FakeWire* gone : {&c, &d, &e}) {
    EXPECT_EQ(gone->output.substr(0, 26), "HTTP/1.1 503 Server busy\r\n");
    EXPECT_TRUE(gone->shutDown);
  }
  capped.RemoveAll();
}

// The connection that gives way for a newcomer is one of the address with the most
// connections waiting for a request or a close, its oldest, whatever other addresses
// hold.
TEST_F(LifecycleTest, ANewcomerTakesItsRoomFromTheAddressWithTheMostWaiting) {
  HttpLimits limits;
  limits.maxConnections = 5;
  CMemoryHttpListener capped(limits);
  FakeWire lingering, slow[4], next[2];
  lingering.answer = Reply("r");
  capped.client = IN_ADDR_W{{127, 0, 0, 3}};
  Feed(AcceptMemoryConnection<CRecordingHttpSocket>(capped, lingering), lingering, kGet, &capped);
  ASSERT_EQ(capped.GetFirstConnection()->GetPhase(), Phase::Lingering);
  capped.client = IN_ADDR_W{{127, 0, 0, 2}};
  for (FakeWire& w : slow)
    Feed(AcceptMemoryConnection<CRecordingHttpSocket>(capped, w), w, "GET", &capped);
  capped.client = IN_ADDR_W{{127, 0, 0, 4}};
  for (FakeWire& w : next) {
    AcceptMemoryConnection<CRecordingHttpSocket>(capped, w);
    capped.DeleteRemoved();
  }
  EXPECT_TRUE(slow[0].destroyed && slow[1].destroyed);
  EXPECT_FALSE(slow[2].destroyed || slow[3].destroyed || lingering.destroyed);
  EXPECT_FALSE(next[0].destroyed || next[1].destroyed);
  capped.RemoveAll();
}

}  // namespace
