/*
 * Runs one fuzz input through both parsers and reports the first disagreement as text.
 * CheckNotesBody strips three header bytes, takes Jansson's result once as the reference, then
 * streams the same body with different cuts and twice more with claim callbacks, comparing through
 * NotesBodyResult's operator==. The `problem` string is shared by the streaming runs and never
 * cleared, so it has to be tested after each run, before the results are compared. An empty string
 * means agreement; CheckNotesBodyOrAbort turns anything else into an abort.
 */
#include "fuzz/api/notes_body_driver.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "api/json_parse.h"
#include "core/utf.h"

namespace {

// The order must match the parser's Member values: one index looks up the name in Jansson's object
// and is cast to Member for the streaming parser.
const char* const kMemberNames[CNotesBodyParser::kMembers] = {"note", "signature"};

std::string Quote(const std::u16string& text) {
  std::string out = "\"";
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != '\\') {
      out += static_cast<char>(unit);
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
      out += escape;
    }
    if (out.size() > 200) return out + "...(" + std::to_string(text.size()) + " units)";
  }
  return out + "\"";
}

}  // namespace

bool NotesBodyResult::operator==(const NotesBodyResult& other) const {
  if (valid != other.valid) return false;
  // The members count even when both sides are invalid, so a failed streaming parse must report
  // them absent, not strings and empty, as ReferenceNotesBody's untouched result does.
  for (int m = 0; m < CNotesBodyParser::kMembers; ++m) {
    if (present[m] != other.present[m] || isString[m] != other.isString[m] ||
        text[m] != other.text[m])
      return false;
  }
  return true;
}

std::string NotesBodyResult::Describe() const {
  if (!valid) return "invalid";
  std::string out = "valid";
  for (int m = 0; m < CNotesBodyParser::kMembers; ++m) {
    out += std::string(" ") + kMemberNames[m] + ":";
    if (!present[m])
      out += "absent";
    else if (!isString[m])
      out += "not a string";
    else
      out += Quote(text[m]);
  }
  return out;
}

NotesBodyResult ReferenceNotesBody(const std::string& body) {
  NotesBodyResult result;
  json_error_t error;
  // Without flags Jansson wants an object or array at the top, lets the last of duplicate names
  // win and refuses an escaped zero in a string.
  JsonPtr document{json_loads(body.c_str(), 0, &error)};
  if (!document) return result;
  result.valid = true;
  for (int m = 0; m < CNotesBodyParser::kMembers; ++m) {
    // For a top-level array this gives null, so the body is valid with both members absent.
    const json_t* value = json_object_get(document.get(), kMemberNames[m]);
    result.present[m] = value != nullptr;
    result.isString[m] = json_is_string(value);
    if (result.isString[m]) result.text[m] = qor::Utf8ToWideString(json_string_value(value));
  }
  return result;
}

NotesBodyResult StreamNotesBody(const std::string& body, const std::function<size_t()>& nextPiece,
                                std::string& problem, const std::function<bool(uint64_t)>& claim) {
  bool refused = false;
  CNotesBodyParser parser(claim ? std::function<bool(uint64_t)>([&](uint64_t more) {
    bool granted = claim(more);
    refused |= !granted;
    return granted;
  })
                                : nullptr);
  auto checkHeld = [&](const char* when) {
    uint64_t texts = 0;
    for (int m = 0; m < CNotesBodyParser::kMembers; ++m) {
      texts += 2 * uint64_t{parser.Text(static_cast<CNotesBodyParser::Member>(m)).size()};
    }
    if (problem.empty() && parser.HeldBytes() < texts)
      problem = std::string("held bytes below the texts' ") + when;
  };
  for (size_t offset = 0; offset < body.size();) {
    size_t piece = nextPiece();
    // Taking the rest for 0 or an oversized piece keeps the loop moving and the read inside the
    // body.
    if (piece == 0 || piece > body.size() - offset) piece = body.size() - offset;
    parser.Feed(body.data() + offset, piece);
    offset += piece;
    checkHeld("while fed");
  }
  NotesBodyResult result;
  CNotesBodyParser::Outcome outcome = parser.Finish();
  checkHeld("when finished");
  // Checked in both directions: a refusal has to end in NoRoom, and NoRoom needs a refusal.
  if (problem.empty() && refused != (outcome == CNotesBodyParser::Outcome::NoRoom))
    problem = refused ? "a refused claim did not end in NoRoom" : "NoRoom without a refusal";
  if (problem.empty() && outcome != CNotesBodyParser::Outcome::Valid && parser.HeldBytes() != 0)
    problem = "bytes held after the parse failed";
  result.valid = outcome == CNotesBodyParser::Outcome::Valid;
  for (int m = 0; m < CNotesBodyParser::kMembers; ++m) {
    auto member = static_cast<CNotesBodyParser::Member>(m);
    result.present[m] = parser.Has(member);
    result.isString[m] = parser.IsString(member);
    result.text[m] = parser.Text(member);
  }
  return result;
}

std::string CheckNotesBody(const uint8_t* data, size_t size) {
  if (size < 3) return "";
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
  const NotesBodyResult expected = ReferenceNotesBody(body);
  std::string problem;

  struct Way {
    const char* name;
    std::function<size_t()> nextPiece;
  };
  // Adding 1 keeps header values 0 and 1 apart, since this engine replaces a zero seed with 1.
  std::minstd_rand random(static_cast<uint32_t>(data[0] << 8 | data[1]) + 1);
  // Mostly short pieces, so that cuts fall inside tokens, escapes and sequences.
  std::uniform_int_distribution<size_t> pieceSize(1, data[0] % 2 ? 7 : 300);
  const Way ways[] = {
      {"whole", [] { return size_t{0}; }},
      {"byte by byte", [] { return size_t{1}; }},
      {"random pieces", [&] { return pieceSize(random); }},
  };
  for (const Way& way : ways) {
    NotesBodyResult got = StreamNotesBody(body, way.nextPiece, problem);
    if (!problem.empty()) return std::string(way.name) + ": " + problem;
    if (!(got == expected))
      return std::string(way.name) + ": Jansson " + expected.Describe() + ", streaming " +
             got.Describe();
  }

  // Under a limit on the held bytes: NoRoom exactly when the free parse claims past
  // it, else the same result.
  uint64_t claimed = 0;
  StreamNotesBody(
      body, [] { return size_t{0}; }, problem,
      [&](uint64_t more) {
        claimed += more;
        return true;
      });
  if (!problem.empty()) return "claims counted: " + problem;
  const uint64_t limit = uint64_t{data[2]} * 64;
  uint64_t held = 0;
  bool refused = false;
  NotesBodyResult limited = StreamNotesBody(
      body, [] { return size_t{0}; }, problem,
      [&](uint64_t more) {
        // A refusal sticks: with limit 64 and claims of 40, 40 and 10, the second would make 80
        // and is refused, and so is the third, though it would fit.
        refused |= held + more > limit;
        if (refused) return false;
        held += more;
        return true;
      });
  if (!problem.empty()) return "limited: " + problem;
  // Claims are only ever added up, so the total alone predicts a refusal: 64 claimed under limit
  // 64 passes, 65 does not. A refused run's result is not compared.
  if (refused != (claimed > limit) || (!refused && !(limited == expected)))
    return "limited to " + std::to_string(limit) + " bytes of " + std::to_string(claimed) +
           " claimed: " + (refused ? "refused " : "") + limited.Describe();
  return "";
}

void CheckNotesBodyOrAbort(const uint8_t* data, size_t size) {
  std::string problem = CheckNotesBody(data, size);
  if (problem.empty()) return;
  fprintf(stderr, "the parsers differ: %s\n", problem.c_str());
  abort();
}
