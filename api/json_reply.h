// JSON for the API: documents read with Jansson, bodies written as text directly.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/json_reply.h"

// Parses a UTF-8 document whose top level is an object or an array, with nothing
// but white space after it; invalid UTF-8 and "\u0000" in strings are refused. Null
// on any failure, and for a null `text`. The caller releases the result.
json_t* ParseJson(const char* text);
// The same over exactly `length` bytes, so that a zero byte inside them is an error
// rather than the end of the document.
json_t* ParseJson(const char* text, size_t length);

struct JsonReleaser {
  void operator()(json_t* value) const { json_decref(value); }
};
// Owns one reference to a document.
using JsonPtr = std::unique_ptr<json_t, JsonReleaser>;
