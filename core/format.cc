/*
 * Formats UTF-16 text in one pass over the format, handing each unit to a sink chosen by the
 * caller. Measuring uses a sink that drops the units and writing uses one that stores them up to a
 * limit, so both follow the same conversion rules. FormatString runs the two in turn to size its
 * string exactly.
 */
#include "core/format.h"

#include <cinttypes>
#include <cstdio>

namespace qor {

namespace {

// Feeds every unit of the result to `sink`; returns the unit count or -1.
template <typename Sink>
int Run(const char16_t* format, va_list args, Sink sink) {
  if (format == nullptr) return -1;
  int count = 0;
  auto put = [&](char16_t c) {
    sink(c);
    ++count;
  };
  auto putAscii = [&](const char* s) {
    while (*s) put(static_cast<char16_t>(*s++));
  };
  // Enough for the longest number, a 64-bit value of 20 characters with its terminator.
  char number[32];
  for (const char16_t* p = format; *p; ++p) {
    if (*p != u'%') {
      put(*p);
      continue;
    }
    ++p;
    switch (*p) {
      case u'%':
        put(u'%');
        break;
      case u's': {
        const char16_t* s = va_arg(args, const char16_t*);
        if (s == nullptr) {
          putAscii("(null)");
        } else {
          while (*s) put(*s++);
        }
        break;
      }
      case u'd':
        snprintf(number, sizeof number, "%d", va_arg(args, int));
        putAscii(number);
        break;
      case u'u':
        snprintf(number, sizeof number, "%u", va_arg(args, unsigned));
        putAscii(number);
        break;
      case u'l':
        // The tests run left to right, so p[2] is read only when p[1] is a unit of the format and
        // not its terminator.
        if (p[1] == u'u') {
          ++p;
          snprintf(number, sizeof number, "%lu", va_arg(args, unsigned long));
        } else if (p[1] == u'l' && p[2] == u'd') {
          p += 2;
          snprintf(number, sizeof number, "%lld", va_arg(args, long long));
        } else {
          return -1;
        }
        putAscii(number);
        break;
      default:
        // A lone % at the end also lands here, with p on the terminator; returning keeps the loop
        // from stepping past it.
        return -1;
    }
  }
  return count;
}

}  // namespace

int FormatLengthV(const char16_t* format, va_list args) {
  return Run(format, args, [](char16_t) {});
}

int FormatLength(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatLengthV(format, args);
  va_end(args);
  return n;
}

int FormatV(char16_t* out, size_t capacity, const char16_t* format, va_list args) {
  if (out == nullptr || capacity == 0) return -1;
  size_t written = 0;
  int n = Run(format, args, [&](char16_t c) {
    // One place is kept for the terminator: with a capacity of 4, "hello" is stored as "hel" and
    // FormatV returns 3, not 5.
    if (written + 1 < capacity) out[written++] = c;
  });
  out[written] = 0;
  return n < 0 ? -1 : static_cast<int>(written);
}

int Format(char16_t* out, size_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatV(out, capacity, format, args);
  va_end(args);
  return n;
}

int wsprintfW(char16_t* out, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatV(out, kWsprintfLimit, format, args);
  va_end(args);
  return n;
}

std::u16string FormatString(const char16_t* format, ...) {
  va_list args, copy;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(copy, args);
  std::u16string text;
  int n = FormatLengthV(format, args);
  if (n > 0) {
    text.resize(static_cast<size_t>(n));
    // The extra unit of capacity is the string's own terminator, which FormatV overwrites with the
    // same zero.
    FormatV(text.data(), text.size() + 1, format, copy);
  }
  va_end(copy);
  va_end(args);
  return text;
}

}  // namespace qor
