// Request parsing as plain functions over a byte buffer, so that every split point
// of the input can be tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "http/http_message.h"
#include "platform/win_types.h"

// The header block, its empty last line included, must end within this many bytes;
// it bounds the memory a client can hold before its request is known.
constexpr uint32_t kMaxHeaderBlock = 16384;
// Header fields in one block at most. Each field is a node and two texts once
// parsed, so many short lines would make a block cost far more than its bytes.
constexpr uint32_t kMaxHeaderFields = 100;

// Field names compare so: equal when only the case of ASCII letters differs.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);

// Parses the lines of a header block (without its empty last line) into `request`:
// the request line, then one field per line. A line ends at a line feed, which may
// follow a CR. False when a line holds a CR elsewhere or a zero byte: such bytes
// could end a line for one reader and not for another.
bool ParseHeaderBlock(std::string_view block, HttpMessage& request);

// The verdict on a request's version, which the reply's status line echoes.
enum class HttpVersion {
  Http1,        // "HTTP/1." and a digit
  Unsupported,  // "HTTP/" digit "." digit with a major version other than 1
  Malformed,    // anything else, which must not be echoed
};
HttpVersion ClassifyVersion(std::u16string_view version);

// Decodes "%XX" escapes and "+" into a new zero-terminated string in `out`
// (released with delete[]). E_INVALIDARG with a null `out` for a null or empty text.
HRESULT UrlDecode(const char* text, char** out);

// The same decoding into UTF-16, keeping decoded zero bytes: "a%00b" must not pass
// for "a".
std::u16string UrlDecodeWide(std::string_view text);

// Replaces `params` with the "name=value" pairs of `query`, decoded; returns their
// number. A name is the run of ASCII letters, digits, "_", "+" and "%" just before an
// "="; a value runs to the next "&".
int ParseQueryString(const char* query, size_t length, std::deque<HttpField>& params);
