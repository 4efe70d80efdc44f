#include "http/json_reply.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <new>

#include "core/utf.h"
#include "http/http_socket.h"

namespace {

// Room in the writer's chunk for the longest output of one code point ("\u001f").
constexpr size_t kLongestEscape = 6;

}  // namespace

bool AppendJsonText(std::string& out, const char16_t* text, size_t length) {
  const char16_t* const last = text + length;
  // Written through a chunk on the stack: a list reply runs thousands of texts through
  // here, and growing the string byte by byte would cost more than the copy.
  char chunk[1024];
  char* const end = chunk + sizeof chunk;
  char* p = chunk;
  bool whole = true;
  while (text < last) {
    if (end - p <= static_cast<ptrdiff_t>(kLongestEscape)) {
      out.append(chunk, static_cast<size_t>(p - chunk));
      p = chunk;
    }
    // Plain ASCII, nearly all of most texts, as far as the chunk leaves room for one
    // more escape.
    char* const stop = end - kLongestEscape;
    while (p < stop && text < last && *text >= 0x20 && *text < 0x80 && *text != '"' &&
           *text != '\\' && *text != '/')
      *p++ = static_cast<char>(*text++);
    if (p == stop || text == last) continue;
    char16_t unit = *text;
    if (unit >= 0x80) {
      // A surrogate pairs only with a unit inside the range.
      uint32_t code = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF && text + 1 < last && text[1] >= 0xDC00 &&
          text[1] <= 0xDFFF) {
        code = qor::NextCodePoint(text);
      } else {
        ++text;
        if (unit >= 0xD800 && unit <= 0xDFFF) code = qor::kReplacementCharacter;
      }
      p = qor::PutUtf8(p, code);
      continue;
    }
    if (unit == 0) {
      whole = false;
      break;
    }
    ++text;
    const char* escape;
    switch (unit) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '/':
        escape = "\\/";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        const char unicode[kLongestEscape] = {'\\',           'u', '0', '0', kHex[unit >> 4],
                                              kHex[unit & 15]};
        p = std::copy(unicode, unicode + kLongestEscape, p);
        continue;
      }
    }
    *p++ = escape[0];
    *p++ = escape[1];
  }
  out.append(chunk, static_cast<size_t>(p - chunk));
  return whole;
}

void AppendJsonString(std::string& out, const char16_t* text) {
  if (text == nullptr) text = u"";
  out += '"';
  AppendJsonText(out, text, std::char_traits<char16_t>::length(text));
  out += '"';
}

void AppendJsonInteger(std::string& out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void CAsyncHttpSocket::SendJsonReply(int status, const char16_t* text) {
  if (text == nullptr) text = u"";
  std::string body;
  try {
    body = "{\"status\":";
    AppendJsonInteger(body, status);
    body += ",\"error\":";
    AppendJsonString(body, text);
    body += '}';
  } catch (const std::bad_alloc&) {
    body.clear();  // the reply still goes, without its body
  }
  AddResponseHeader(u"Connection", u"Close");
  AddResponseHeader(u"Content-Type", u"application/json");
  AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(body.size()));
  SendResponseHeaders(status, text);
  if (!body.empty()) SendBody(body.data(), static_cast<int32_t>(body.size()));
}
