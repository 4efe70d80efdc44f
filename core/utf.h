// UTF-8 <-> UTF-16 conversion for the edges of the service (HTTP bytes, JSON text).
#pragma once

#include <cstdint>
#include <string>

namespace qor {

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

}  // namespace qor
