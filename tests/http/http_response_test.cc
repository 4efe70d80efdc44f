// The response side of a connection: wire format, partial sends, closing.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/memory_socket.h"

namespace {

class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection = AcceptMemoryConnection<CMemoryHttpSocket>(listener, wire);
    connection->Request().version = u"HTTP/1.1";
  }
  void TearDown() override { listener.RemoveAll(); }

  FakeWire wire;
  CMemoryHttpListener listener;
  CMemoryHttpSocket* connection = nullptr;
};

TEST_F(ResponseTest, StatusLineAndHeadersInOrder) {
  connection->AddResponseHeader(u"Content-Type", u"text/plain");
  connection->AddResponseHeaderNumber(u"Zero", 0);
  connection->AddResponseHeaderNumber(u"Negative", -42);
  connection->AddResponseHeaderNumber(u"Big", 9000000000LL);
  connection->AddResponseHeader(u"Content-Type", u"\u00E9");  // duplicates kept, UTF-8 out
  EXPECT_EQ(connection->SendResponseHeaders(200, u"OK"), 8);
  EXPECT_EQ(connection->SendBody("body", 4), 1);
  // The server closes every connection, so a reply without a "Connection" header
  // gets one, first.
  EXPECT_EQ(wire.output,
            "HTTP/1.1 200 OK\r\n"
            "Connection: Close\r\n"
            "Content-Type: text/plain\r\n"
            "Zero: 0\r\n"
            "Negative: -42\r\n"
            "Big: 9000000000\r\n"
            "Content-Type: \xC3\xA9\r\n"
            "\r\n"
            "body");
}

TEST_F(ResponseTest, NoVersionAndNoHeaders) {
  connection->Request().version.clear();
  EXPECT_EQ(connection->SendResponseHeaders(404, u"Not Found"), 3);
  EXPECT_EQ(wire.output, " 404 Not Found\r\nConnection: Close\r\n\r\n");
}

TEST_F(ResponseTest, SecondSendResponseHeadersWritesEveryHeaderAgain) {
  connection->AddResponseHeader(u"A", u"1");
  connection->SendResponseHeaders(100, u"Continue");
  connection->AddResponseHeader(u"B", u"2");
  EXPECT_EQ(connection->SendResponseHeaders(200, u"OK"), 5);
  EXPECT_EQ(wire.output,
            "HTTP/1.1 100 Continue\r\nConnection: Close\r\nA: 1\r\n\r\n"
            "HTTP/1.1 200 OK\r\nConnection: Close\r\nA: 1\r\nB: 2\r\n\r\n");
}

TEST_F(ResponseTest, FormatCharactersInTextsAreNotInterpreted) {
  connection->AddResponseHeader(u"X-%s", u"%d%%");
  connection->SendResponseHeaders(200, u"%s");
  EXPECT_EQ(wire.output, "HTTP/1.1 200 %s\r\nConnection: Close\r\nX-%s: %d%%\r\n\r\n");
}

// Each send is a trip through the TCP stack: a reply leaves in one, the header block
// of a reply with a body together with the body.
TEST_F(ResponseTest, AReplyLeavesInOneSend) {
  struct Case {
    const char16_t* length;  // Content-Length, or null for none
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "HTTP/1.1 204 OK\r\nConnection: Close\r\n\r\n"},
      {u"0", nullptr, "HTTP/1.1 204 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n"},
      {u"4", "body", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 4\r\n\r\nbody"},
  };
  for (const Case& c : cases) {
    listener.RemoveAll();
    wire = FakeWire{};
    connection = AcceptMemoryConnection<CMemoryHttpSocket>(listener, wire);
    connection->Request().version = u"HTTP/1.1";
    connection->AddResponseHeader(u"Connection", u"Close");
    if (c.length) connection->AddResponseHeader(u"Content-Length", c.length);
    connection->SendResponseHeaders(c.body ? 200 : 204, u"OK");
    if (c.body) {
      EXPECT_EQ(wire.sends, 0) << c.expected;
      connection->SendBody(c.body, 4);
    }
    EXPECT_EQ(wire.sends, 1) << c.expected;
    EXPECT_EQ(wire.output, c.expected);
  }
}

// A large body goes to the socket straight from the handler's memory, but never
// ahead of header bytes that still wait.
TEST_F(ResponseTest, LargeBodyKeepsItsPlaceBehindTheHeaderBlock) {
  std::string body(40000, 'b');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  for (int limit : {10, 7000, -1}) {
    SCOPED_TRACE(limit);
    listener.RemoveAll();
    wire = FakeWire{};
    connection = AcceptMemoryConnection<CMemoryHttpSocket>(listener, wire);
    connection->Request().version = u"HTTP/1.1";
    wire.sendLimit = limit;
    connection->AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(body.size()));
    connection->SendResponseHeaders(200, u"OK");
    connection->SendBody(body.data(), static_cast<int32_t>(body.size()));
    while (connection->Pending() > 0) connection->OnSend(0);
    EXPECT_EQ(wire.output,
              "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 40000\r\n\r\n" + body);
  }
}

// A socket that takes three bytes per send: the rest waits in order and leaves on
// send notifications.
TEST_F(ResponseTest, PartialSendsKeepOrder) {
  wire.sendLimit = 3;
  connection->AddResponseHeader(u"A", u"1");
  connection->SendResponseHeaders(200, u"OK");
  connection->SendBody("0123456789", 10);
  const std::string expected = "HTTP/1.1 200 OK\r\nConnection: Close\r\nA: 1\r\n\r\n0123456789";
  int notifications = 0;
  while (wire.output.size() < expected.size() && notifications < 100) {
    connection->OnSend(0);
    ++notifications;
  }
  EXPECT_EQ(wire.output, expected);
  EXPECT_GT(notifications, 1);
  EXPECT_EQ(connection->Pending(), 0u);
  // No request was answered, so nothing ends the connection yet.
  EXPECT_FALSE(wire.destroyed);
}

TEST_F(ResponseTest, SendThatWouldBlockKeepsEverything) {
  wire.sendLimit = 0;
  connection->SendResponseHeaders(200, u"OK");
  connection->SendBody("abc", 3);
  connection->OnSend(0);
  EXPECT_EQ(wire.output, "");
  EXPECT_EQ(connection->Pending(), 41u);
  wire.sendLimit = -1;
  connection->OnSend(0);
  EXPECT_EQ(wire.output, "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\nabc");
}

// Before a request has been answered, the client's close ends the connection at once.
TEST_F(ResponseTest, CloseBeforeARequestDiscardsPendingOutput) {
  wire.sendLimit = 0;
  connection->SendResponseHeaders(200, u"OK");
  connection->SendBody("abc", 3);
  Notify(listener, [&] { connection->OnClose(0); });
  EXPECT_TRUE(wire.destroyed);
  EXPECT_EQ(wire.output, "");
  EXPECT_EQ(listener.GetConnectionCount(), 0);
}

}  // namespace
