/*
 * Writes random JSON-like text from the top down: Value picks a leaf or calls Container, which
 * goes through Members or straight back to Value, each method appending to the same `out`. Body
 * first draws the per-body settings that the leaves and the recursion consult, so a Piece made
 * without a Body before it runs on the field defaults. Splice and MutateBytes change an existing
 * body instead. All draws come from one generator, so the output depends on the seed and on the
 * order of the calls; adding a draw changes everything after it.
 */
#include "fuzz/api/notes_body_grammar.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

// Jansson's depth limit: nests end around it, on both sides.
constexpr uint32_t kLimit = 2048;
// A body stays small enough for the fuzzer's inputs, a few nests included.
constexpr size_t kMaxBody = 48 * 1024;

// Well-formed JSON numbers where range or rounding decides. 9223372036854775807 is the largest
// signed 64-bit integer, and the next entry up no longer fits. Around half of the least subnormal
// double, 2.4703282292062327e-324 rounds to zero and the value ending in 8 does not. A zero
// mantissa stays zero whatever its exponent.
const char* const kEdgeNumbers[] = {
    "0",
    "-0",
    "1",
    "-1",
    "0.5",
    "-0.0",
    "1E+2",
    "1e-0",
    "1.5e00001",
    "123.456e-7",
    "9223372036854775807",
    "-9223372036854775808",
    "9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "99999999999999999999",
    "1e308",
    "1.7976931348623157e308",
    "1.7976931348623158e308",
    "1.7976931348623159e308",
    "-1.7976931348623159e308",
    "1e309",
    "-1e309",
    "1e400",
    "1e-400",
    "5e-324",
    "2.4703282292062327e-324",
    "2.4703282292062328e-324",
    "2.2250738585072014e-308",
    "0e99999999999999999999",
    "1e-99999999999999999999",
    "1e99999999999999999999",
    "0.000000000000000000001e330",
    "0.000000000000000000001e329",
    // The least value that rounds to infinity, 2^1024 - 2^970, and its neighbours.
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901"
    "79775872070963302864166928879109465555478519404026306574886715058206819089020007083836762"
    "73854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
    "704342711559699508093042880177904174497792.0",
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901"
    "79775872070963302864166928879109465555478519404026306574886715058206819089020007083836762"
    "73854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
    "704342711559699508093042880177904174497791.9999",
    "0.1797693134862315807937289714053034150793413271003782693617377898044496829276475094664901"
    "79775872070963302864166928879109465555478519404026306574886715058206819089020007083836762"
    "73854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
    "704342711559699508093042880177904174497792e309",
    "-0.179769313486231580793728971405303415079934132710037826936173778980444968292764750946649"
    "01797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
    "62738548458177117647573027006985557136695962284291481986083493647529271907416844436551070"
    "4342711559699508093042880177904174497791e309",
};
// None is a JSON number as a whole, but some begin with one, such as 1.5 in 1.5.5, so a parser
// must also judge what follows.
const char* const kBadNumbers[] = {"01",  "-01",      "00",        "1.",    ".5",    "-",    "-.5",
                                   "+1",  "1e",       "1e+",       "1.5.5", "1e5e5", "0x10", "1-2",
                                   "NaN", "Infinity", "-Infinity", "1_0",   "1.e5",  "--1"};
const char* const kLiterals[] = {"true", "false", "null"};
const char* const kBadLiterals[] = {"tru",   "fals",  "nul", "True",      "FALSE",
                                    "nulll", "truex", "t",   "undefined", "n"};
// Put between quotes as they are, so no entry may hold a quote, a backslash or a control character
// below 0x20. No entry may be empty either: String repeats a piece until it is long enough.
const char* const kWords[] = {
    "met at the fair", "a",      "sig-1", "0123456789", "x y", "\x7f", "note",
    "signature",       "{}[],:", "'",     " "};
const char* const kEscapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
const char* const kBadEscapes[] = {"\\u0000",
                                   "\\u000",
                                   "\\u00g0",
                                   "\\uZZZZ",
                                   "\\u12",
                                   "\\x41",
                                   "\\U0041",
                                   "\\a",
                                   "\\'",
                                   "\\0",
                                   "\\ ",
                                   "\\e",
                                   "\\",
                                   "\\ud800",
                                   "\\uDBFF",
                                   "\\udc00",
                                   "\\uDFFF",
                                   "\\udc00\\ud800",
                                   "\\ud800\\u0041",
                                   "\\ud800\\ud800",
                                   "\\ud800\\n",
                                   "\\ud800x",
                                   "\\ud800\\",
                                   "\\ud800\\u",
                                   "\\ud800\\udc0"};
// Overlong forms (C0 80 for zero), encoded surrogates (ED A0 80 is U+D800), values past U+10FFFF
// (F4 90 80 80 is 0x110000), cut sequences and stray continuation bytes.
const char* const kBadUtf8[] = {"\xC0\x80",
                                "\xC0\xAF",
                                "\xC1\xBF",
                                "\xE0\x80\x80",
                                "\xE0\x9F\xBF",
                                "\xF0\x80\x80\x80",
                                "\xF0\x8F\xBF\xBF",
                                "\xED\xA0\x80",
                                "\xED\xAF\xBF",
                                "\xED\xB0\x80",
                                "\xED\xBF\xBF",
                                "\xF4\x90\x80\x80",
                                "\xF5\x80\x80\x80",
                                "\xF7\xBF\xBF\xBF",
                                "\xF8\x88\x80\x80\x80",
                                "\xFE",
                                "\xFF",
                                "\xC3",
                                "\xE2\x82",
                                "\xF0\x9F\x98",
                                "\x80",
                                "\xBF",
                                "\xC3\xA9\xA9",
                                "\xE2\x28\xA1"};
// The ends of the UTF-8 length ranges and both sides of the surrogates. The first ten fit in one
// UTF-16 unit, and StringPiece's Below(10) relies on that order; no entry may be a surrogate, as
// Utf8 would encode it unchecked.
const uint32_t kEdgeCodePoints[] = {0x7F,    0x80,    0x7FF,   0x800,    0xD7FF,
                                    0xE000,  0xFEFF,  0xFFFD,  0xFFFE,   0xFFFF,
                                    0x10000, 0x1F600, 0xFFFFF, 0x100000, 0x10FFFF};
const char* const kSpaces[] = {" ", "\n", "\t", "\r\n", "  \t", "\r", " \n\t\r "};
// Characters that other formats may take for white space but JSON does not, the last one a
// byte-order mark.
const char* const kBadSpaces[] = {"\f", "\v", "\xC2\xA0", "\x1C", "\xEF\xBB\xBF"};
// Near misses of the two names, by case, length or a space: a parser that compares a prefix or
// ignores case would take one for a match.
const char* const kOtherNames[] = {"",      "a",        "not",        "notes",     "Note",
                                   "NOTE",  "signatur", "signatures", "Signature", "note ",
                                   " note", "sig",      "n",          "deep",      "signaturE"};
using namespace std::string_literals;
// The s suffix keeps the zero bytes; a plain C string would end at the first. What follows a zero
// byte here is unseen by Jansson, while an entry without one is real trailing data.
const std::string kTrailing[] = {"\0"s, "\0\0"s,           "\0x"s,  "x"s,   "{}"s,
                                 "[]"s, "\xEF\xBB\xBF"s,   "\xFF"s, "]"s,   "}"s,
                                 ","s,  "\0{\"note\":1}"s, "0"s,    "\"\""s};
const uint8_t kInterestingBytes[] = {0,    '"',  '\\', '{',  '}',  '[',  ']',  ',',  ':',  ' ',
                                     'u',  'e',  '-',  '.',  '0',  '9',  'n',  't',  '\n', 0x1F,
                                     0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};

// Looks at single bytes without tracking strings, so a brace or comma inside a string counts too.
bool Structural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

CNotesBodyGrammar::CNotesBodyGrammar(uint32_t seed) : random(seed) {}

// Chance(0) is never true and Chance(100) always is; both still use up a draw.
bool CNotesBodyGrammar::Chance(unsigned percent) { return Below(100) < percent; }

// Uniform from 0 to n - 1. For n of 0 it gives 0 without a draw, which is no valid index into an
// empty range.
size_t CNotesBodyGrammar::Below(size_t n) {
  return n ? std::uniform_int_distribution<size_t>(0, n - 1)(random) : 0;
}

std::string CNotesBodyGrammar::Body() {
  // Three bodies in five have no pieces that are bad on purpose, since an invalid body leaves no
  // texts to compare; the others get 1 to 12 percent.
  badPercent = Chance(60) ? 0 : 1 + static_cast<unsigned>(Below(12));
  nulPercent = Chance(80) ? 0 : 1 + static_cast<unsigned>(Below(4));
  shallowDepth = 1 + static_cast<uint32_t>(Below(6));
  nestsLeft = Chance(20) ? 1 + static_cast<uint32_t>(Below(2)) : 0;
  std::string out;
  if (Chance(3)) out += "\xEF\xBB\xBF";
  Space(out);
  // Of 100 bodies about 80 are objects, 12 arrays and 5 any value, perhaps a bare scalar. The last
  // 3 have no value at all, only what surrounds one.
  size_t top = Below(100);
  if (top < 80)
    Container(out, 1, true, true);
  else if (top < 92)
    Container(out, 1, false, false);
  else if (top < 97)
    Value(out, 1);
  Space(out);
  if (Chance(10)) out += kTrailing[Below(std::size(kTrailing))];
  // The cut may fall inside a token or a UTF-8 sequence, which simply makes an unfinished
  // document.
  if (out.size() > kMaxBody) out.resize(kMaxBody);
  return out;
}

std::string CNotesBodyGrammar::Piece() {
  std::string out;
  switch (Below(10)) {
    case 0:
      // Depth 2, as if the piece stood directly inside the top-level container, wherever it really
      // ends up.
      Value(out, 2);
      break;
    case 1:
      Name(out);
      out += ':';
      Value(out, 2);
      break;
    case 2:
      out += Chance(50) ? "\"note\":" : "\"signature\":";
      String(out);
      break;
    case 3:
      out += "{[]},:"[Below(6)];
      break;
    case 4:
      out += Chance(50) ? std::string(1, '\0') : std::string(Pick(kSpaces));
      break;
    case 5:
      // 2043 to 2050 containers starting at depth 2 put the innermost at depth 2044 to 2051, on
      // both sides of the limit.
      Nest(out, 2, static_cast<uint32_t>(kLimit - 5 + Below(8)));
      break;
    case 6:
      String(out);
      break;
    case 7:
      Number(out);
      break;
    case 8:
      Literal(out);
      break;
    default:
      out += ',';
      Name(out);
      out += ':';
      Value(out, 2);
      break;
  }
  return out;
}

void CNotesBodyGrammar::Splice(std::string& body) {
  std::vector<size_t> marks{0};
  for (size_t i = 0; i < body.size(); ++i) {
    // A mark falls before or after its structural byte, so a replacement may keep or swallow it.
    // The marks never decrease, as the next byte's mark is at least i + 1.
    if (Structural(body[i])) marks.push_back(i + (Chance(50) ? 1 : 0));
  }
  marks.push_back(body.size());
  size_t from = Below(marks.size());
  // Up to three marks further on; the same position twice makes a pure insertion. In {"a":1} with
  // all marks before their bytes, the stretch from the colon to the closing brace is :1, and the
  // piece replaces both characters.
  size_t to = std::min(marks.size() - 1, from + Below(4));
  size_t begin = marks[from], end = std::max(begin, marks[to]);
  body.replace(begin, end - begin, Piece());
  if (body.size() > kMaxBody) body.resize(kMaxBody);
}

void CNotesBodyGrammar::MutateBytes(std::string& body) {
  for (size_t n = 1 + Below(4); n > 0; --n) {
    // May equal the size, so that an insertion can append; the cases that write in place check for
    // it. The size is read again each round because the changes alter it.
    size_t at = Below(body.size() + 1);
    uint8_t byte = kInterestingBytes[Below(sizeof kInterestingBytes)];
    switch (Below(6)) {
      case 0:
        if (at < body.size()) body[at] = static_cast<char>(body[at] ^ (1u << Below(8)));
        break;
      case 1:
        if (at < body.size()) body[at] = static_cast<char>(byte);
        break;
      case 2:
        body.insert(at, 1, static_cast<char>(byte));
        break;
      case 3:
        body.erase(at, 1 + Below(4));
        break;
      case 4: {
        // At most 16 bytes, clipped to what is left after `at`. At the end of the body the copy is
        // empty and the round changes nothing.
        size_t length = std::min(body.size() - std::min(at, body.size()), 1 + Below(16));
        body.insert(Below(body.size() + 1), body.substr(at, length));
        break;
      }
      default:
        if (at + 1 < body.size()) std::swap(body[at], body[at + 1]);
        break;
    }
  }
  if (body.size() > kMaxBody) body.resize(kMaxBody);
}

// Appends one value at level `depth`: about 35% strings, 20% numbers, 15% literals and the rest
// containers. Once `depth` reaches shallowDepth, the container share falls through to a nest or an
// empty pair, which ends the recursion.
void CNotesBodyGrammar::Value(std::string& out, uint32_t depth) {
  size_t kind = Below(100);
  bool deeper = depth < shallowDepth;
  if (kind < 35) {
    String(out);
  } else if (kind < 55) {
    Number(out);
  } else if (kind < 70) {
    Literal(out);
  } else if (kind < 98 && deeper) {
    Container(out, depth, kind < 84, false);
  } else if (nestsLeft && depth < 8 && Chance(30)) {
    // The test for a depth below 8 above also keeps the value inside a nest from starting another
    // one, as it lies some 2000 levels down.
    --nestsLeft;
    // The innermost value ends from 3 levels above the limit to 2 below it.
    Nest(out, depth, static_cast<uint32_t>(kLimit - 3 + Below(6) - depth));
  } else {
    out += Chance(50) ? "[]" : "{}";
  }
}

// `depth` is this container's own level, and its contents are one deeper. `top` only allows one
// more member with another name; "note" and "signature" are as likely in any object.
void CNotesBodyGrammar::Container(std::string& out, uint32_t depth, bool object, bool top) {
  out += object ? '{' : '[';
  Space(out);
  if (object) {
    Members(out, depth, top);
  } else {
    // Zero to four elements. The branch for note objects bypasses Value's depth check, but it
    // applies at depth 1 only and so cannot recurse further by itself.
    for (size_t n = Below(5), i = 0; i < n; ++i) {
      if (i) {
        out += ',';
        Space(out);
      }
      // An array of note objects: their members are not the top level's.
      if (depth == 1 && Chance(30))
        Container(out, depth + 1, true, true);
      else
        Value(out, depth + 1);
      Space(out);
    }
  }
  out += object ? '}' : ']';
}

void CNotesBodyGrammar::Members(std::string& out, uint32_t depth, bool top) {
  // 0: note, 1: signature, 2: another name.
  std::vector<int> members;
  if (Chance(92)) members.push_back(0);
  if (Chance(92)) members.push_back(1);
  // Usually a second "note" or "signature", so that the parsers must agree on which duplicate
  // wins. The shuffle below can put either value last.
  if (Chance(10)) members.push_back(static_cast<int>(Below(2)));
  for (size_t n = Below(top ? 5 : 4); n > 0; --n) members.push_back(2);
  std::shuffle(members.begin(), members.end(), random);
  bool first = true;
  for (int member : members) {
    if (!first) {
      out += ',';
      Space(out);
    }
    first = false;
    if (member == 2) {
      Name(out);
    } else {
      // The name as it is, or with some letters escaped.
      const std::string name = member == 0 ? "note" : "signature";
      bool escape = Chance(25);
      out += '"';
      for (char c : name) {
        if (escape && Chance(30))
          Escaped(out, static_cast<uint8_t>(c));
        else
          out += c;
      }
      out += '"';
    }
    Space(out);
    out += ':';
    Space(out);
    // Mostly strings, since only those have texts to compare; Value brings in the other types and
    // containers.
    if (member != 2 && Chance(75))
      String(out);
    else
      Value(out, depth + 1);
    Space(out);
  }
}

// Appends `containers` levels around one value. A loop opens them and collects the matching
// closers, which are then written in reverse, so the depth costs no recursion here.
void CNotesBodyGrammar::Nest(std::string& out, uint32_t depth, uint32_t containers) {
  // All arrays, all objects, in turn, or at random.
  const size_t shape = Below(4);
  const bool empty = Chance(25);
  // Each level has two gaps on the way in and one on the way out. For 2 containers the range is 0
  // to 4: the four opening gaps and the first closing one. SIZE_MAX is never reached, so it means
  // no NUL.
  const size_t nulAt = Chance(10) ? Below(2 * size_t{containers} + 1) : SIZE_MAX;
  size_t boundary = 0;
  auto gap = [&] {
    if (boundary++ == nulAt) out += '\0';
    if (Chance(2)) out += Pick(kSpaces);
  };
  // A few levels of the nest, not most, have a sibling or another name.
  const size_t rarity = Below(4);
  // True about `rarity` times in `containers` calls: with 2045 levels and a rarity of 3, some
  // three levels of a pass get the extra. A fixed percentage would grow with the nest and could
  // push the body past kMaxBody.
  auto rare = [&] { return Below(containers) < rarity; };
  std::string closers;
  for (uint32_t i = 0; i < containers; ++i) {
    bool object = shape == 0 ? false : shape == 1 ? true : shape == 2 ? i % 2 == 1 : Chance(50);
    bool innermost = i + 1 == containers;
    out += object ? '{' : '[';
    gap();
    if (rare()) {
      // A sibling before the value that goes deeper.
      if (object) {
        Name(out);
        out += ':';
      }
      Number(out);
      out += ',';
    }
    // An empty innermost object gets no name, as no value will follow it.
    if (object && !(innermost && empty)) {
      if (rare())
        Name(out);
      else
        out += "\"a\"";
      out += ':';
    }
    gap();
    closers += object ? '}' : ']';
  }
  if (!empty) {
    uint32_t saved = shallowDepth;
    shallowDepth = std::min<uint32_t>(shallowDepth, depth + containers + 1);
    // Far below shallowDepth, so this gives a leaf or an empty pair, and the pair opens one level
    // more.
    Value(out, depth + containers);
    shallowDepth = saved;
  }
  for (size_t i = closers.size(); i-- > 0;) {
    gap();
    if (rare()) {
      out += closers[i] == '}' ? ",\"b\":" : ",";
      Number(out);
    }
    out += closers[i];
  }
}

// The String branch can also happen to write "note" or "signature", which adds another duplicate.
void CNotesBodyGrammar::Name(std::string& out) {
  if (Chance(70)) {
    out += '"';
    out += Pick(kOtherNames);
    out += '"';
  } else {
    String(out);
  }
}

void CNotesBodyGrammar::String(std::string& out) {
  out += '"';
  if (Chance(3)) {
    // Long enough to cross the parser's blocks.
    std::string piece, run;
    StringPiece(piece, false);
    // Repeats one piece to at least 1000 to 8999 bytes. The loop ends only because a good
    // StringPiece always appends something; one that could be empty would hang it.
    for (size_t length = 1000 + Below(8000); run.size() < length;) run += piece;
    out += run;
  }
  // Zero to seven pieces, so an empty string is possible, and each is bad or good on its own draw.
  for (size_t n = Below(8); n > 0; --n) StringPiece(out, Chance(badPercent));
  out += '"';
}

void CNotesBodyGrammar::StringPiece(std::string& out, bool bad) {
  if (bad) {
    switch (Below(4)) {
      case 0:
        out += Pick(kBadEscapes);
        break;
      case 1:
        out += Pick(kBadUtf8);
        break;
      case 2:
        out += static_cast<char>(Below(0x20));  // a raw control character, NUL too
        break;
      default:
        // Invalid alone, but two in a row may form a sequence, as C3 and A9 do, so a bad piece
        // does not guarantee an invalid body.
        out += static_cast<char>(0x80 + Below(0x80));
        break;
    }
    return;
  }
  switch (Below(8)) {
    case 0:
      out += Pick(kWords);
      break;
    case 1:
      for (size_t n = 1 + Below(20); n > 0; --n) {
        char c = static_cast<char>(0x20 + Below(0x5F));
        // Printable ASCII from 0x20 to 0x7E; a raw quote or backslash would end the string or
        // start an escape.
        out += c == '"' || c == '\\' ? 'q' : c;
      }
      break;
    case 2:
      out += Pick(kEscapes);
      break;
    case 3: {
      // A \u escape of a unit that is no surrogate and not zero.
      uint32_t unit =
          Chance(50) ? kEdgeCodePoints[Below(10)] : 1 + static_cast<uint32_t>(Below(0xD7FF));
      // Both branches stay within one unit: the first ten edge code points, or 1 to 0xD7FF, just
      // short of the surrogates.
      Escaped(out, unit);
      break;
    }
    case 4: {
      // A valid pair, with the ends of the ranges favoured: D800 DC00 is U+10000 and DBFF DFFF is
      // U+10FFFF.
      uint32_t high = Chance(50) ? 0xD800 + static_cast<uint32_t>(Below(0x400))
                                 : (Chance(50) ? 0xD800u : 0xDBFFu);
      uint32_t low = Chance(50) ? 0xDC00 + static_cast<uint32_t>(Below(0x400))
                                : (Chance(50) ? 0xDC00u : 0xDFFFu);
      Escaped(out, high);
      Escaped(out, low);
      break;
    }
    case 5:
      Utf8(out, kEdgeCodePoints[Below(sizeof kEdgeCodePoints / sizeof kEdgeCodePoints[0])]);
      break;
    case 6: {
      uint32_t c;
      // Draws again for a surrogate, which has no valid UTF-8 form.
      do {
        c = Chance(50) ? 0x80 + static_cast<uint32_t>(Below(0xFF80))
                       : 0x10000 + static_cast<uint32_t>(Below(0x100000));
      } while (c >= 0xD800 && c <= 0xDFFF);
      Utf8(out, c);
      break;
    }
    default:
      // Inside a string a byte-order mark is an ordinary character, U+FEFF, unlike between tokens.
      out += "\xEF\xBB\xBF";
      break;
  }
}

// Encodes one code point, which the caller must keep at or below 0x10FFFF: 0x1F600 becomes F0 9F
// 98 80.
void CNotesBodyGrammar::Utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Six characters and the terminator fit in `text` because the mask leaves four hex digits. A code
// point above 0xFFFF has to come as two calls, one for each surrogate.
void CNotesBodyGrammar::Escaped(std::string& out, uint32_t unit) {
  char text[8];
  snprintf(text, sizeof text, Chance(50) ? "\\u%04x" : "\\u%04X", unit & 0xFFFF);
  out += text;
}

void CNotesBodyGrammar::Number(std::string& out) {
  if (Chance(badPercent)) {
    out += Pick(kBadNumbers);
    return;
  }
  if (Chance(20)) {
    out += Pick(kEdgeNumbers);
    return;
  }
  auto digits = [&](size_t n) {
    for (; n > 0; --n) out += static_cast<char>('0' + Below(10));
  };
  if (Chance(20)) out += '-';
  // JSON allows a leading zero only on its own, so the longer form starts with 1 to 9.
  if (Chance(25)) {
    out += '0';
  } else {
    out += static_cast<char>('1' + Below(9));
    // Usually at most 18 digits, which fit a signed 64-bit integer; the rare long form, up to 400,
    // can pass even a double's range.
    digits(Chance(5) ? Below(400) : Below(18));
  }
  if (Chance(30)) {
    out += '.';
    digits(1 + Below(30));
  }
  if (Chance(25)) {
    out += Chance(50) ? 'e' : 'E';
    if (Chance(60)) out += Chance(50) ? '+' : '-';
    // At least one digit, as the grammar requires; the rare form has up to 25, more than a 64-bit
    // exponent can hold.
    digits(1 + (Chance(5) ? Below(25) : Below(2)));
  }
}

void CNotesBodyGrammar::Literal(std::string& out) {
  out += Chance(badPercent) ? Pick(kBadLiterals) : Pick(kLiterals);
}

void CNotesBodyGrammar::Space(std::string& out) {
  if (Chance(nulPercent)) out += '\0';
  // The integer division gives 0 for a badPercent below 4, so bad white space appears only in
  // bodies with 4 or more, at 1 to 3 percent.
  if (Chance(badPercent / 4)) out += Pick(kBadSpaces);
  if (Chance(35)) out += Pick(kSpaces);
}
