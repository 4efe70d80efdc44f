// The UTF-8 / UTF-16 converters and the JSON string writer as they were before their
// fast paths, kept as the reference the fast ones must match on every input.
#pragma once

#include <cstdint>
#include <string>

namespace reference {

char16_t* Utf8ToWide(const char* source, int32_t count = -1);
char* WideToUtf8(const char16_t* text);
std::u16string Utf8ToWideString(const char* source, int32_t count = -1);
void AppendJsonString(std::string& out, const char16_t* text);

}  // namespace reference
