// The JSON text the service sends: every JSON body is written by these, as text,
// without the JSON library, so that the HTTP layer can answer in JSON on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Compact form (no spaces or line breaks). A text goes out as UTF-8 up to its first
// zero unit, an unpaired surrogate as U+FFFD, with '"', '\\' and '/' escaped,
// \b \f \n \r \t in their short form and other control characters as "\u" with four
// lower-case hex digits. Null is the empty text. They throw std::bad_alloc when
// memory runs out.
void AppendJsonString(std::string& out, const char16_t* text);
// The same for a text of `length` units (it still ends at a zero unit among them),
// which need not be measured first; a high surrogate in the last unit is unpaired.
void AppendJsonString(std::string& out, const char16_t* text, size_t length);
// The same without the quotes, so that a long text can be written in pieces (a piece
// must not end between the two units of a pair). False when a zero unit ended the
// text early: the rest is not written.
bool AppendJsonText(std::string& out, const char16_t* text, size_t length);
void AppendJsonInteger(std::string& out, int64_t value);

// Where a CJsonWriter hands its text, piece by piece.
class CJsonSink {
 public:
  // False when there is no room for it.
  virtual bool Take(const char* data, size_t size) = 0;

 protected:
  ~CJsonSink() = default;
};

// Writes JSON text in the form above and hands it to its sink in pieces of about
// `pieceBytes`, so that what it holds stays small whatever the size of a text. Once
// the sink has refused a piece it writes nothing more. Owns its buffer; one thread.
class CJsonWriter {
 public:
  CJsonWriter(CJsonSink& sink, size_t pieceBytes);

  // Syntax, as it stands.
  void Raw(std::string_view text) {
    if (failed) return;
    out += text;
    FlushIfFull();
  }
  void Integer(int64_t value);
  // Part of a JSON string, without its quotes, so that a long text can be written over
  // several calls (a part must not end between the two units of a pair); false when
  // a zero unit ended the text, whose rest is not written.
  bool Text(std::u16string_view part);
  // The units of `text` from `offset` that one Text call writes.
  static size_t PieceOf(std::u16string_view text, size_t offset);
  // Hands on what it holds; false when the sink refused this or an earlier piece.
  bool Flush();
  bool Failed() const { return failed; }

 private:
  void FlushIfFull() {
    if (out.size() >= pieceBytes) Flush();
  }

  CJsonSink& sink;
  size_t pieceBytes;
  std::string out;
  bool failed = false;
};
