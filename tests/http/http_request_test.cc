// The receive path of a connection, driven in memory: buffering, limits, dispatch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "http/http_limits.h"
#include "http/http_parse.h"
#include "tests/http/memory_socket.h"

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

Pairs ToPairs(const std::deque<HttpField>& fields) {
  Pairs pairs;
  for (const HttpField& f : fields) pairs.emplace_back(f.name, f.value);
  return pairs;
}

class ReceiveTest : public ::testing::Test {
 protected:
  void TearDown() override { listener.RemoveAll(); }

  CRecordingHttpSocket* Connect() {
    return AcceptMemoryConnection<CRecordingHttpSocket>(listener, wire);
  }

  // Delivers `pieces` one after the other, stopping once the connection ends.
  void Deliver(CMemoryHttpSocket* connection, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      wire.input += piece;
      NotifyReadable(listener, connection, wire);
      if (wire.destroyed) return;
    }
  }

  // The connection has ended by itself: destroyed, unregistered, nothing answered.
  void ExpectEndedWithoutResponse() {
    EXPECT_TRUE(wire.destroyed);
    EXPECT_EQ(listener.GetConnectionCount(), 0);
    EXPECT_EQ(wire.output, "");
  }

  FakeWire wire;
  CMemoryHttpListener listener;
};

TEST_F(ReceiveTest, ParsesTheRequestLineExample) {
  Deliver(Connect(), {"GET /a%41b+c?x=1&y=%42 HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.request.method, u"GET");
  EXPECT_EQ(wire.request.path, u"/aAb c");
  EXPECT_EQ(wire.request.version, u"HTTP/1.1");
  EXPECT_EQ(ToPairs(wire.request.params), (Pairs{{u"x", u"1"}, {u"y", u"B"}}));
  EXPECT_TRUE(wire.request.headers.empty());
  EXPECT_TRUE(wire.bodyNull);
  EXPECT_EQ(wire.body, "");
  EXPECT_FALSE(wire.destroyed);
}

// The same request split at every point, and byte by byte, is parsed the same way
// and handed over once, after its last byte.
TEST_F(ReceiveTest, EverySplitPointGivesTheSameRequest) {
  const std::string request = "POST /n?k=v HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nhello";
  auto check = [&](const std::vector<std::string>& pieces, const std::string& label) {
    FakeWire local;
    CMemoryHttpListener owner;
    auto* connection = AcceptMemoryConnection<CRecordingHttpSocket>(owner, local);
    for (size_t i = 0; i < pieces.size(); ++i) {
      local.input += pieces[i];
      Notify(owner, [&] { connection->OnReceive(0); });
      ASSERT_EQ(local.dispatches, i + 1 == pieces.size() ? 1 : 0) << label << " piece " << i;
    }
    Notify(owner, [&] { connection->OnReceive(0); });  // a notification with nothing new
    EXPECT_EQ(local.dispatches, 1) << label;
    EXPECT_EQ(local.request.path, u"/n") << label;
    EXPECT_EQ(ToPairs(local.request.headers), (Pairs{{u"Host", u"h"}, {u"content-length", u"5"}}))
        << label;
    EXPECT_EQ(local.body, "hello") << label;
    EXPECT_TRUE(local.bodyTerminated) << label;
    owner.RemoveAll();
  };
  for (size_t split = 1; split < request.size(); ++split)
    check({request.substr(0, split), request.substr(split)}, "split " + std::to_string(split));
  std::vector<std::string> bytes;
  for (char c : request) bytes.emplace_back(1, c);
  check(bytes, "byte by byte");
}

TEST_F(ReceiveTest, BodyInTwoPiecesIsDispatchedOnceAfterTheSecond) {
  CRecordingHttpSocket* connection = Connect();
  Deliver(connection, {"POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhe"});
  EXPECT_EQ(wire.dispatches, 0);
  Deliver(connection, {"llo"});
  EXPECT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.body, "hello");
  EXPECT_FALSE(wire.bodyNull);
}

TEST_F(ReceiveTest, FewerBodyBytesThanDeclaredKeepWaiting) {
  CRecordingHttpSocket* connection = Connect();
  Deliver(connection, {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"});
  Notify(listener, [&] { connection->OnReceive(0); });
  EXPECT_EQ(wire.dispatches, 0);
  EXPECT_FALSE(wire.destroyed);
  EXPECT_EQ(connection->GetPhase(), CAsyncHttpSocket::Phase::Body);
}

// Whatever follows a complete request, in the same piece or later, is read and
// dropped; the request is answered all the same.
TEST_F(ReceiveTest, BytesBehindTheRequestAreDropped) {
  const std::pair<const char*, std::string> cases[] = {
      {"two requests in one piece", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"},
      {"a body without Content-Length", "POST /a HTTP/1.1\r\n\r\nbody"},
      {"extra bytes after the body", "POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabc"},
  };
  for (const auto& [label, input] : cases) {
    SCOPED_TRACE(label);
    listener.RemoveAll();
    wire = FakeWire{};
    CRecordingHttpSocket* connection = Connect();
    Deliver(connection, {input});
    ASSERT_EQ(wire.dispatches, 1);
    EXPECT_EQ(wire.request.path, u"/a");
    EXPECT_EQ(wire.input, "");
    EXPECT_FALSE(wire.destroyed);
    EXPECT_EQ(connection->GetPhase(), CAsyncHttpSocket::Phase::Lingering);
  }
}

// A request that cannot be read as HTTP/1.1 frames it is answered with the JSON
// envelope, never handed on, and the connection then closes as every one does. The
// status line repeats only a version of ours.
TEST_F(ReceiveTest, RefusedRequestsGetTheEnvelope) {
  const struct {
    std::string request;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 400 Bad Request",
       "{\"status\":400,\"error\":\"Bad Request\"}"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "{\"status\":501,\"error\":\"Not Implemented\"}"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "{\"status\":505,\"error\":\"HTTP Version Not Supported\"}"},
      {"GET / X\nSet-Cookie: id=1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "{\"status\":400,\"error\":\"Bad Request\"}"},
      {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "{\"status\":400,\"error\":\"Bad Request\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    listener.RemoveAll();
    wire = FakeWire{};
    Deliver(AcceptMemoryConnection<CDebugPageHttpSocket>(listener, wire), {c.request});
    EXPECT_EQ(wire.dispatches, 0);
    std::string body = c.body;
    EXPECT_EQ(wire.output, std::string(c.statusLine) +
                               "\r\nConnection: Close\r\nContent-Type: application/json\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(wire.shutDown);
    EXPECT_FALSE(wire.destroyed);
  }
}

// Once a request is answered, later bytes are read and dropped: there is no second
// request on a connection, and the client still gets its whole reply.
TEST_F(ReceiveTest, BytesAfterADispatchedRequestAreDropped) {
  CRecordingHttpSocket* connection = Connect();
  Deliver(connection, {"GET / HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(wire.dispatches, 1);
  Deliver(connection, {"GET / HTTP/1.1\r\n\r\n"});
  EXPECT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.input, "");
  EXPECT_FALSE(wire.destroyed);
}

TEST_F(ReceiveTest, HeaderBlockLimit) {
  // Exactly the limit without the end still waits; one byte more ends it unanswered.
  CRecordingHttpSocket* connection = Connect();
  Deliver(connection, {std::string(kMaxHeaderBlock, 'a')});
  EXPECT_FALSE(wire.destroyed);
  Deliver(connection, {"a"});
  ExpectEndedWithoutResponse();
}

// One field past kMaxHeaderFields is answered 431 with the JSON envelope, unparsed
// and never dispatched.
TEST_F(ReceiveTest, HeaderFieldsOverTheLimitGet431) {
  std::string request = "GET /x HTTP/1.1\r\n";
  for (uint32_t i = 0; i <= kMaxHeaderFields; ++i) request += "f: v\r\n";
  Deliver(Connect(), {request + "\r\n"});
  EXPECT_EQ(wire.dispatches, 0);
  EXPECT_EQ(wire.output,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: Close\r\n"
            "Content-Type: application/json\r\nContent-Length: 56\r\n\r\n"
            "{\"status\":431,\"error\":\"Request Header Fields Too Large\"}");
}

TEST_F(ReceiveTest, HeaderBlockEndingNearTheLimitIsParsed) {
  std::string line = "GET /" + std::string(kMaxHeaderBlock - 40, 'p') + "?a=1 HTTP/1.1\r\n\r\n";
  Deliver(Connect(), {line});
  ASSERT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.request.path.size(), kMaxHeaderBlock - 39);
  EXPECT_EQ(ToPairs(wire.request.params), (Pairs{{u"a", u"1"}}));
}

// A client that keeps the socket readable cannot make one notification read (and
// buffer) without end, nor keep the thread: the reading stops at the limits, and
// each notification reads a bounded amount, before the request and after it; the
// next ones bring the rest.
TEST_F(ReceiveTest, EndlessInputIsReadABoundedAmountPerNotification) {
  CRecordingHttpSocket* connection = Connect();
  wire.endless = true;
  Notify(listener, [&] { connection->OnReceive(0); });
  ExpectEndedWithoutResponse();
  EXPECT_LE(wire.bytesRead, kMaxHeaderBlock + uint64_t{kReceiveChunk});

  // Behind a request whose reply waits for its reader.
  wire = FakeWire{};
  wire.answer = [](CAsyncHttpSocket& c) { c.SendResponseHeaders(204, u"OK"); };
  wire.sendLimit = 0;
  connection = Connect();
  Deliver(connection, {"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"});
  wire.endless = true;
  for (int notification = 0; notification < 4; ++notification) {
    size_t before = wire.bytesRead;
    Notify(listener, [&] { connection->OnReceive(0); });
    EXPECT_GT(wire.bytesRead, before);
    // What a notification reads at once, and then what its turn reads.
    EXPECT_LE(wire.bytesRead - before,
              uint64_t{kReceivedPerNotification} + CAsyncHttpListener::kReadAtOnce);
  }
  EXPECT_EQ(wire.dispatches, 1);
  EXPECT_FALSE(wire.destroyed);
}

TEST_F(ReceiveTest, LargeDeclaredBodyIsTakenWhole) {
  const std::string body(3 * 1000 * 1000, 'x');
  Deliver(Connect(), {"POST / HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n" + body});
  ASSERT_EQ(wire.dispatches, 1);
  EXPECT_EQ(wire.body, body);
  EXPECT_TRUE(wire.bodyTerminated);
}

TEST_F(ReceiveTest, CloseNotificationWhileReadingEndsTheConnection) {
  CRecordingHttpSocket* connection = Connect();
  Deliver(connection, {"GET / HTTP/1.1\r\n"});
  Notify(listener, [&] { connection->OnClose(0); });
  ExpectEndedWithoutResponse();
}

TEST_F(ReceiveTest, GetParameterAndGetHeaderIgnoreAsciiCase) {
  // Looked up by the handler, while the request is there.
  wire.answer = [](CAsyncHttpSocket& connection) {
    std::u16string value = u"stale";
    EXPECT_EQ(connection.GetParameter(u"MID", value), S_OK);
    EXPECT_EQ(value, u"1");
    EXPECT_EQ(connection.GetHeader(u"x-KEY", value), S_OK);
    EXPECT_EQ(value, u"a");
    EXPECT_EQ(connection.GetHeader(u"Host", value), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(value, u"");
    // Only ASCII letters fold.
    EXPECT_EQ(connection.GetHeader(u"\u00E9", value), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_EQ(connection.GetHeader(u"\u00C9", value), S_OK);
    EXPECT_EQ(value, u"c");
  };
  Deliver(Connect(), {"GET /?Mid=1&mid=2 HTTP/1.1\r\nX-Key: a\r\nx-key: b\r\n\xC3\x89: c\r\n\r\n"});
  ASSERT_EQ(wire.dispatches, 1);
}

}  // namespace
