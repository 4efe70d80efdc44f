#include "http/http_parse.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "core/utf.h"

namespace {

std::u16string Wide(std::string_view bytes) {
  return qor::Utf8ToWideString(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// UrlDecode into a wide string; a failed decode (empty text) gives empty text.
std::u16string DecodedWide(std::string_view bytes) {
  std::string text(bytes);
  char* decoded = nullptr;
  if (FAILED(UrlDecode(text.c_str(), &decoded))) return {};
  std::u16string wide = qor::Utf8ToWideString(decoded);
  delete[] decoded;
  return wide;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The characters of "[\w+%]" under the classic locale.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '%';
}

// "HTTP/" 1*DIGIT "." 1*DIGIT
bool IsHttpVersion(std::string_view token) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (token.substr(0, kPrefix.size()) != kPrefix) return false;
  token.remove_prefix(kPrefix.size());
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto digits = [](std::string_view run) {
    return !run.empty() && run.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(token.substr(0, dot)) && digits(token.substr(dot + 1));
}

// False when the version is not acceptable; the fields are filled either way.
bool ParseRequestLine(std::string_view line, HttpMessage& request) {
  std::string_view tokens[3];
  size_t count = 0;
  size_t pos = 0;
  while (count < 3) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) break;
    size_t stop = line.find(' ', pos);
    if (stop == std::string_view::npos) stop = line.size();
    tokens[count++] = line.substr(pos, stop - pos);
    pos = stop;
  }
  request.method = Wide(tokens[0]);
  std::string_view target = tokens[1];
  size_t question = target.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    ParseQueryString(query.data(), query.size(), request.params);
    target = target.substr(0, question);
  }
  request.path = DecodedWide(target);
  request.version = Wide(tokens[2]);
  return IsHttpVersion(tokens[2]);
}

void ParseHeaderLine(std::string_view line, HttpMessage& request, int32_t& contentLength) {
  std::string_view name = line, value;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(' ');
    value.remove_prefix(start == std::string_view::npos ? value.size() : start);
  }
  HttpField field{Wide(name), Wide(value)};
  if (EqualsAsciiNoCase(field.name, u"Content-Length"))
    contentLength = ParseContentLength(value.data(), value.size());
  request.headers.push_back(std::move(field));
}

}  // namespace

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x += 32;
    if (y >= u'A' && y <= u'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

int64_t FindHeaderEnd(const uint8_t* data, size_t length) {
  if (data == nullptr) return -1;
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = memchr(text, 0, length);
  size_t size = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : length;
  size_t end = std::string_view(text, size).find("\r\n\r\n");
  return end == std::string_view::npos ? -1 : static_cast<int64_t>(end);
}

bool ParseHeaderBlock(const uint8_t* data, size_t end, HttpMessage& request,
                      int32_t& contentLength) {
  std::string_view block(reinterpret_cast<const char*>(data), end + 4);
  bool acceptable = false;
  size_t pos = 0;
  for (;;) {
    size_t crlf = block.find("\r\n", pos);
    if (crlf == std::string_view::npos || crlf > end) break;
    std::string_view line = block.substr(pos, crlf - pos);
    if (pos == 0)
      acceptable = ParseRequestLine(line, request);
    else
      ParseHeaderLine(line, request, contentLength);
    pos = crlf + 2;
  }
  return acceptable;
}

int32_t ParseContentLength(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // One past the 32-bit range is enough to know that the value clamps.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 2;
  int64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value < kLimit) value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

HRESULT UrlDecode(const char* text, char** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (text == nullptr || *text == '\0') return E_INVALIDARG;
  char* result = new char[strlen(text) + 1];
  size_t n = 0;
  for (const char* p = text; *p;) {
    if (*p == '%') {
      int high = HexValue(p[1]);
      int low = high < 0 ? -1 : HexValue(p[2]);
      if (low >= 0) {
        result[n++] = static_cast<char>(high << 4 | low);
        p += 3;
      } else {
        // A broken escape loses the "%" and the byte after it, never the terminator.
        p += p[1] ? 2 : 1;
      }
    } else {
      result[n++] = *p == '+' ? ' ' : *p;
      ++p;
    }
  }
  result[n] = '\0';
  *out = result;
  return S_OK;
}

// The matches of "([\w+%]+)=([^&]*)" as a regex iterator yields them, found by a
// linear scan: the regex engine recurses once per matched character and retries
// every start position, so a long query would exhaust the stack or the time.
// A name cannot contain "=", so a match starts at the first name character of a
// run (from the search position) that ends right at an "=".
int ParseQueryString(const char* query, size_t length, std::deque<HttpField>& params) {
  params.clear();
  if (query == nullptr) return 0;
  std::string_view text(query, length);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    while (pos < text.size() && IsNameChar(text[pos])) ++pos;
    if (pos == start || pos == text.size() || text[pos] != '=') {
      if (pos == start) ++pos;
      continue;
    }
    size_t valueStart = pos + 1;
    size_t valueEnd = text.find('&', valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = text.size();
    params.push_back({DecodedWide(text.substr(start, pos - start)),
                      DecodedWide(text.substr(valueStart, valueEnd - valueStart))});
    pos = valueEnd;
  }
  return static_cast<int>(params.size());
}
