// UTF-8 <-> UTF-16 conversion for the edges of the service (HTTP bytes, JSON text).
#pragma once

#include <cstdint>
#include <string>

namespace qor {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// Converts `count` bytes (-1: up to and including the terminating zero). The result
// is a new zero-filled array of ((n + 1) rounded down to a multiple of 8) + 8 units,
// released with delete[]; never null. Malformed input becomes U+FFFD.
char16_t* Utf8ToWide(const char* source, int32_t count = -1);

// Converts a terminated text. The result is a new zero-filled array of
// ((m + 1) rounded down to a multiple of 16) + 16 bytes, m being the UTF-8 size with
// its terminator; released with delete[]; never null. Unpaired surrogates become
// U+FFFD.
char* WideToUtf8(const char16_t* text);

// Owning forms for code that wants strings.
std::u16string Utf8ToWideString(const char* source, int32_t count = -1);
std::string WideToUtf8String(const char16_t* text);

// The code point at `p`, which moves past it: surrogates are paired and an unpaired
// one is U+FFFD.
inline uint32_t NextCodePoint(const char16_t*& p) {
  uint32_t c = *p++;
  if (c >= 0xD800 && c <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF)
    return 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
  return c >= 0xD800 && c <= 0xDFFF ? kReplacementCharacter : c;
}

// Writes the UTF-8 bytes of code point `c` (at most 4) and returns their end.
inline char* PutUtf8(char* out, uint32_t c) {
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

}  // namespace qor
