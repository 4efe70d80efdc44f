#include "http/json_reply.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "core/ascii_run.h"
#include "core/utf.h"

namespace {

// Room in the writer's chunk for the longest output of one code point ("\u001f").
constexpr size_t kLongestEscape = 6;
// A long text goes into the writer this many units at a time (24 KiB of text at
// most), so that what it holds stays within its piece size and this.
constexpr size_t kTextPieceUnits = 4096;
constexpr size_t kTextPieceBytes = kTextPieceUnits * kLongestEscape;

}  // namespace

void AppendJsonString(std::string& out, const char16_t* text) {
  AppendJsonString(out, text, text ? std::char_traits<char16_t>::length(text) : 0);
}

void AppendJsonString(std::string& out, const char16_t* text, size_t length) {
  out += '"';
  AppendJsonText(out, text, length);
  out += '"';
}

bool AppendJsonText(std::string& out, const char16_t* text, size_t length) {
  if (text == nullptr) return true;
  bool whole = true;
  // Written through a chunk on the stack: a list reply runs thousands of texts through
  // here, and growing the string byte by byte would cost more than the copy.
  char chunk[4096];
  char* const end = chunk + sizeof chunk;
  char* p = chunk;
  for (size_t i = 0;;) {
    if (end - p <= static_cast<ptrdiff_t>(kLongestEscape)) {
      out.append(chunk, static_cast<size_t>(p - chunk));
      p = chunk;
    }
    // Plain ASCII, nearly all of most texts, as far as the chunk leaves room for one
    // more escape.
    const size_t room = static_cast<size_t>(end - p) - kLongestEscape;
    const size_t run = qor::NarrowJsonPlain(text + i, std::min(length - i, room), p);
    p += run;
    i += run;
    if (run == room) continue;
    if (i == length) break;
    char16_t unit = text[i];
    if (unit >= 0x80) {
      const char16_t* next = text + i;
      uint32_t c;
      if (i + 1 == length && unit >= 0xD800 && unit <= 0xDFFF) {
        c = qor::kReplacementCharacter;  // its pair would lie past the length
        ++next;
      } else {
        c = qor::NextCodePoint(next);
      }
      p = qor::PutUtf8(p, c);
      i = static_cast<size_t>(next - text);
      continue;
    }
    if (unit == 0) {
      whole = false;
      break;
    }
    ++i;
    const char* escape;
    switch (unit) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '/':
        escape = "\\/";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        const char unicode[kLongestEscape] = {'\\',           'u', '0', '0', kHex[unit >> 4],
                                              kHex[unit & 15]};
        p = std::copy(unicode, unicode + kLongestEscape, p);
        continue;
      }
    }
    *p++ = escape[0];
    *p++ = escape[1];
  }
  out.append(chunk, static_cast<size_t>(p - chunk));
  return whole;
}

void AppendJsonInteger(std::string& out, int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

CJsonWriter::CJsonWriter(CJsonSink& sink, size_t pieceBytes) : sink(sink), pieceBytes(pieceBytes) {
  // One block for the whole of its work, allocated once.
  out.reserve(pieceBytes + kTextPieceBytes);
}

void CJsonWriter::Integer(int64_t value) {
  if (failed) return;
  AppendJsonInteger(out, value);
  FlushIfFull();
}

size_t CJsonWriter::PieceOf(std::u16string_view text, size_t offset) {
  size_t n = std::min(text.size() - offset, kTextPieceUnits);
  // The two units of a pair stay in one piece.
  if (offset + n < text.size() && text[offset + n - 1] >= 0xD800 && text[offset + n - 1] <= 0xDBFF)
    --n;
  return n;
}

bool CJsonWriter::Text(std::u16string_view part) {
  if (failed) return true;
  bool whole = AppendJsonText(out, part.data(), part.size());
  FlushIfFull();
  return whole;
}

bool CJsonWriter::Flush() {
  if (!failed && !out.empty()) failed = !sink.Take(out.data(), out.size());
  out.clear();
  return !failed;
}
