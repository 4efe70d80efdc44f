// The streaming notes-body parser beside Jansson, shared by the differential fuzz
// target and the parser's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "api/notes_body.h"

// What a parse made of a body: whether it is a document and, for "note" and
// "signature", presence, string type and text.
struct NotesBodyResult {
  bool valid = false;
  bool present[CNotesBodyParser::kMembers] = {};
  bool isString[CNotesBodyParser::kMembers] = {};
  std::u16string text[CNotesBodyParser::kMembers];

  bool operator==(const NotesBodyResult& other) const;
  std::string Describe() const;
};

// Jansson's reading: json_loads(body, 0), so the body ends at its first zero byte,
// without a memory limit; the texts converted with Utf8ToWideString.
NotesBodyResult ReferenceNotesBody(const std::string& body);

// The streaming parser fed `body` in pieces whose sizes `nextPiece` gives (0 or more
// than what is left: the rest). `claim` is handed to the parser as it is. Sets
// `problem` to the first broken rule of its contract (held bytes that do not cover
// the texts, an outcome other than NoRoom with claims refused, bytes still held
// after NoRoom), else leaves it alone.
NotesBodyResult StreamNotesBody(const std::string& body, const std::function<size_t()>& nextPiece,
                                std::string& problem,
                                const std::function<bool(uint64_t)>& claim = nullptr);

// Input layout: bytes 0-1 seed the cut points, byte 2 a limit on the held bytes; the rest is the
// body. Parses it with Jansson, and streaming whole, byte by byte and in random pieces, and with
// the limit; returns a description of the first difference or broken rule, or "".
std::string CheckNotesBody(const uint8_t* data, size_t size);
// CheckNotesBody as a fuzz target's run: a difference is printed and aborts.
void CheckNotesBodyOrAbort(const uint8_t* data, size_t size);
