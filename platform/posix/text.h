// UTF-16 to UTF-8 for the strings this layer hands to the system (paths, names).
#pragma once

#include <string>

namespace posix {

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const char16_t* text);
std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);

}  // namespace posix
