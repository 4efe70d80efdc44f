// JSON for the API: documents read with Jansson, bodies written as text directly.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Parses a UTF-8 document whose top level is an object or an array, with nothing
// but white space after it; invalid UTF-8 and "\u0000" in strings are refused. Null
// on any failure, and for a null `text`. The caller releases the result.
json_t* ParseJson(const char* text);
// The same over exactly `length` bytes, so that a zero byte inside them is an error
// rather than the end of the document.
json_t* ParseJson(const char* text, size_t length);

// Every JSON body the service sends is written by these, compactly (no spaces or line
// breaks). A text goes out as UTF-8 up to its first zero unit, an unpaired surrogate
// as U+FFFD, with '"', '\\' and '/' escaped, \b \f \n \r \t in their short
// form and other control characters as "\u" with four lower-case hex digits. Null is
// the empty text. They throw std::bad_alloc when memory runs out.
void AppendJsonString(std::string& out, const char16_t* text);
void AppendJsonInteger(std::string& out, int64_t value);

struct JsonReleaser {
  void operator()(json_t* value) const { json_decref(value); }
};
// Owns one reference to a document.
using JsonPtr = std::unique_ptr<json_t, JsonReleaser>;
