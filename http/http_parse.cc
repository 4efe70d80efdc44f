/*
 * Turns the raw bytes of a request's header block into an HttpMessage, and holds the decoding that
 * this needs. ParseHeaderBlock cuts the block into lines; the first gives method, path, query and
 * version, the others one field each. Text is split while still encoded and decoded afterwards, so
 * an escaped separator stays data. No state outlives a call: results go to the caller's message,
 * deque or pointer.
 */
#include "http/http_parse.h"

#include <cstring>
#include <string_view>

#include "core/utf.h"

namespace {

std::u16string Wide(std::string_view bytes) {
  return qor::Utf8ToWideString(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Gives -1 for a character that is no hex digit, which DecodedBytes relies on to spot a broken
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes and "+" as UrlDecode does, keeping decoded zero bytes.
std::string DecodedBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%') {
      // Both digits are bounds-checked, so an escape cut off by the end of the text counts as
      // broken. "%41" gives 4 and 1, thus 4 << 4 | 1 = 65, "A"; "%zz" leaves just the last "z".
      int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = high < 0 || i + 2 >= text.size() ? -1 : HexValue(text[i + 2]);
      if (low >= 0) {
        out += static_cast<char>(high << 4 | low);
        i += 3;
      } else {
        // A broken escape loses the "%" and the byte after it.
        i += 2;
      }
    } else {
      // Only a literal "+" becomes a space; one written as "%2B" was decoded above and stays a
      // plus.
      out += c == '+' ? ' ' : c;
      ++i;
    }
  }
  return out;
}

// The characters of "[\w+%]" under the classic locale.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '%';
}

void ParseRequestLine(std::string_view line, HttpMessage& request) {
  std::string_view tokens[3];
  size_t count = 0;
  size_t pos = 0;
  // Runs of spaces count as one separator. Tokens that are missing stay empty, and whatever
  // follows the third is ignored.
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
    // The query is passed on undecoded, so that "%26" inside a value cannot split it. Without a
    // "?" the params are left as they were.
    ParseQueryString(query.data(), query.size(), request.params);
    target = target.substr(0, question);
  }
  request.path = UrlDecodeWide(target);
  request.version = Wide(tokens[2]);
}

void ParseHeaderLine(std::string_view line, HttpMessage& request) {
  // A line without a colon becomes a field whose name is the whole line and whose value is empty.
  std::string_view name = line, value;
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(' ');
    value.remove_prefix(start == std::string_view::npos ? value.size() : start);
  }
  request.headers.push_back({Wide(name), Wide(value)});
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

bool ParseHeaderBlock(std::string_view block, HttpMessage& request) {
  bool first = true;
  while (!block.empty()) {
    size_t feed = block.find('\n');
    std::string_view line = block.substr(0, feed);
    // The npos case is needed for a last line without a line feed: npos + 1 wraps to 0, nothing
    // would be removed and the loop would not end.
    block.remove_prefix(feed == std::string_view::npos ? block.size() : feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The explicit length keeps the zero byte in the search set. Lines before a refused one are
    // already stored in the request.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return false;
    if (first)
      ParseRequestLine(line, request);
    else
      ParseHeaderLine(line, request);
    first = false;
  }
  return true;
}

HttpVersion ClassifyVersion(std::u16string_view version) {
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  // The size test comes first, so the indexes are in range; "HTTP/1.10" fails it and is Malformed.
  if (version.size() != 8 || version.substr(0, 5) != u"HTTP/" || !digit(version[5]) ||
      version[6] != u'.' || !digit(version[7]))
    return HttpVersion::Malformed;
  return version[5] == u'1' ? HttpVersion::Http1 : HttpVersion::Unsupported;
}

std::u16string UrlDecodeWide(std::string_view text) {
  std::string decoded = DecodedBytes(text);
  return qor::Utf8ToWideString(decoded.data(), static_cast<int32_t>(decoded.size()));
}

HRESULT UrlDecode(const char* text, char** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (text == nullptr || *text == '\0') return E_INVALIDARG;
  std::string decoded = DecodedBytes(text);
  char* result = new char[decoded.size() + 1];
  memcpy(result, decoded.c_str(), decoded.size() + 1);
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
      // Step over a character only when no name was read, or the scan would stall. After a run
      // without "=", pos already stands on the character that ended it.
      if (pos == start) ++pos;
      continue;
    }
    size_t valueStart = pos + 1;
    size_t valueEnd = text.find('&', valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = text.size();
    params.push_back({UrlDecodeWide(text.substr(start, pos - start)),
                      UrlDecodeWide(text.substr(valueStart, valueEnd - valueStart))});
    // Resumes on the "&", which the next round skips. In "a=1&b=2" the first value is [2, 3), and
    // the scan goes on at 3.
    pos = valueEnd;
  }
  return static_cast<int>(params.size());
}
