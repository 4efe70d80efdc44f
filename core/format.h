// printf-style formatting of UTF-16 text. Conversions: %s (UTF-16 text; null prints
// "(null)"), %d, %u, %lu, %lld and %%. Any other conversion is a format error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace qor {

// Number of units the text needs, without terminator; -1 on a format error.
int FormatLengthV(const char16_t* format, va_list args);
int FormatLength(const char16_t* format, ...);

// Writes at most capacity - 1 units and a terminator. Returns the units written
// (without terminator), or -1 on a format error (out then holds the text up to it).
int FormatV(char16_t* out, size_t capacity, const char16_t* format, va_list args);
int Format(char16_t* out, size_t capacity, const char16_t* format, ...);

// The bounded form of wsprintfW: `out` must hold 1024 units; a longer text is cut
// at 1023 units plus the terminator.
constexpr size_t kWsprintfLimit = 1024;
int wsprintfW(char16_t* out, const char16_t* format, ...);

// The whole text as a string; empty on a format error.
std::u16string FormatString(const char16_t* format, ...);

}  // namespace qor
