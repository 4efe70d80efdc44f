// Request parsing as plain functions over a byte buffer, so that every split point
// of the input can be tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "http/http_message.h"
#include "platform/win_types.h"

// The header block must end within this many buffered bytes; it bounds both the
// memory a client can hold before its request is known and the terminator search.
constexpr uint32_t kMaxHeaderBlock = 16384;

// Field names compare so: equal when only the case of ASCII letters differs.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);

// Offset of the first "\r\n\r\n" in `data`, read as a zero-terminated string (a zero
// byte ends the search); -1 when there is none.
int64_t FindHeaderEnd(const uint8_t* data, size_t length);

// Parses the request line and the header lines of a block whose terminator starts
// at `end` into `request`; a "Content-Length" header (the last one counts) sets
// `contentLength`. False when the request must not be answered: its version is not
// "HTTP/" with digits, a dot and digits. The version is echoed into the reply's
// status line, where anything else (a bare line feed, say) could add headers.
bool ParseHeaderBlock(const uint8_t* data, size_t end, HttpMessage& request,
                      int32_t& contentLength);

// Decimal value with leading white space and one sign, stopping at the first
// non-digit, clamped to the 32-bit range; 0 without digits.
int32_t ParseContentLength(const char* text, size_t length);

// Decodes "%XX" escapes and "+" into a new zero-terminated string in `out`
// (released with delete[]). E_INVALIDARG with a null `out` for a null or empty text.
HRESULT UrlDecode(const char* text, char** out);

// Replaces `params` with the "name=value" pairs of `query`, decoded; returns their
// number. A name is the run of ASCII letters, digits, "_", "+" and "%" just before an
// "="; a value runs to the next "&".
int ParseQueryString(const char* query, size_t length, std::deque<HttpField>& params);
