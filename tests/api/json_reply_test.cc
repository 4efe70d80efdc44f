/*
 * Checks the JSON helpers directly on Jansson values: parsing, wide text to UTF-8, setting members
 * and writing text. The fixture at the end then sends an envelope through a whole connection in
 * memory and compares the raw reply with what is expected. Values live in a JsonPtr, apart from
 * the table of the DumpJson test, which releases its own.
 */
#include "api/json_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "api_test_support.h"

namespace {

std::string Dump(const json_t* value) {
  std::string text;
  EXPECT_TRUE(DumpJson(value, text));
  return text;
}

// The byte FF never occurs in UTF-8, and ED A0 80 would encode U+D800, which UTF-8 forbids. Both
// rows are otherwise well-formed objects, so only the string check can refuse them.
TEST(ParseJson, AcceptsOnlyAnObjectOrArrayWithNothingAfterIt) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"{}", true},
      {" [1, {\"a\": null}] \n", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"\"text\"", false},
      {"42", false},
      {"", false},
      {"{\"a\":", false},
      {"{\"a\":\"\\u0000\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    JsonPtr value{ParseJson(c.text)};
    EXPECT_EQ(value != nullptr, c.parses) << c.text;
  }
  EXPECT_EQ(ParseJson(nullptr), nullptr);
  EXPECT_EQ(ParseJson(nullptr, 0), nullptr);
}

TEST(ParseJson, LastOfARepeatedMemberWins) {
  JsonPtr value{ParseJson("{\"a\":1,\"a\":\"two\"}")};
  ASSERT_NE(value, nullptr);
  // The two members differ in type as well. Had the number been kept, json_string_value would give
  // null here and the comparison would fail.
  EXPECT_STREQ(json_string_value(json_object_get(value.get(), "a")), "two");
}

TEST(ParseJson, CountedFormRefusesAZeroByteInsideTheLength) {
  const char text[] = "{\"a\":1}\0{\"b\":2}";
  // The array holds 7 bytes of the first object, a zero byte, 7 of the second and the terminator.
  // sizeof minus 1 passes the first 15; the call below stops at 7, just before the zero byte.
  JsonPtr whole{ParseJson(text, sizeof text - 1)};
  EXPECT_EQ(whole, nullptr);
  JsonPtr prefix{ParseJson(text, 7)};
  EXPECT_NE(prefix, nullptr);
}

TEST(JsonStringFromWide, ConvertsToUtf8) {
  JsonPtr empty{JsonStringFromWide(nullptr)};
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(json_string_value(empty.get()), "");

  // U+1D11E takes two UTF-16 units, D834 DD1E, which must join into the single four-byte sequence
  // F0 9D 84 9E.
  JsonPtr text{JsonStringFromWide(u"Gr\u00FC\u00DFe \U0001D11E")};
  ASSERT_NE(text, nullptr);
  // The literal is split because a hex escape takes every hex digit after it: an "e" straight
  // after \x9F would become part of the escape. The same goes for the "b" below.
  EXPECT_STREQ(json_string_value(text.get()),
               "Gr\xC3\xBC\xC3\x9F"
               "e \xF0\x9D\x84\x9E");

  // An unpaired surrogate cannot be written as UTF-8; it becomes U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  JsonPtr replaced{JsonStringFromWide(lone)};
  ASSERT_NE(replaced, nullptr);
  EXPECT_STREQ(json_string_value(replaced.get()),
               "a\xEF\xBF\xBD"
               "b");
}

TEST(JsonSetMember, SetsOnlyOnObjects) {
  const HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);
  JsonPtr array{json_array()};
  EXPECT_EQ(JsonSetMember(array.get(), "a", json_integer(1)), kInvalidState);
  EXPECT_EQ(json_array_size(array.get()), 0u);
  EXPECT_EQ(JsonSetMember(nullptr, "a", json_integer(1)), kInvalidState);

  JsonPtr object{json_object()};
  EXPECT_EQ(JsonSetMember(object.get(), "a", json_integer(1)), 0);
  EXPECT_EQ(JsonSetMember(object.get(), "a", json_integer(2)), 0);
  EXPECT_EQ(json_integer_value(json_object_get(object.get(), "a")), 2);
  // Neither a null value nor a name that is not UTF-8 may leave a member behind, so the size below
  // is still 1.
  EXPECT_EQ(JsonSetMember(object.get(), "b", nullptr), -1);
  EXPECT_EQ(JsonSetMember(object.get(), "\xff", json_integer(3)), -1);
  EXPECT_EQ(json_object_size(object.get()), 1u);
}

TEST(DumpJson, WritesTheServiceTextForm) {
  struct Case {
    json_t* value;
    const char* text;
  } cases[] = {
      {json_integer(-17), "-17"},
      {json_string("a/b"), "\"a\\/b\""},
      {json_string("\"\\\b\f\n\r\t"), "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
      {json_string("\x01\x1a\x1f"), "\"\\u0001\\u001a\\u001f\""},
      // Text that only looks like an escape keeps its letters.
      {json_string("\\u001F\x1f"), "\"\\\\u001F\\u001f\""},
      {json_string("\xC3\xA9\xF0\x9D\x84\x9E"), "\"\xC3\xA9\xF0\x9D\x84\x9E\""},
      {json_pack("[i,{s:[]},s]", 1, "k", "\x0b"), "[1,{\"k\":[]},\"\\u000b\"]"},
  };
  // The table owns one reference to each value, released once its text has been compared.
  for (Case& c : cases) {
    EXPECT_EQ(Dump(c.value), c.text);
    json_decref(c.value);
  }
  // Starts non-empty to show that a failed dump clears the text instead of leaving the old one.
  std::string text = "stale";
  EXPECT_FALSE(DumpJson(nullptr, text));
  EXPECT_EQ(text, "");
}

// The envelope through a connection: its exact bytes, the status text kept plain in
// the status line and escaped in the body.
class SendJsonReplyTest : public ::testing::Test {
 protected:
  // A hook that answers every request with one envelope.
  class CEnvelopeHook : public CApiHook {
   public:
    CEnvelopeHook(int status, const char16_t* text) : status(status), text(text) {}
    HRESULT HandleRequest(HttpMessage&, const char*, unsigned,
                          CAsyncHttpSocket& connection) override {
      connection.SendJsonReply(status, text);
      return 0;
    }
    int status;
    // Borrowed, not copied: the text has to outlive the hook. The tests pass string literals.
    const char16_t* text;
  };

  // Registers a hook for this one exchange and tears the hooks down again, so that the next case
  // is answered with its own envelope.
  std::string Answer(int status, const char16_t* text) {
    g_apiHooks.push_back({u"/e", new CEnvelopeHook(status, text)});
    std::string raw = MemoryExchange(MakeRequest("GET", "/e"));
    DestroyApiHooks();
    return raw;
  }
};

TEST_F(SendJsonReplyTest, WritesStatusLineHeadersAndEnvelope) {
  struct Case {
    int status;
    const char16_t* text;
    const char* statusLine;
    const char* body;
  } cases[] = {
      {204, u"No content", "HTTP/1.1 204 No content", "{\"status\":204,\"error\":\"No content\"}"},
      {400, u"a/b \u00E9", "HTTP/1.1 400 a/b \xC3\xA9",
       "{\"status\":400,\"error\":\"a\\/b \xC3\xA9\"}"},
      {-3, u"", "HTTP/1.1 -3 ", "{\"status\":-3,\"error\":\"\"}"},
  };
  for (const Case& c : cases) {
    // The status is written as a signed number without a range check, so -3 reaches the status
    // line. An empty text still leaves the space after the number.
    Reply reply = ParseReply(Answer(c.status, c.text));
    EXPECT_EQ(reply.statusLine, c.statusLine);
    // Comparing the whole list also pins the order of the headers and rules out extra ones.
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Connection", "Close"},
        {"Content-Type", "application/json"},
        {"Content-Length", std::to_string(strlen(c.body))}};
    EXPECT_EQ(reply.headers, headers) << c.statusLine;
    // Members may come in any order; the compact length is fixed.
    JsonPtr expected{ParseJson(c.body)};
    JsonPtr body{reply.Json()};
    // json_equal is false for a null argument, so a body that is not JSON fails here without a
    // crash.
    EXPECT_TRUE(json_equal(body.get(), expected.get())) << reply.body;
    // json_equal sees decoded text, where "a/b" and "a\/b" are the same. The length tells them
    // apart, and it also shows stray white space.
    EXPECT_EQ(reply.body.size(), strlen(c.body));
  }
}

}  // namespace
