// The JSON helpers of the API on top of Jansson, and the text form in which every
// JSON body of the service is written.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/win_types.h"

// Parses a UTF-8 document whose top level is an object or an array, with nothing
// but white space after it; invalid UTF-8 and "\u0000" in strings are refused. Null
// on any failure, and for a null `text`. The caller releases the result.
json_t* ParseJson(const char* text);
// The same over exactly `length` bytes, so that a zero byte inside them is an error
// rather than the end of the document.
json_t* ParseJson(const char* text, size_t length);

// A JSON string holding the UTF-8 form of `text` (null is the empty text); null
// when that form is not valid UTF-8 or memory runs out.
json_t* JsonStringFromWide(const char16_t* text);

// Sets (or replaces) a member and takes the reference to `value` whatever the
// outcome. HRESULT_FROM_WIN32(ERROR_INVALID_STATE) when `object` is not an object;
// otherwise 0, or -1 when `value` is null, `key` is not UTF-8 or memory runs out.
HRESULT JsonSetMember(json_t* object, const char* key, json_t* value);

// Writes `value` compactly (no spaces or line breaks), with "/" escaped and control
// characters as "\u" and four lower-case hex digits. False, with `out` empty, when
// it cannot be written. `sizeHint` is the room to reserve for the text.
bool DumpJson(const json_t* value, std::string& out, size_t sizeHint = 0);

struct JsonReleaser {
  void operator()(json_t* value) const { json_decref(value); }
};
// Owns one reference to a document.
using JsonPtr = std::unique_ptr<json_t, JsonReleaser>;
