#include "fuzz/http/conversion_reference.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reference {

namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// The code point at `p`, which moves past it: surrogates are paired and an unpaired
// one is U+FFFD.
uint32_t NextCodePoint(const char16_t*& p) {
  uint32_t c = *p++;
  if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF)
    return 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
  return c >= 0xD800 && c <= 0xDFFF ? kReplacementCharacter : c;
}

// Writes the UTF-8 bytes of code point `c` (at most 4) and returns their end.
char* PutUtf8(char* out, uint32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Decodes one sequence at `p` (with `n` bytes left). Returns the bytes used and the
// code point, or U+FFFD for the longest invalid prefix (at least one byte), so that
// every maximal ill-formed subsequence gives one replacement character.
size_t DecodeOne(const uint8_t* p, size_t n, uint32_t& code) {
  uint8_t b = p[0];
  if (b < 0x80) {
    code = b;
    return 1;
  }
  size_t need;
  uint32_t c;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    code = kReplacementCharacter;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) break;
    uint8_t t = p[i];
    if (t < lo || t > hi) break;
    lo = 0x80, hi = 0xBF;
    c = (c << 6) | (t & 0x3F);
  }
  if (i <= need) {
    code = kReplacementCharacter;
    return i;
  }
  code = c;
  return need + 1;
}

size_t DecodeUtf8(const uint8_t* p, size_t n, char16_t* out) {
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    uint32_t c;
    i += DecodeOne(p + i, n - i, c);
    if (c >= 0x10000) {
      c -= 0x10000;
      out[units++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[units++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out[units++] = static_cast<char16_t>(c);
    }
  }
  return units;
}

// Calls `put` with each code point of a terminated text, the terminator last (as 0).
template <typename Put>
void ForEachCodePoint(const char16_t* text, Put put) {
  for (const char16_t* p = text;;) {
    uint32_t c = NextCodePoint(p);
    put(c);
    if (c == 0) return;
  }
}

size_t Utf8Size(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

char16_t* Utf8ToWide(const char* source, int32_t count) {
  if (source == nullptr) return new char16_t[8]();
  size_t n = count < 0 ? strlen(source) : static_cast<size_t>(count);
  // Every byte yields at most one unit (four-byte sequences yield two), so this is
  // always room for the text and at least one zero.
  size_t size = ((n + 1) & ~size_t{7}) + 8;
  char16_t* out = new char16_t[size]();
  DecodeUtf8(reinterpret_cast<const uint8_t*>(source), n, out);
  return out;
}

char* WideToUtf8(const char16_t* text) {
  if (text == nullptr) return new char[16]();
  size_t m = 0;
  ForEachCodePoint(text, [&](uint32_t c) { m += Utf8Size(c); });
  size_t size = ((m + 1) & ~size_t{15}) + 16;
  char* out = new char[size]();
  char* end = out;
  ForEachCodePoint(text, [&](uint32_t c) { end = PutUtf8(end, c); });
  return out;
}

std::u16string Utf8ToWideString(const char* source, int32_t count) {
  if (source == nullptr) return {};
  size_t n = count < 0 ? strlen(source) : static_cast<size_t>(count);
  std::u16string out(n, u'\0');
  out.resize(DecodeUtf8(reinterpret_cast<const uint8_t*>(source), n, out.data()));
  return out;
}

namespace {

// Room in the writer's chunk for the longest output of one code point ("\u001f").
constexpr size_t kLongestEscape = 6;

}  // namespace

void AppendJsonString(std::string& out, const char16_t* text) {
  if (text == nullptr) text = u"";
  // Written through a chunk on the stack: a list reply runs thousands of texts through
  // here, and growing the string byte by byte would cost more than the copy.
  char chunk[1024];
  char* const end = chunk + sizeof chunk;
  char* p = chunk;
  *p++ = '"';
  for (;;) {
    if (end - p <= static_cast<ptrdiff_t>(kLongestEscape)) {
      out.append(chunk, static_cast<size_t>(p - chunk));
      p = chunk;
    }
    // Plain ASCII, nearly all of most texts, as far as the chunk leaves room for one
    // more escape.
    char* const stop = end - kLongestEscape;
    while (p < stop && *text >= 0x20 && *text < 0x80 && *text != '"' && *text != '\\' &&
           *text != '/')
      *p++ = static_cast<char>(*text++);
    if (p == stop) continue;
    char16_t unit = *text;
    if (unit >= 0x80) {
      p = PutUtf8(p, NextCodePoint(text));
      continue;
    }
    if (unit == 0) break;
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
  *p++ = '"';
  out.append(chunk, static_cast<size_t>(p - chunk));
}

}  // namespace reference
