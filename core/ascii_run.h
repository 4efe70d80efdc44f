// Runs of plain ASCII copied between UTF-8 and UTF-16 16 units at a time, for the
// conversions and the JSON text that carry large notes. Each function copies the
// longest leading run of units that need no other treatment and returns its length;
// the caller handles the unit that stopped it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor {

namespace ascii_run {

// In a JSON string, these bytes stand for themselves.
inline bool JsonPlainByte(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
// The writer also escapes the solidus.
inline bool JsonPlainUnit(char16_t c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/';
}

// The scalar forms, from unit `i` on: the whole run where there is no SSE2, the rest
// of it after the blocks where there is.
template <bool json>
inline size_t WidenFrom(size_t i, const char* in, size_t n, char16_t* out) {
  for (; i < n; ++i) {
    auto c = static_cast<uint8_t>(in[i]);
    if (json ? !JsonPlainByte(c) : c >= 0x80) break;
    if (out) out[i] = c;
  }
  return i;
}

template <bool json>
inline size_t NarrowFrom(size_t i, const char16_t* in, size_t n, char* out) {
  for (; i < n; ++i) {
    char16_t c = in[i];
    if (json ? !JsonPlainUnit(c) : c >= 0x80) break;
    if (out) out[i] = static_cast<char>(c);
  }
  return i;
}

#if defined(__SSE2__)
inline int TrailingZeros(unsigned mask) { return __builtin_ctz(mask); }

// Bit i set where byte i of the block is not ASCII (or, with `json`, not plain in a
// JSON string).
template <bool json>
inline unsigned SpecialBytes(__m128i block) {
  if (!json) return static_cast<unsigned>(_mm_movemask_epi8(block));
  // Signed: below 0x20 and from 0x80 on alike.
  __m128i special = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(block, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

template <bool json>
inline size_t WidenRun(const char* in, size_t n, char16_t* out) {
  size_t i = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; n - i >= 16; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    unsigned special = SpecialBytes<json>(block);
    if (out) {
      // The whole block is written; units past the run are overwritten later.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(block, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(block, zero));
    }
    if (special) return i + static_cast<size_t>(TrailingZeros(special));
  }
  return WidenFrom<json>(i, in, n, out);
}

// Whether all 8 units of the block are ASCII (or plain for the JSON writer).
template <bool json>
inline bool PlainUnits(__m128i block) {
  if (!json)
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, _mm_set1_epi16(-0x80)),
                                             _mm_setzero_si128())) == 0xFFFF;
  // Signed: units from 0x8000 on are negative and fail the first test.
  __m128i plain = _mm_and_si128(_mm_cmpgt_epi16(block, _mm_set1_epi16(0x1F)),
                                _mm_cmplt_epi16(block, _mm_set1_epi16(0x80)));
  __m128i special = _mm_or_si128(_mm_cmpeq_epi16(block, _mm_set1_epi16('"')),
                                 _mm_cmpeq_epi16(block, _mm_set1_epi16('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi16(block, _mm_set1_epi16('/')));
  return _mm_movemask_epi8(_mm_andnot_si128(special, plain)) == 0xFFFF;
}

template <bool json>
inline size_t NarrowRun(const char16_t* in, size_t n, char* out) {
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
    if (!PlainUnits<json>(low) || !PlainUnits<json>(high)) break;
    if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  return NarrowFrom<json>(i, in, n, out);
}
#else
// Both builds (x86-64 Linux and mingw) have SSE2; this keeps others correct.
template <bool json>
inline size_t WidenRun(const char* in, size_t n, char16_t* out) {
  return WidenFrom<json>(0, in, n, out);
}

template <bool json>
inline size_t NarrowRun(const char16_t* in, size_t n, char* out) {
  return NarrowFrom<json>(0, in, n, out);
}
#endif

}  // namespace ascii_run

// Bytes below 0x80, widened into `out`, which has room for n units: a whole block
// may be written past the run.
inline size_t WidenAscii(const char* in, size_t n, char16_t* out) {
  return ascii_run::WidenRun<false>(in, n, out);
}
// Bytes that stand for themselves inside a JSON string (0x20 to 0x7F but '"' and
// '\\'), widened into `out` as above, or only counted when `out` is null.
inline size_t WidenJsonPlain(const char* in, size_t n, char16_t* out) {
  return ascii_run::WidenRun<true>(in, n, out);
}
// Units below 0x80, narrowed into `out` (null: only counted); nothing past the run
// is written.
inline size_t NarrowAscii(const char16_t* in, size_t n, char* out) {
  return ascii_run::NarrowRun<false>(in, n, out);
}
// Units the JSON writer copies as they are: 0x20 to 0x7F but '"', '\\' and '/'.
inline size_t NarrowJsonPlain(const char16_t* in, size_t n, char* out) {
  return ascii_run::NarrowRun<true>(in, n, out);
}

}  // namespace qor
