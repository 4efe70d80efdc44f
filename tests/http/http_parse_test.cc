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

std::u16string DecodeWide(const std::string& bytes) {
  char* out = nullptr;
  if (FAILED(UrlDecode(bytes.c_str(), &out))) return {};
  std::u16string wide = qor::Utf8ToWideString(out);
  delete[] out;
  return wide;
}

TEST(UrlDecodeTest, DecodesEscapesAndPlus) {
  const std::pair<const char*, std::string> cases[] = {
      {"/%zz%41", "/zA"},      // a broken escape loses "%" and one byte
      {"/abc%", "/abc"},       // a "%" at the end is dropped
      {"/abc%4", "/abc"},      // so is a "%" with one digit before the end
      {"%%41", "41"},          // "%%" is a broken escape
      {"a+b%2Bc", "a b+c"},    // "+" is a space, an escaped "+" is not
      {"%c3%A9", "\xC3\xA9"},  // either case of hex digit
      {"x%00y", "x"},          // a decoded zero ends the text
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(Decode(input), expected) << input;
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
      expected.emplace_back(DecodeWide((*it)[1].str()), DecodeWide((*it)[2].str()));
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

TEST(ParseContentLengthTest, ReadsLikeADecimalConversion) {
  const std::pair<const char*, int32_t> cases[] = {
      {"5", 5},
      {" \t+7", 7},
      {"-3", -3},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"+-5", 0},
      {"0x10", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ParseContentLength(text, strlen(text)), expected) << text;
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

TEST(FindHeaderEndTest, StopsAtAZeroByte) {
  const std::string plain = "GET / HTTP/1.1\r\nA: b\r\n\r\nbody";
  EXPECT_EQ(FindHeaderEnd(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), 20);
  const std::string zero = std::string("GET /\0 HTTP/1.1\r\n\r\n", 19);
  EXPECT_EQ(FindHeaderEnd(reinterpret_cast<const uint8_t*>(zero.data()), zero.size()), -1);
  const std::string bareFeeds = "GET / HTTP/1.1\n\n";
  EXPECT_EQ(FindHeaderEnd(reinterpret_cast<const uint8_t*>(bareFeeds.data()), bareFeeds.size()),
            -1);
}

HttpMessage ParseBlock(const std::string& block, int32_t* contentLength = nullptr) {
  HttpMessage message;
  int32_t length = 0;
  const auto* data = reinterpret_cast<const uint8_t*>(block.data());
  int64_t end = FindHeaderEnd(data, block.size());
  EXPECT_GE(end, 0);
  if (end >= 0) ParseHeaderBlock(data, static_cast<size_t>(end), message, length);
  if (contentLength) *contentLength = length;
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
    HttpMessage m = ParseBlock(std::string(c.line) + "\r\n\r\n");
    EXPECT_EQ(m.method, c.method) << c.line;
    EXPECT_EQ(m.path, c.path) << c.line;
    EXPECT_EQ(m.version, c.version) << c.line;
    EXPECT_TRUE(m.headers.empty()) << c.line;
  }
}

// The version goes back out in the status line, so only "HTTP/" digits "." digits
// is accepted; the fields are filled all the same.
TEST(ParseHeaderBlockTest, AcceptsOnlyAnHttpVersionWithDigits) {
  const struct {
    std::string line;
    bool accepted;
  } cases[] = {
      {"GET / HTTP/1.1", true},
      {"GET / HTTP/1.0", true},
      {"GET / HTTP/2.0", true},
      {"GET / HTTP/10.23", true},
      {"GET / HTTP/1.1 extra", true},
      {"GET / HTTP/1.1\nX-Injected: yes", false},
      {"GET / HTTP/1.1\rX-Injected: yes", false},
      {"GET / HTTP/1.1\n", false},
      {"GET / HTTP/1.1\t", false},
      {"GET /", false},
      {"", false},
      {"GET / http/1.1", false},
      {"GET / HTTP/1", false},
      {"GET / HTTP/.1", false},
      {"GET / HTTP/1.", false},
      {"GET / HTTP/1.1.1", false},
      {"GET / HTTP/+1.1", false},
      {"GET / HTTP/1.-1", false},
      {"GET / HTTP/\xD9\xA1.\xD9\xA1", false},  // Arabic-Indic digits
      {std::string("GET / HTTP/1.1\0", 15), false},
  };
  for (const auto& c : cases) {
    HttpMessage message;
    int32_t length = 0;
    std::string block = c.line + "\r\nContent-Length: 3\r\n\r\n";
    EXPECT_EQ(ParseHeaderBlock(reinterpret_cast<const uint8_t*>(block.data()), c.line.size() + 19,
                               message, length),
              c.accepted)
        << c.line;
    EXPECT_EQ(length, 3) << c.line;
  }
}

TEST(ParseHeaderBlockTest, KeepsHeaderWhitespaceAsSent) {
  int32_t length = -1;
  HttpMessage m = ParseBlock(
      "GET / HTTP/1.1\r\n"
      "Host:   h \r\n"
      "Name : v\t\r\n"
      "NoColon\r\n"
      "Empty:\r\n"
      "Bare\nFeed: x\r\n"
      "X: a:b\r\n\r\n",
      &length);
  EXPECT_EQ(ToPairs(m.headers), (Pairs{{u"Host", u"h "},
                                       {u"Name ", u"v\t"},
                                       {u"NoColon", u""},
                                       {u"Empty", u""},
                                       {u"Bare\nFeed", u"x"},
                                       {u"X", u"a:b"}}));
  EXPECT_EQ(length, 0);
}

TEST(ParseHeaderBlockTest, LastContentLengthCountsInAnyCase) {
  int32_t length = 0;
  ParseBlock("POST / HTTP/1.1\r\ncontent-length: 5\r\nCONTENT-LENGTH: 7\r\n\r\n", &length);
  EXPECT_EQ(length, 7);
  ParseBlock("POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", &length);
  EXPECT_EQ(length, 0);  // the space makes it another header
}

TEST(ParseHeaderBlockTest, ConvertsInvalidUtf8WithReplacements) {
  HttpMessage m = ParseBlock("GET /%FF HTTP/1.1\r\nN\xFF: \xC3\r\n\r\n");
  EXPECT_EQ(m.path, u"/\uFFFD");
  EXPECT_EQ(ToPairs(m.headers), (Pairs{{u"N\uFFFD", u"\uFFFD"}}));
}

}  // namespace
