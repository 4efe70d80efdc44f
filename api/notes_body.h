// The body of a notes POST, read as it arrives: {"note": ..., "signature": ...} with
// any other members. Gives what Jansson 2.14 (Debian 12) gives for every input, as
// json_loads(body, 0) reads it, keeping only the two texts. Its rules, each with the
// test in tests/api/notes_body_test.cc that holds the parser to it:
// - The body is a C text: it ends at its first zero byte, and what follows is never
//   read. A document must be complete there: `[1` NUL `]` is none, `[1]` NUL `x`
//   is one. (EndsAtTheFirstZeroByte)
// - Depth: the top-level container is at depth 1 and every value one level below
//   its container, scalars too; no value may be deeper than 2048, so a container
//   at 2048 stays empty. (RefusesValuesDeeperThan2048)
// - Numbers: one without a fraction or an exponent is an integer and must fit in 64
//   bits, -2^63 to 2^63 - 1 (strtoll); any other must not round to infinity as
//   strtod rounds it (to nearest, ties to even), so from 2^1024 - 2^970 up it is
//   refused, either sign. Underflow is no error: 1e-400 reads as zero.
//   (TakesNumbersInJanssonsRanges)
// - The top level is an object or an array, with only white space (space, tab,
//   line feed, carriage return) after it; strings are UTF-8 without overlong forms,
//   encoded surrogates or code points past U+10FFFF; an escaped surrogate comes in a
//   pair; "\u0000" is refused; of a repeated name the last value wins.
//   (AgreesWithJanssonOnTrickyBodies)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Checks the whole document and drops all but the top-level members "note" and
// "signature" as it reads: no value is built, so it holds the two texts and a fixed
// state of under a kilobyte, and its time is linear in the body. Pieces may be cut
// anywhere. Used by one thread at a time.
class CNotesBodyParser {
 public:
  enum class Outcome {
    Pending,  // more may come
    Valid,    // a document (Jansson's would be one too)
    Invalid,  // no document: 400 "Invalid content"
    NoRoom,   // the held texts could not grow: 503
  };
  enum Member { kNote, kSignature, kMembers };

  // `claim` is asked before a held text grows, with the bytes it would add; false
  // stops the parse with NoRoom and drops the texts. Without it, they grow freely. A
  // text's block at most doubles as it grows, so what is claimed follows what the
  // texts hold (about twice it at most once a text ends), whatever the body declares.
  explicit CNotesBodyParser(std::function<bool(uint64_t more)> claim = nullptr);
  CNotesBodyParser(const CNotesBodyParser&) = delete;
  CNotesBodyParser& operator=(const CNotesBodyParser&) = delete;

  // The next piece of the body; costs nothing once the outcome is decided.
  void Feed(const char* data, size_t size);
  // The body is complete: Valid, Invalid or NoRoom from now on.
  Outcome Finish();
  Outcome GetOutcome() const { return outcome; }

  // What the document holds for a member, once Valid: the last value given for it
  // in the top-level object wins, as in Jansson.
  bool Has(Member member) const { return members[member].present; }
  bool IsString(Member member) const { return members[member].isString; }
  const std::u16string& Text(Member member) const { return members[member].text; }
  // Hands the text over; the member reads as empty afterwards.
  std::u16string TakeText(Member member);

  // The bytes claimed for the texts and held now; less after a text is trimmed or
  // taken.
  uint64_t HeldBytes() const { return held; }

  // Deepest a value may be, the top level being 1: containers nest this deep at
  // most, and the deepest holds nothing.
  static constexpr uint32_t kMaxDepth = 2048;

 private:
  enum class State : uint8_t {
    Start,        // before the top-level '{' or '['
    ObjectFirst,  // after '{': a name or '}'
    ObjectNext,   // after ',' in an object: a name
    Colon,
    Value,       // after ':' or ',' in an array
    ArrayFirst,  // after '[': a value or ']'
    AfterValue,  // ',' or the container's end
    End,         // white space after the document
    String,
    Number,
    Literal,
  };
  // Where the units of a string go.
  enum class Sink : uint8_t { None, Name, Text };
  // Within a string.
  enum class Escape : uint8_t {
    None,
    Backslash,     // after '\'
    Hex,           // in the four digits of \u
    LowBackslash,  // a high surrogate was escaped: '\' must follow
    LowU,          // then 'u'
    LowHex,        // then the low surrogate's digits
    Continuation,  // inside a UTF-8 sequence
  };
  enum class NumberPart : uint8_t { Minus, Zero, Integer, Dot, Fraction, E, ESign, Exponent };

  struct Held {
    bool present = false;
    bool isString = false;
    std::u16string text;
  };

  struct Stage;

  const uint8_t* Structure(const uint8_t* p, const uint8_t* end);
  void BeginValue(uint8_t c);
  void Open(bool object);
  void Close();
  bool InObject() const;
  void EndValue() { state = depth == 0 ? State::End : State::AfterValue; }

  void BeginString(bool name, int member);
  const uint8_t* ScanString(const uint8_t* p, const uint8_t* end);
  bool BeginSequence(uint8_t c);
  const uint8_t* ScanEscape(const uint8_t* p, const uint8_t* end, Stage& stage);
  void Emit(char16_t unit, Stage& stage);
  void EmitCodePoint(uint32_t c, Stage& stage);
  void NameUnit(char16_t unit);
  bool Reserve(size_t units);
  bool Flush(Stage& stage);
  void Trim();
  void EndString(Stage& stage);

  void BeginNumber(uint8_t c);
  const uint8_t* ScanNumber(const uint8_t* p, const uint8_t* end);
  void NumberDigit(uint8_t c);
  bool NumberInRange() const;

  void Fail();
  void Refuse();
  void Drop();

  std::function<bool(uint64_t)> claim;
  Outcome outcome = Outcome::Pending;
  State state = State::Start;
  uint32_t depth = 0;
  // Bit i: the container at depth i + 1 is an object.
  uint64_t objects[kMaxDepth / 64] = {};
  Held members[kMembers];
  uint64_t held = 0;
  size_t claimedUnits[kMembers] = {};

  // The string being read.
  Sink sink = Sink::None;
  bool readingName = false;
  Member target = kNote;  // for Sink::Text
  Escape escape = Escape::None;
  uint8_t hexDigits = 0;
  uint32_t code = 0;                      // \u digits, or a UTF-8 sequence's bits
  char16_t high = 0;                      // an escaped high surrogate awaiting its low one
  uint8_t needed = 0;                     // UTF-8 continuation bytes still to come
  uint8_t lowest = 0x80, highest = 0xBF;  // the next continuation byte's range
  // A member name of the top-level object, compared as it comes: bit m set while it
  // may still be member m's.
  uint8_t nameMatches = 0;
  uint32_t nameLength = 0;
  int pendingMember = -1;  // the member whose value comes next

  // The number being read. Only its range can refuse it: integers must fit in 64
  // bits, reals must not round to infinity.
  NumberPart part = NumberPart::Minus;
  bool negative = false;
  bool real = false;
  uint32_t integerDigits = 0;
  uint32_t leadingFractionZeros = 0;  // before the first significant digit
  int64_t exponent = 0;               // saturates: far past any double either way
  bool exponentNegative = false;
  // The first significant digits, enough to decide both ranges; their count saturates.
  static constexpr uint32_t kKeptDigits = 309;
  char digits[kKeptDigits] = {};
  uint32_t significant = 0;

  const char* literal = nullptr;  // the rest of true, false or null still expected
};

// The answer Store gives to a finished parse: Invalid content when there is no
// document or a member is missing, else the texts to bind (null: NULL).
struct NotesBodyAnswer {
  CNotesBodyParser::Outcome outcome;  // Valid only when the note can be stored
  std::u16string note, signature;
  bool noteIsString = false, signatureIsString = false;
  const char16_t* NoteToBind() const { return noteIsString ? note.c_str() : nullptr; }
  const char16_t* SignatureToBind() const {
    return signatureIsString ? signature.c_str() : nullptr;
  }
};
// Finishes `parser` (the body is complete) and takes its texts out.
NotesBodyAnswer AnswerNotesBody(CNotesBodyParser& parser);

// Bound as UTF-16, a text that starts with U+FEFF or U+FFFE would lose that unit to
// SQLite, which takes it for a byte-order mark; one of its own in front keeps it.
void GuardByteOrderMark(std::u16string& text);
