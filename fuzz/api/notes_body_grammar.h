// Notes bodies built from the JSON grammar with hostile leaves, for the fuzz targets
// that hold the streaming parser to Jansson: byte mutation alone seldom reaches a
// nest 2048 deep, a valid surrogate pair or a NUL right after a literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

// Makes bodies and pieces of them from a seed; the same seed makes the same ones.
// Most bodies are objects with "note" and "signature", so that the texts are
// compared; some pieces are bad on purpose: escapes, surrogates, invalid UTF-8,
// numbers at the edges of their ranges, broken literals. Owned by one thread.
class CNotesBodyGrammar {
 public:
  explicit CNotesBodyGrammar(uint32_t seed);

  // A whole body: perhaps a byte-order mark before it, white space, a NUL at a token
  // boundary, trailing data.
  std::string Body();
  // Something to put between two tokens of a body: a value, a member, a separator,
  // white space or a NUL, a nest near the depth limit.
  std::string Piece();
  // Replaces a stretch between two structural bytes of `body` with a Piece.
  void Splice(std::string& body);
  // A few byte changes: flips, insertions of bytes that matter to JSON, deletions,
  // copies of a stretch.
  void MutateBytes(std::string& body);

 private:
  bool Chance(unsigned percent);
  size_t Below(size_t n);
  template <size_t n>
  const char* Pick(const char* const (&choices)[n]) {
    return choices[Below(n)];
  }

  void Value(std::string& out, uint32_t depth);
  void Container(std::string& out, uint32_t depth, bool object, bool top);
  void Members(std::string& out, uint32_t depth, bool top);
  void Nest(std::string& out, uint32_t depth, uint32_t containers);
  void Name(std::string& out);
  void String(std::string& out);
  void StringPiece(std::string& out, bool bad);
  void Utf8(std::string& out, uint32_t codePoint);
  void Escaped(std::string& out, uint32_t unit);
  void Number(std::string& out);
  void Literal(std::string& out);
  // Between two tokens: usually nothing or white space; now and then a NUL.
  void Space(std::string& out);

  std::mt19937 random;
  // Set per body: how often a piece is bad, and a NUL or bad white space is put
  // between tokens (percent); how deep plain values go.
  unsigned badPercent = 0;
  unsigned nulPercent = 0;
  uint32_t shallowDepth = 4;
  uint32_t nestsLeft = 0;  // nests near the depth limit this body may still get
};
