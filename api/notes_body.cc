/*
 * Reads a JSON body byte by byte as a state machine whose whole position lives in members, so a
 * piece may end in the middle of a name, an escape, a UTF-8 sequence or a number. Feed hands the
 * bytes to the scanner of the current state, and each scanner returns where the next one goes on,
 * or the end of the piece once the outcome is decided. Decoded units of a wanted text go through a
 * stack buffer into a string, whose growth is first asked of the claim callback. Every failure
 * goes through Fail or Refuse, which also reset the texts. AnswerNotesBody then finishes the parse
 * and moves the texts out.
 */
#include "api/notes_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/ascii_run.h"

namespace {

// Units are gathered on the stack and added to a held text this many at a time, so
// that its growth is asked for rarely and exactly.
constexpr size_t kStageUnits = 2048;
// A held text's first block.
constexpr size_t kFirstUnits = 64;
// Past this a decimal exponent decides the range on its own.
constexpr int64_t kExponentCap = 1000000000000;

// Indexed by Member, as are the lengths below, so both must keep the order of that enum.
constexpr const char16_t* kNames[CNotesBodyParser::kMembers] = {u"note", u"signature"};
constexpr uint32_t kNameLengths[CNotesBodyParser::kMembers] = {4, 9};

// The digits of the least value strtod rounds to infinity, 2^1024 - 2^970 (halfway
// from the largest double to 2^1024, where ties round to the even 2^1024): a real
// whose significant digits reach these, at the same decimal exponent, overflows.
constexpr char kOverflowDigits[] =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901"
    "79775872070963302864166928879109465555478519404026306574886715058206819089020007083836762"
    "73854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
    "704342711559699508093042880177904174497792";
constexpr int64_t kOverflowExponent = 309;  // its digits read as 0.1797... times 10^309
// The value is a whole number, so its digit count is its decimal exponent. NumberInRange also
// indexes this text up to kKeptDigits, which must not pass its length.
static_assert(sizeof kOverflowDigits - 1 == kOverflowExponent);

bool IsWhiteSpace(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Units decoded but not yet added to the held text.
struct CNotesBodyParser::Stage {
  // Left uninitialised, as a Stage is made for each call of ScanString; only the first `count`
  // units mean anything.
  char16_t units[kStageUnits];
  size_t count = 0;
};

CNotesBodyParser::CNotesBodyParser(std::function<bool(uint64_t more)> claim)
    : claim(std::move(claim)) {}

// Each pass gives the rest of the piece to one scanner, which stops where its token ends. The loop
// ends with the piece or as soon as the outcome is decided.
void CNotesBodyParser::Feed(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  const uint8_t* const end = p + size;
  while (p < end && outcome == Outcome::Pending) {
    switch (state) {
      case State::String:
        p = ScanString(p, end);
        break;
      case State::Number:
        p = ScanNumber(p, end);
        break;
      case State::Literal:
        // `literal` moves along with the input, so a word may be cut: after "[tr" it points at
        // "ue", and the next piece goes on from there.
        for (; p < end && *literal; ++p, ++literal) {
          if (*p != static_cast<uint8_t>(*literal)) return Fail();
        }
        // Checked after the loop, so that a word ending exactly at the end of a piece is closed
        // now and not left open for Finish.
        if (!*literal) EndValue();
        break;
      default:
        p = Structure(p, end);
        break;
    }
  }
}

// No number can be pending in a complete document, since the top level is a container and its
// closing bracket has already ended any number inside it. A decided outcome is returned unchanged,
// so a second call is harmless.
CNotesBodyParser::Outcome CNotesBodyParser::Finish() {
  if (outcome == Outcome::Pending) {
    if (state == State::End)
      outcome = Outcome::Valid;
    else
      Fail();
  }
  return outcome;
}

// Throughout, `held` is twice the sum of `claimedUnits`, in bytes, so both fall together here. The
// explicit clear is needed because a moved-from string has no specified content. Has and IsString
// keep their answers.
std::u16string CNotesBodyParser::TakeText(Member member) {
  held -= 2 * uint64_t{claimedUnits[member]};
  claimedUnits[member] = 0;
  std::u16string text = std::move(members[member].text);
  members[member].text.clear();
  return text;
}

// Handles the bytes between tokens. The first byte of a string, number or literal is consumed
// here, and the return after it lets Feed switch to the scanner for the rest.
const uint8_t* CNotesBodyParser::Structure(const uint8_t* p, const uint8_t* end) {
  for (; p < end; ++p) {
    uint8_t c = *p;
    if (c == 0) {
      // The end of the text: a document is complete here or never.
      if (state == State::End)
        outcome = Outcome::Valid;
      else
        Fail();
      return end;
    }
    if (IsWhiteSpace(c)) continue;
    switch (state) {
      case State::Start:
        if (c == '{' || c == '[')
          Open(c == '{');
        else
          Fail();
        break;
      case State::ObjectFirst:
        if (c == '}') {
          Close();
          break;
        }
        // Only directly after '{' may the object close; after a comma a name is required, so
        // `{"a":1,}` fails.
        [[fallthrough]];
      case State::ObjectNext:
        if (c == '"')
          BeginString(true, -1);
        else
          Fail();
        break;
      case State::Colon:
        if (c == ':')
          state = State::Value;
        else
          Fail();
        break;
      case State::ArrayFirst:
        if (c == ']') {
          Close();
          break;
        }
        // A ']' is accepted only directly after '['. In `[1,]` it reaches BeginValue, which
        // refuses it.
        [[fallthrough]];
      case State::Value:
        BeginValue(c);
        break;
      case State::AfterValue:
        if (c == ',')
          state = InObject() ? State::ObjectNext : State::Value;
        else if (c == (InObject() ? '}' : ']'))
          Close();
        else
          Fail();
        break;
      case State::End:
        Fail();
        break;
      default:
        break;
    }
    if (outcome != Outcome::Pending) return end;
    if (state == State::String || state == State::Number || state == State::Literal) return p + 1;
  }
  return p;
}

void CNotesBodyParser::BeginValue(uint8_t c) {
  // A value sits one level below its container: at the deepest, a container stays
  // empty.
  if (depth == kMaxDepth) return Fail();
  // Consumed at once, so that values nested inside this one are not taken for the member's own.
  int member = pendingMember;
  pendingMember = -1;
  if (member >= 0) {
    // A later value of the same name replaces the earlier one.
    Held& text = members[member];
    text.present = true;
    text.isString = c == '"';
    // `claimedUnits` stays as it is, so a later string for the same name fills the room already
    // claimed without asking again.
    text.text.clear();
  }
  switch (c) {
    case '"':
      BeginString(false, member);
      return;
    case '{':
    case '[':
      Open(c == '{');
      return;
    case 't':
      literal = "rue";
      break;
    case 'f':
      literal = "alse";
      break;
    case 'n':
      literal = "ull";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        BeginNumber(c);
        return;
      }
      return Fail();
  }
  state = State::Literal;
}

// The bit is indexed by the depth before the increment: the container opened at depth 64 uses bit
// 0 of word 1. The bit must be cleared for an array, because an earlier object at the same depth
// may have left it set. BeginValue keeps depth below kMaxDepth here, so the index stays inside the
// array.
void CNotesBodyParser::Open(bool object) {
  uint64_t bit = uint64_t{1} << (depth % 64);
  if (object)
    objects[depth / 64] |= bit;
  else
    objects[depth / 64] &= ~bit;
  ++depth;
  state = object ? State::ObjectFirst : State::ArrayFirst;
}

// Depth falls first because EndValue looks at it: at 0 the document is complete, otherwise the
// closed container counts as a value of its parent.
void CNotesBodyParser::Close() {
  --depth;
  EndValue();
}

// Needs a depth of at least 1, or the subtraction wraps. AfterValue guarantees it, as EndValue
// chooses that state only inside a container.
bool CNotesBodyParser::InObject() const {
  uint32_t top = depth - 1;
  return (objects[top / 64] >> (top % 64)) & 1;
}

// `member` is the Member the value belongs to, or -1 for a string that is checked but not kept.
void CNotesBodyParser::BeginString(bool name, int member) {
  state = State::String;
  escape = Escape::None;
  readingName = name;
  // Only the top-level object's names are compared.
  nameMatches = name && depth == 1 ? (1u << kMembers) - 1 : 0;
  nameLength = 0;
  if (name)
    sink = nameMatches ? Sink::Name : Sink::None;
  else
    sink = member >= 0 ? Sink::Text : Sink::None;
  if (member >= 0) target = static_cast<Member>(member);
}

// The flush comes first because a refused claim ends the parse, and the state must then not move
// on. Names never use the stage, so for them it does nothing.
void CNotesBodyParser::EndString(Stage& stage) {
  if (!Flush(stage)) return;
  if (readingName) {
    pendingMember = -1;
    for (int m = 0; m < kMembers; ++m) {
      // A set bit means only that no unit differed so far: "not" still matches "note", and the
      // length rules it out.
      if ((nameMatches >> m & 1) && nameLength == kNameLengths[m]) pendingMember = m;
    }
    state = State::Colon;
  } else {
    if (sink == Sink::Text) Trim();
    EndValue();
  }
}

void CNotesBodyParser::NameUnit(char16_t unit) {
  for (int m = 0; m < kMembers; ++m) {
    if (nameLength >= kNameLengths[m] || kNames[m][nameLength] != unit)
      nameMatches &= static_cast<uint8_t>(~(1u << m));
  }
  ++nameLength;
  if (!nameMatches) sink = Sink::None;
}

void CNotesBodyParser::Emit(char16_t unit, Stage& stage) {
  if (sink == Sink::Text) {
    if (stage.count == kStageUnits && !Flush(stage)) return;
    stage.units[stage.count++] = unit;
  } else if (sink == Sink::Name) {
    NameUnit(unit);
  }
}

void CNotesBodyParser::EmitCodePoint(uint32_t c, Stage& stage) {
  if (c >= 0x10000) {
    // A surrogate pair: U+1F600 gives 0xF600 here, whose high bits 0x3D make D83D and whose low
    // ten bits 0x200 make DE00.
    c -= 0x10000;
    Emit(static_cast<char16_t>(0xD800 + (c >> 10)), stage);
    Emit(static_cast<char16_t>(0xDC00 + (c & 0x3FF)), stage);
  } else {
    Emit(static_cast<char16_t>(c), stage);
  }
}

// Makes room for `units` in the target text, asking before allocating. A first text of 10 units
// claims 64 units, 128 bytes; needing 65 later doubles that to 128 units and claims the 128 bytes
// of difference. On false the parse has ended and the texts are reset, so callers must stop.
bool CNotesBodyParser::Reserve(size_t units) {
  size_t& claimed = claimedUnits[target];
  if (units <= claimed) return true;
  // Doubling keeps the copies linear; asked for at twice the old block or more, the
  // string makes the block asked for, so what is claimed is what it holds.
  units = std::max({units, 2 * claimed, kFirstUnits});
  uint64_t more = 2 * uint64_t{units - claimed};
  if (claim && !claim(more)) {
    Refuse();
    return false;
  }
  held += more;
  claimed = units;
  members[target].text.reserve(units);
  return true;
}

bool CNotesBodyParser::Flush(Stage& stage) {
  if (stage.count == 0) return true;
  std::u16string& text = members[target].text;
  size_t need = text.size() + stage.count;
  if (!Reserve(need)) return false;
  text.append(stage.units, stage.count);
  stage.count = 0;
  return true;
}

// Growth alone leaves a block under twice its text, or the first 64 units, so this acts only when
// a repeated name has put a short value in a long one's block. With 10000 units claimed and 5
// used, the limit is 74 and the claim drops to 5.
void CNotesBodyParser::Trim() {
  std::u16string& text = members[target].text;
  size_t& claimed = claimedUnits[target];
  if (claimed <= 2 * text.size() + kFirstUnits) return;
  text.shrink_to_fit();
  held -= 2 * uint64_t{claimed - text.size()};
  claimed = text.size();
}

// The stage lives only for this call, so whatever it holds must be flushed before returning with
// the parse still pending. A half-read escape or sequence stays in members and is resumed first.
const uint8_t* CNotesBodyParser::ScanString(const uint8_t* p, const uint8_t* end) {
  Stage stage;
  while (p < end) {
    if (escape != Escape::None) {
      p = ScanEscape(p, end, stage);
      if (outcome != Outcome::Pending) return end;
      continue;
    }
    const auto* in = reinterpret_cast<const char*>(p);
    size_t run;
    if (sink == Sink::Text) {
      // A full stage must be emptied here: otherwise `n` would be 0, `run` would equal it, and the
      // loop would never advance.
      if (stage.count == kStageUnits && !Flush(stage)) return end;
      size_t n = std::min(static_cast<size_t>(end - p), kStageUnits - stage.count);
      run = qor::WidenJsonPlain(in, n, stage.units + stage.count);
      stage.count += run;
      p += run;
      if (run == n) continue;
    } else if (sink == Sink::None) {
      run = qor::WidenJsonPlain(in, static_cast<size_t>(end - p), nullptr);
      p += run;
      if (p == end) break;
    } else {
      for (; p < end && sink == Sink::Name && qor::ascii_run::JsonPlainByte(*p); ++p) NameUnit(*p);
      if (p == end || sink != Sink::Name || qor::ascii_run::JsonPlainByte(*p)) continue;
    }
    uint8_t c = *p++;
    if (c == '"') {
      EndString(stage);
      return outcome == Outcome::Pending ? p : end;
    }
    if (c == '\\') {
      escape = Escape::Backslash;
    } else if (c < 0x20) {
      Fail();  // control characters must be escaped
      return end;
    } else if (!BeginSequence(c)) {
      Fail();
      return end;
    }
  }
  Flush(stage);
  return end;
}

// Takes a lead byte and sets the range its next byte must fall in. False for C0, C1, F5 and above,
// and for a continuation byte with no lead.
bool CNotesBodyParser::BeginSequence(uint8_t c) {
  lowest = 0x80;
  highest = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    needed = 1;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    needed = 2;
    code = c & 0x0Fu;
    if (c == 0xE0) lowest = 0xA0;   // no overlong forms
    if (c == 0xED) highest = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    needed = 3;
    code = c & 0x07u;
    if (c == 0xF0) lowest = 0x90;
    if (c == 0xF4) highest = 0x8F;  // nothing past U+10FFFF
  } else {
    return false;
  }
  escape = Escape::Continuation;
  return true;
}

const uint8_t* CNotesBodyParser::ScanEscape(const uint8_t* p, const uint8_t* end, Stage& stage) {
  for (; p < end && escape != Escape::None && outcome == Outcome::Pending; ++p) {
    uint8_t c = *p;
    switch (escape) {
      case Escape::Continuation:
        if (c < lowest || c > highest) return Fail(), end;
        // Only the second byte has a narrowed range; later ones take the full one. E2 82 AC runs
        // through 0x2 and 0x82 to 0x20AC.
        lowest = 0x80;
        highest = 0xBF;
        code = code << 6 | (c & 0x3Fu);
        if (--needed == 0) {
          escape = Escape::None;
          EmitCodePoint(code, stage);
        }
        break;
      case Escape::Backslash: {
        char16_t unit;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            unit = c;
            break;
          case 'b':
            unit = '\b';
            break;
          case 'f':
            unit = '\f';
            break;
          case 'n':
            unit = '\n';
            break;
          case 'r':
            unit = '\r';
            break;
          case 't':
            unit = '\t';
            break;
          case 'u':
            escape = Escape::Hex;
            hexDigits = 0;
            code = 0;
            // Goes on with the outer loop, past the code below that would end the escape and emit
            // a unit.
            continue;
          default:
            return Fail(), end;
        }
        escape = Escape::None;
        Emit(unit, stage);
        break;
      }
      case Escape::Hex:
      case Escape::LowHex: {
        int value = HexValue(c);
        if (value < 0) return Fail(), end;
        code = code << 4 | static_cast<uint32_t>(value);
        if (++hexDigits < 4) break;
        bool isHigh = code >= 0xD800 && code <= 0xDBFF;
        bool isLow = code >= 0xDC00 && code <= 0xDFFF;
        if (escape == Escape::LowHex) {
          if (!isLow) return Fail(), end;
          escape = Escape::None;
          Emit(high, stage);
          Emit(static_cast<char16_t>(code), stage);
        } else if (code == 0 || isLow) {
          return Fail(), end;  // "\u0000" is refused, and a low surrogate alone
        } else if (isHigh) {
          // Kept back until its partner is read, so an unpaired half never reaches the text.
          high = static_cast<char16_t>(code);
          escape = Escape::LowBackslash;
        } else {
          escape = Escape::None;
          Emit(static_cast<char16_t>(code), stage);
        }
        break;
      }
      case Escape::LowBackslash:
        if (c != '\\') return Fail(), end;
        escape = Escape::LowU;
        break;
      case Escape::LowU:
        if (c != 'u') return Fail(), end;
        escape = Escape::LowHex;
        hexDigits = 0;
        code = 0;
        break;
      case Escape::None:
        break;
    }
  }
  return outcome == Outcome::Pending ? p : end;
}

// `digits` is not cleared, since `significant` tells how many of them count. `part` must be set
// before NumberDigit is called, which decides by it what to count.
void CNotesBodyParser::BeginNumber(uint8_t c) {
  state = State::Number;
  negative = c == '-';
  real = false;
  integerDigits = 0;
  leadingFractionZeros = 0;
  exponent = 0;
  exponentNegative = false;
  significant = 0;
  if (negative)
    part = NumberPart::Minus;
  else if (c == '0')
    part = NumberPart::Zero;
  else
    part = NumberPart::Integer, NumberDigit(c);
}

// A number has no closing byte, so it ends at the first byte that cannot continue it. That byte is
// returned unread for Structure to judge: in "1.5.2" the number is 1.5 and the second dot then
// fails.
const uint8_t* CNotesBodyParser::ScanNumber(const uint8_t* p, const uint8_t* end) {
  for (; p < end; ++p) {
    uint8_t c = *p;
    bool digit = c >= '0' && c <= '9';
    bool e = c == 'e' || c == 'E';
    switch (part) {
      case NumberPart::Minus:
        if (!digit) return Fail(), end;
        if (c == '0') {
          part = NumberPart::Zero;
        } else {
          part = NumberPart::Integer;
          NumberDigit(c);
        }
        continue;
      case NumberPart::Zero:
        if (digit) return Fail(), end;  // no leading zeros
        break;
      case NumberPart::Integer:
      case NumberPart::Fraction:
        if (digit) {
          NumberDigit(c);
          continue;
        }
        break;
      case NumberPart::Dot:
        if (!digit) return Fail(), end;
        part = NumberPart::Fraction;
        NumberDigit(c);
        continue;
      case NumberPart::E:
        if (c == '+' || c == '-') {
          exponentNegative = c == '-';
          part = NumberPart::ESign;
          continue;
        }
        [[fallthrough]];
      case NumberPart::ESign:
        if (!digit) return Fail(), end;
        part = NumberPart::Exponent;
        [[fallthrough]];
      case NumberPart::Exponent:
        if (digit) {
          // Capped at each digit, so the multiplication cannot overflow however many digits
          // follow.
          exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
          continue;
        }
        break;
    }
    // `c` is not part of the number: a fraction or an exponent may start here, else
    // the number ends before it.
    if (c == '.' && (part == NumberPart::Zero || part == NumberPart::Integer)) {
      part = NumberPart::Dot;
      real = true;
      continue;
    }
    if (e &&
        (part == NumberPart::Zero || part == NumberPart::Integer || part == NumberPart::Fraction)) {
      part = NumberPart::E;
      real = true;
      continue;
    }
    if (!NumberInRange()) return Fail(), end;
    EndValue();
    return p;
  }
  return p;
}

void CNotesBodyParser::NumberDigit(uint8_t c) {
  if (part == NumberPart::Integer) {
    integerDigits += integerDigits < UINT32_MAX;
  } else if (significant == 0 && c == '0') {
    leadingFractionZeros += leadingFractionZeros < UINT32_MAX;
    return;
  }
  if (significant < kKeptDigits) digits[significant] = static_cast<char>(c);
  significant += significant < UINT32_MAX;
}

bool CNotesBodyParser::NumberInRange() const {
  if (!real) {
    // A 64-bit integer, as strtoll reads it.
    if (integerDigits != 19) return integerDigits < 19;
    // With equal lengths and no leading zeros, comparing the bytes compares the values.
    return memcmp(digits, negative ? "9223372036854775808" : "9223372036854775807", 19) <= 0;
  }
  if (significant == 0) return true;  // zero
  // The value is 0.d1d2... times 10^scale.
  int64_t scale = integerDigits ? int64_t{integerDigits} : -int64_t{leadingFractionZeros};
  // For 12.5e3 the digits are "125" and the scale 2 + 3 = 5, so 0.125 times 10^5. 1e309 has scale
  // 310 and is refused; 1e308 has scale 309 and passes at its second digit, 0 against 7.
  scale += exponentNegative ? -exponent : exponent;
  if (scale != kOverflowExponent) return scale < kOverflowExponent;
  // Missing digits count as zeros. Digits past the kept ones cannot matter: if all kept ones are
  // equal, the value is already at the limit or above it.
  for (uint32_t i = 0; i < kKeptDigits; ++i) {
    char digit = i < significant ? digits[i] : '0';
    if (digit != kOverflowDigits[i]) return digit < kOverflowDigits[i];
  }
  return false;  // the halfway value itself rounds up
}

void CNotesBodyParser::Fail() {
  outcome = Outcome::Invalid;
  Drop();
}

void CNotesBodyParser::Refuse() {
  outcome = Outcome::NoRoom;
  Drop();
}

// Resets `present` as well, so Has answers false after a failure, and sets the claims and `held`
// to zero together.
void CNotesBodyParser::Drop() {
  for (Held& text : members) text = Held();
  for (size_t& units : claimedUnits) units = 0;
  held = 0;
}

NotesBodyAnswer AnswerNotesBody(CNotesBodyParser& parser) {
  NotesBodyAnswer answer;
  answer.outcome = parser.Finish();
  if (answer.outcome != CNotesBodyParser::Outcome::Valid) return answer;
  // An array at the top level ends here too, since only names in a top-level object can set a
  // member.
  if (!parser.Has(CNotesBodyParser::kNote) || !parser.Has(CNotesBodyParser::kSignature)) {
    answer.outcome = CNotesBodyParser::Outcome::Invalid;
    return answer;
  }
  // A member that is not a string still counts as present: {"note":1,"signature":"x"} stays Valid,
  // with a null note to bind.
  answer.noteIsString = parser.IsString(CNotesBodyParser::kNote);
  answer.signatureIsString = parser.IsString(CNotesBodyParser::kSignature);
  answer.note = parser.TakeText(CNotesBodyParser::kNote);
  answer.signature = parser.TakeText(CNotesBodyParser::kSignature);
  GuardByteOrderMark(answer.note);
  GuardByteOrderMark(answer.signature);
  return answer;
}

// Adds one unit at most: FEFF 'a' becomes FEFF FEFF 'a'. Call it once per text, as a second call
// would add another mark.
void GuardByteOrderMark(std::u16string& text) {
  if (!text.empty() && (text[0] == u'\uFEFF' || text[0] == u'\uFFFE'))
    text.insert(text.begin(), u'\uFEFF');
}
