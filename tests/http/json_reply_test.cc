// The JSON text writers and the envelope reply, checked against the JSON library's
// own form.
#include "http/json_reply.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/http/memory_socket.h"

namespace {

struct JsonReleaser {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonReleaser>;

std::string Written(const char16_t* text) {
  std::string out = "x";  // appended to, never replaced
  AppendJsonString(out, text);
  return out.substr(1);
}

TEST(AppendJsonString, WritesTheServiceTextForm) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  struct Case {
    const char16_t* text;
    const char* written;
  } cases[] = {
      {nullptr, "\"\""},
      {u"", "\"\""},
      {u"a/b", "\"a\\/b\""},
      {u"\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
      {u"\x01\x1a\x1f\x7f", "\"\\u0001\\u001a\\u001f\x7f\""},
      // Text that only looks like an escape keeps its letters.
      {u"\\u001F\x1f", "\"\\\\u001F\\u001f\""},
      {u"Gr\u00FC\u00DFe \U0001D11E \u20AC",
       "\"Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9D\x84\x9E \xE2\x82\xAC\""},
      {lone,
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {u"stops\0here", "\"stops\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.text), c.written);

  // Longer than the writer's chunk, with escapes across its edges.
  std::u16string longText;
  std::string expected = "\"";
  for (int i = 0; i < 3000; ++i) {
    longText += i % 7 == 0 ? u"/\x01" : u"\u00e9z";
    expected += i % 7 == 0 ? "\\/\\u0001" : "\xC3\xA9z";
  }
  EXPECT_EQ(Written(longText.c_str()), expected + "\"");
}

// Bodies written before kept the JSON library's form; every character that can be
// escaped must still come out as it did.
TEST(AppendJsonString, MatchesTheLibraryFormForEveryAsciiCharacter) {
  for (char16_t c = 1; c < 0x80; ++c) {
    const char16_t text[] = {c, 0};
    const char utf8[] = {static_cast<char>(c), 0};
    JsonPtr value{json_string(utf8)};
    char* dumped = json_dumps(value.get(), JSON_ENCODE_ANY | JSON_ESCAPE_SLASH);
    std::string library = dumped;
    free(dumped);
    if (library.compare(1, 2, "\\u") == 0)  // the service writes lower-case digits
      for (size_t i = 3; i < 7; ++i) library[i] = static_cast<char>(tolower(library[i]));
    EXPECT_EQ(Written(text), library) << int(c);
  }
}

TEST(AppendJsonInteger, WritesDecimal) {
  std::string out;
  for (int64_t value : {int64_t{0}, int64_t{-17}, INT64_MAX, INT64_MIN}) {
    out.clear();
    AppendJsonInteger(out, value);
    EXPECT_EQ(out, std::to_string(value));
  }
}

// The envelope through a connection: its exact bytes, the status text kept plain in
// the status line and escaped in the body.
TEST(SendJsonReply, WritesStatusLineHeadersAndEnvelope) {
  struct Case {
    int status;
    const char16_t* text;
    const char* head;
    const char* body;
  } cases[] = {
      {204, u"No content", "HTTP/1.1 204 No content", "{\"status\":204,\"error\":\"No content\"}"},
      {400, u"a/b \u00E9", "HTTP/1.1 400 a/b \xC3\xA9",
       "{\"status\":400,\"error\":\"a\\/b \xC3\xA9\"}"},
      {-3, u"", "HTTP/1.1 -3 ", "{\"status\":-3,\"error\":\"\"}"},
  };
  for (const Case& c : cases) {
    FakeWire wire;
    CMemoryHttpListener listener;
    CMemoryHttpSocket* connection = AcceptMemoryConnection<CMemoryHttpSocket>(listener, wire);
    connection->Request().version = u"HTTP/1.1";
    connection->SendJsonReply(c.status, c.text);
    listener.RemoveAll();

    const std::string head = std::string(c.head) +
                             "\r\nConnection: Close\r\n"
                             "Content-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(strlen(c.body)) + "\r\n\r\n";
    ASSERT_EQ(wire.output.compare(0, head.size(), head), 0) << wire.output;
    // Members may come in any order; the compact length is fixed.
    const std::string body = wire.output.substr(head.size());
    JsonPtr expected{json_loads(c.body, 0, nullptr)};
    JsonPtr written{json_loadb(body.data(), body.size(), 0, nullptr)};
    EXPECT_TRUE(json_equal(written.get(), expected.get())) << body;
    EXPECT_EQ(body.size(), strlen(c.body));
  }
}

}  // namespace
