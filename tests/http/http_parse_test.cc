// The parsing functions on their own: decoding, query strings, header lines.
#include "http/http_parse.h"

#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/utf.h"

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

Pairs ToPairs(const std::deque<HttpField>& fields) {
  Pairs pairs;
  for (const HttpField& f : fields) pairs.emplace_back(f.name, f.value);
  return pairs;
}

Pairs Query(const std::string& query) {
  std::deque<HttpField> params;
  int n = ParseQueryString(query.data(), query.size(), params);
  EXPECT_EQ(n, static_cast<int>(params.size()));
  return ToPairs(params);
}

std::string Decode(const char* text) {
  char* out = nullptr;
  EXPECT_EQ(UrlDecode(text, &out), S_OK);
  std::string result = out ? out : "<null>";
  delete[] out;
  return result;
}

TEST(UrlDecodeTest, DecodesEscapesAndPlus) {
  const std::pair<const char*, std::string> cases[] = {
      {"/%zz%41", "/zA"},      // a broken escape loses "%" and one byte
      {"/abc%", "/abc"},       // a "%" at the end is dropped
      {"/abc%4", "/abc"},      // so is a "%" with one digit before the end
      {"%%41", "41"},          // "%%" is a broken escape
      {"a+b%2Bc", "a b+c"},    // "+" is a space, an escaped "+" is not
      {"%c3%A9", "\xC3\xA9"},  // either case of hex digit
      {"x%00y", "x"},          // a decoded zero ends the terminated text
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(Decode(input), expected) << input;
    EXPECT_EQ(qor::WideToUtf8String(UrlDecodeWide(input).c_str()), expected) << input;
  }
  EXPECT_EQ(UrlDecodeWide("x%00y"), std::u16string(u"x\0y", 3));
}

TEST(UrlDecodeTest, RejectsNullAndEmpty) {
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(UrlDecode(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(UrlDecode("", &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(UrlDecode("a", nullptr), E_INVALIDARG);
}

TEST(ParseQueryStringTest, Quirks) {
  const std::pair<const char*, Pairs> cases[] = {
      {"a=1&&b=&=3&c", {{u"a", u"1"}, {u"b", u""}}},
      {"x=a=b", {{u"x", u"a=b"}}},
      {"net.class=1", {{u"class", u"1"}}},
      {"q=1&q=2", {{u"q", u"1"}, {u"q", u"2"}}},
      {"a+b=%41+%zz", {{u"a b", u"A z"}}},
      {"%C3%A9=%E2%82%AC", {{u"\u00E9", u"\u20AC"}}},
      {"\xC3\xA9=1", {}},  // bytes outside ASCII are not name characters
      {"", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(Query(query), expected) << query;
}

TEST(ParseQueryStringTest, ReplacesEarlierParams) {
  std::deque<HttpField> params{{u"old", u"1"}};
  EXPECT_EQ(ParseQueryString("a=1", 3, params), 1);
  EXPECT_EQ(ToPairs(params), (Pairs{{u"a", u"1"}}));
}

// The scanner must yield exactly what the regular expression yields.
TEST(ParseQueryStringTest, MatchesTheRegularExpression) {
  std::regex pattern;
  pattern.imbue(std::locale::classic());
  pattern.assign(R"(([\w+%]+)=([^&]*))", std::regex::ECMAScript);
  const char alphabet[] = {'a', 'Z', '0', '9', '_', '+', '%',    '4',    '1',  'g', '=',
                           '=', '&', '&', '.', ' ', '-', '\xC3', '\xA9', '\t', '?', '#'};
  std::mt19937 random(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string query(random() % 40, ' ');
    for (char& c : query) c = alphabet[random() % sizeof alphabet];
    Pairs expected;
    for (std::sregex_iterator it(query.begin(), query.end(), pattern), end; it != end; ++it)
      expected.emplace_back(UrlDecodeWide((*it)[1].str()), UrlDecodeWide((*it)[2].str()));
    ASSERT_EQ(Query(query), expected) << "query: " << query;
  }
}

TEST(ParseQueryStringTest, HandlesVeryLongQueries) {
  // Hundreds of kilobytes in one value, and a name run that never reaches "=".
  std::string query = "a=" + std::string(400000, 'v') + "&" + std::string(400000, 'n') + "&b=2";
  Pairs pairs = Query(query);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].second.size(), 400000u);
  EXPECT_EQ(pairs[1], (std::pair<std::u16string, std::u16string>{u"b", u"2"}));
}

// Field names fold only ASCII letters: no other pair 0x20 apart, nothing beyond ASCII.
TEST(EqualsAsciiNoCaseTest, FoldsOnlyAsciiLetters) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } cases[] = {
      {u"Content-Length", u"cONTENT-lENGTH", true},
      {u"", u"", true},
      {u"@[", u"`{", false},
      {u"\u00E9", u"\u00C9", false},
      {u"key", u"keys", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsAsciiNoCase(c.a, c.b), c.equal) << int(c.a[0]);
    EXPECT_EQ(EqualsAsciiNoCase(c.b, c.a), c.equal) << int(c.a[0]);
  }
}

// The block's lines, without its empty last line.
HttpMessage ParseBlock(const std::string& block) {
  HttpMessage message;
  EXPECT_TRUE(ParseHeaderBlock(block, message)) << block;
  return message;
}

TEST(ParseHeaderBlockTest, SplitsTheRequestLineAtSpaces) {
  struct Case {
    const char* line;
    std::u16string method, path, version;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1", u"GET", u"/a", u"HTTP/1.1"},
      {"  GET   /a   HTTP/1.0  ", u"GET", u"/a", u"HTTP/1.0"},
      {"GET /a", u"GET", u"/a", u""},
      {"GET /a HTTP/1.1 extra", u"GET", u"/a", u"HTTP/1.1"},
      {"GET\t/a", u"GET\t/a", u"", u""},  // only 0x20 separates
      {"", u"", u"", u""},
      {"GET ?x=1 HTTP/1.1", u"GET", u"", u"HTTP/1.1"},
  };
  for (const Case& c : cases) {
    HttpMessage m = ParseBlock(std::string(c.line) + "\r\n");
    EXPECT_EQ(m.method, c.method) << c.line;
    EXPECT_EQ(m.path, c.path) << c.line;
    EXPECT_EQ(m.version, c.version) << c.line;
    EXPECT_TRUE(m.headers.empty()) << c.line;
  }
}

// A line ends at its line feed, with or without a CR before it; a CR anywhere else,
// or a zero byte, makes the block unreadable.
TEST(ParseHeaderBlockTest, LineEndsAndBytesThatBreakALine) {
  HttpMessage m = ParseBlock("GET / HTTP/1.1\nA: 1\r\nB: 2\n");
  EXPECT_EQ(m.version, u"HTTP/1.1");
  EXPECT_EQ(ToPairs(m.headers), (Pairs{{u"A", u"1"}, {u"B", u"2"}}));
  const std::string broken[] = {
      "GET / HTTP/1.1\rX-Injected: yes\r\n",
      "GET / HTTP/1.1\r\nA: 1\r\r\n",
      std::string("GET / HTTP/1.1\0\r\n", 17),
      std::string("GET / HTTP/1.1\r\nA: \0\r\n", 22),
  };
  for (const std::string& block : broken) {
    HttpMessage message;
    EXPECT_FALSE(ParseHeaderBlock(block, message)) << block;
  }
}

// The version goes back out in the status line: only "HTTP/" digit "." digit may.
TEST(ClassifyVersionTest, OnlyHttpDigitDotDigit) {
  const std::pair<const char16_t*, HttpVersion> cases[] = {
      {u"HTTP/1.1", HttpVersion::Http1},
      {u"HTTP/1.0", HttpVersion::Http1},
      {u"HTTP/1.9", HttpVersion::Http1},
      {u"HTTP/2.0", HttpVersion::Unsupported},
      {u"HTTP/0.9", HttpVersion::Unsupported},
      {u"HTTP/10.23", HttpVersion::Malformed},
      {u"HTTP/1.10", HttpVersion::Malformed},
      {u"", HttpVersion::Malformed},
      {u"http/1.1", HttpVersion::Malformed},
      {u"HTTP/1", HttpVersion::Malformed},
      {u"HTTP/.1", HttpVersion::Malformed},
      {u"HTTP/1.", HttpVersion::Malformed},
      {u"HTTP/+1.1", HttpVersion::Malformed},
      {u"HTTP/1.1\t", HttpVersion::Malformed},
      {u"HTTP/\u0661.\u0661", HttpVersion::Malformed},  // Arabic-Indic digits
  };
  for (const auto& [version, verdict] : cases)
    EXPECT_EQ(ClassifyVersion(version), verdict) << qor::WideToUtf8String(version);
}

TEST(ParseHeaderBlockTest, KeepsHeaderWhitespaceAsSent) {
  HttpMessage m = ParseBlock(
      "GET / HTTP/1.1\r\n"
      "Host:   h \r\n"
      "Name : v\t\r\n"
      "NoColon\r\n"
      "Empty:\r\n"
      "X: a:b\r\n");
  EXPECT_EQ(ToPairs(m.headers), (Pairs{{u"Host", u"h "},
                                       {u"Name ", u"v\t"},
                                       {u"NoColon", u""},
                                       {u"Empty", u""},
                                       {u"X", u"a:b"}}));
}

// A decoded zero stays in the path and the parameters, so that no two different
// texts come out the same.
TEST(ParseHeaderBlockTest, DecodedZeroBytesStay) {
  HttpMessage m = ParseBlock("GET /a%00b?id=nul%00x&n%00=1 HTTP/1.1\r\n");
  EXPECT_EQ(m.path, std::u16string(u"/a\0b", 4));
  EXPECT_EQ(ToPairs(m.params),
            (Pairs{{u"id", std::u16string(u"nul\0x", 5)}, {std::u16string(u"n\0", 2), u"1"}}));
}

TEST(ParseHeaderBlockTest, ConvertsInvalidUtf8WithReplacements) {
  HttpMessage m = ParseBlock("GET /%FF HTTP/1.1\r\nN\xFF: \xC3\r\n");
  EXPECT_EQ(m.path, u"/\uFFFD");
  EXPECT_EQ(ToPairs(m.headers), (Pairs{{u"N\uFFFD", u"\uFFFD"}}));
}

}  // namespace
