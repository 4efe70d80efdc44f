// The debug page a plain connection answers every request with.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/memory_socket.h"

namespace {

// UTF-16LE bytes of `text`.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::string Response(size_t contentLength, const std::u16string& page) {
  return "HTTP/1.1 404 Not Found\r\n"
         "Connection: Close\r\n"
         "Content-Type: text/plain; charset=utf-16\r\n"
         "Content-Length: " +
         std::to_string(contentLength) + "\r\n\r\n" + Utf16Le(page);
}

class DebugPageTest : public ::testing::Test {
 protected:
  void TearDown() override { listener.RemoveAll(); }

  // Sends `request`, then the client's end of stream, and returns what was written;
  // the connection must be gone.
  std::string Answer(const std::string& request) {
    wire = FakeWire{};
    auto* connection = AcceptMemoryConnection<CDebugPageHttpSocket>(listener, wire);
    wire.input = request;
    wire.closed = true;
    Notify(listener, [&] { connection->OnReceive(0); });
    EXPECT_EQ(wire.dispatches, 1);
    EXPECT_TRUE(wire.destroyed);
    EXPECT_EQ(listener.GetConnectionCount(), 0);
    return wire.output;
  }

  FakeWire wire;
  CMemoryHttpListener listener;
};

TEST_F(DebugPageTest, EchoesPathHeadersAndParams) {
  const std::u16string page =
      u"Debug page (404 -> '/x')\r\n\r\nHeaders:\r\n\r\n\tHost: h\r\n"
      u"\r\n\r\nParams:\r\n\r\n\ta: 1\r\n";
  ASSERT_EQ(page.size(), 72u);
  EXPECT_EQ(Answer("GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n"), Response(144, page));
}

TEST_F(DebugPageTest, EmptyRequest) {
  const std::u16string page =
      u"Debug page (404 -> '/')\r\n\r\nHeaders:\r\n\r\n\r\n\r\nParams:\r\n\r\n";
  ASSERT_EQ(page.size(), 54u);
  EXPECT_EQ(Answer("GET / HTTP/1.1\r\n\r\n"), Response(108, page));
}

TEST_F(DebugPageTest, AnyMethodAndBodyGet404) {
  const std::u16string page =
      u"Debug page (404 -> '/p')\r\n\r\nHeaders:\r\n\r\n\tContent-Length: 3\r\n"
      u"\r\n\r\nParams:\r\n\r\n";
  EXPECT_EQ(Answer("DELETE /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
            Response(page.size() * 2, page));
}

TEST_F(DebugPageTest, NonAsciiTextCountsTwoBytesPerUnit) {
  // "\u00e9" is one unit, U+1F600 two (a surrogate pair).
  const std::u16string page =
      u"Debug page (404 -> '/\u00E9')\r\n\r\nHeaders:\r\n\r\n\tN: \u00E9\r\n"
      u"\r\n\r\nParams:\r\n\r\n\tk: \U0001F600\r\n";
  EXPECT_EQ(Answer("GET /%C3%A9?k=%F0%9F%98%80 HTTP/1.1\r\nN: \xC3\xA9\r\n\r\n"),
            Response(page.size() * 2, page));
}

TEST_F(DebugPageTest, LongHeaderLineIsCutAt1023Units) {
  const std::u16string value(2000, u'v');
  const std::string request =
      "GET / HTTP/1.1\r\nLong: " + std::string(2000, 'v') + "\r\nNext: n\r\n\r\n";
  // "\tLong: " is 7 units, so 1016 units of the value fit, and no line end.
  const std::u16string page = u"Debug page (404 -> '/')\r\n\r\nHeaders:\r\n\r\n\tLong: " +
                              value.substr(0, 1016) + u"\tNext: n\r\n\r\n\r\nParams:\r\n\r\n";
  EXPECT_EQ(Answer(request), Response(page.size() * 2, page));
}

// When the socket takes the page only in pieces, the connection stays until the
// send notification that takes the last byte, then ends (the client has closed its
// side already).
TEST_F(DebugPageTest, SlowSocketClosesAfterTheLastByte) {
  auto* connection = AcceptMemoryConnection<CDebugPageHttpSocket>(listener, wire);
  wire.sendLimit = 16;
  wire.input = "GET / HTTP/1.1\r\n\r\n";
  wire.closed = true;
  Notify(listener, [&] { connection->OnReceive(0); });
  ASSERT_EQ(wire.dispatches, 1);
  const std::u16string page =
      u"Debug page (404 -> '/')\r\n\r\nHeaders:\r\n\r\n\r\n\r\nParams:\r\n\r\n";
  const std::string expected = Response(108, page);
  while (!wire.destroyed) {
    ASSERT_LT(wire.output.size(), expected.size());
    Notify(listener, [&] { connection->OnSend(0); });
  }
  EXPECT_EQ(wire.output, expected);
  EXPECT_EQ(listener.GetConnectionCount(), 0);
}

}  // namespace
