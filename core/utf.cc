#include "core/utf.h"

#include <algorithm>
#include <cstring>

#include "core/ascii_run.h"

namespace qor {

namespace {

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

// `out` has room for n units: no input gives more units than bytes.
size_t DecodeUtf8(const uint8_t* p, size_t n, char16_t* out) {
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      size_t run = WidenAscii(reinterpret_cast<const char*>(p + i), n - i, out + units);
      i += run;
      units += run;
      if (i == n) break;
    }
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

size_t Utf8Size(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The UTF-8 of `n` units, written to `out` or, when it is null, only measured; returns
// its bytes.
size_t EncodeUtf8(const char16_t* text, size_t n, char* out) {
  size_t m = 0;
  for (size_t i = 0; i < n;) {
    size_t run = NarrowAscii(text + i, n - i, out ? out + m : nullptr);
    i += run;
    m += run;
    if (i == n) break;
    const char16_t* p = text + i;
    uint32_t c = NextCodePoint(p);
    i = static_cast<size_t>(p - text);
    if (out) PutUtf8(out + m, c);
    m += Utf8Size(c);
  }
  return m;
}

}  // namespace

char16_t* Utf8ToWide(const char* source, int32_t count) {
  if (source == nullptr) return new char16_t[8]();
  size_t n = count < 0 ? strlen(source) : static_cast<size_t>(count);
  // Every byte yields at most one unit (four-byte sequences yield two), so this is
  // always room for the text and at least one zero.
  size_t size = ((n + 1) & ~size_t{7}) + 8;
  char16_t* out = new char16_t[size];
  // Zeroed after the text only: the fast path writes whole blocks past it.
  size_t units = DecodeUtf8(reinterpret_cast<const uint8_t*>(source), n, out);
  std::fill(out + units, out + size, u'\0');
  return out;
}

char* WideToUtf8(const char16_t* text) {
  if (text == nullptr) return new char[16]();
  const size_t n = std::char_traits<char16_t>::length(text);
  const size_t m = EncodeUtf8(text, n, nullptr) + 1;  // with the terminator
  size_t size = ((m + 1) & ~size_t{15}) + 16;
  char* out = new char[size]();
  EncodeUtf8(text, n, out);
  return out;
}

std::u16string Utf8ToWideString(const char* source, int32_t count) {
  if (source == nullptr) return {};
  size_t n = count < 0 ? strlen(source) : static_cast<size_t>(count);
  std::u16string out(n, u'\0');
  out.resize(DecodeUtf8(reinterpret_cast<const uint8_t*>(source), n, out.data()));
  return out;
}

std::string WideToUtf8String(const char16_t* text) {
  char* bytes = WideToUtf8(text);
  std::string out(bytes);
  delete[] bytes;
  return out;
}

}  // namespace qor
