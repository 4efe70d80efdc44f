#include "api/notes_body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/api/notes_body_driver.h"
#include "fuzz/api/notes_body_grammar.h"

namespace {

using namespace std::string_literals;
using Outcome = CNotesBodyParser::Outcome;

// Bodies where a parser may go wrong, each with whether Jansson finds a document.
struct Case {
  // A std::string because some bodies hold zero bytes. Such rows need the s suffix: a plain
  // literal would be converted only up to its first zero byte.
  std::string body;
  bool valid;
};

const std::vector<Case>& TrickyBodies() {
  static const std::vector<Case> cases = {
      // The members and their texts.
      {R"({"note":"met at the fair","signature":"sig-1"})", true},
      {R"({"signature":"s","other":{"note":"inner"},"note":"outer"})", true},
      {R"([{"note":"a","signature":"b"}])", true},  // no members at the top
      {R"({"note":{"a":[1,"x"]},"signature":[]})", true},
      {R"({"note":null,"signature":true,"x":false})", true},
      {R"({"n\u006fte":"named with an escape","signatur":"s","signatures":"t","Note":"u"})", true},
      // The last of a repeated name wins, whatever the types.
      {R"({"note":"first","note":2,"signature":3,"signature":"last"})", true},
      {R"({"note":"a","note":{"note":"b"},"note":"c"})", true},
      // Escapes.
      {R"({"note":"\"\\\/\b\f\n\r\t","signature":"\u00e9\u20AC\uFFFF"})", true},
      {R"({"note":"\ud83d\ude00\uD83D\uDE00 \udbff\udfff"})", true},
      {R"({"note":"\ud800"})", false},        // high alone at the end
      {R"({"note":"\ud800x"})", false},       // high before a plain character
      {R"({"note":"\ud800\n"})", false},      // high before another escape
      {R"({"note":"\ud800\u0041"})", false},  // high before a non-surrogate
      {R"({"note":"\ud800\ud800"})", false},  // two highs
      {R"({"note":"\udc00"})", false},        // low alone
      {R"({"note":"\udc00\ud800"})", false},  // reversed pair
      {R"({"note":"\u0000"})", false},
      {R"({"n\u0000":1})", false},
      {R"({"note":"\u00"})", false},
      {R"({"note":"\u00g0"})", false},
      {R"({"note":"\x41"})", false},
      {R"({"note":"\U0041"})", false},
      {R"({"note":"\)", false},
      // Raw bytes inside strings: control characters and UTF-8.
      {"{\"note\":\"tab\there\"}", false},
      {"{\"note\":\"\x1f\"}", false},
      {"{\"note\":\"a\0b\"}"s, false},
      {"{\"note\":\"\x7f del is plain\"}", true},
      {"{\"note\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBF\"}", true},
      {"{\"note\":\"\xEF\xBB\xBFstarts with a BOM\"}", true},
      {"{\"note\":\"\xC0\xAF\"}", false},  // overlong two bytes
      {"{\"note\":\"\xC1\xBF\"}", false},
      {"{\"note\":\"\xE0\x80\xAF\"}", false},      // overlong three bytes
      {"{\"note\":\"\xF0\x80\x80\xAF\"}", false},  // overlong four bytes
      {"{\"note\":\"\xED\xA0\x80\"}", false},      // a surrogate encoded
      {"{\"note\":\"\xED\xBF\xBF\"}", false},
      {"{\"note\":\"\xF4\x90\x80\x80\"}", false},  // past U+10FFFF
      {"{\"note\":\"\xF5\x80\x80\x80\"}", false},
      {"{\"note\":\"\xC3\"}", false},  // cut short
      {"{\"note\":\"\xE2\x82\"}", false},
      {"{\"note\":\"\xF0\x9F\x98\"}", false},
      {"{\"note\":\"\x80\"}", false},  // stray continuation
      {"{\"note\":\"\xC3\xA9\xA9\"}", false},
      {"{\"note\":\"\xFF\"}", false},
      {"{\"\xC3\xA9\":\"a name in UTF-8\",\"\xFF\":1}", false},
      // Invalid UTF-8 and other bytes outside strings.
      {"{\"note\":\"x\"} \xFF", false},
      {"\xEF\xBB\xBF{\"note\":\"x\"}", false},  // a byte-order mark before the document
      {"{\"note\":\xC3\xA9}", false},
      // Literals.
      {R"({"note":true,"signature":false,"x":null})", true},
      {R"({"note":tru})", false},
      {R"({"note":truex})", false},
      {R"({"note":nul})", false},
      {R"({"note":True})", false},
      {R"({"note":falsey})", false},
      {R"({"note":undefined})", false},
      // Structure.
      {R"([1 ])", true},
      {R"({"note":"a",})", false},
      {R"({,"note":"a"})", false},
      {R"({"note" "a"})", false},
      {R"({"note":})", false},
      {R"({note:"a"})", false},
      {R"({'note':'a'})", false},
      {R"({1:"a"})", false},
      {R"([1,])", false},
      {R"([,1])", false},
      {R"([1 2])", false},
      {R"({"a":[}])", false},
      {R"({"a":{]})", false},
      {R"([{"note":"a"])", false},
      {R"({"note":"a")", false},
      {R"({"note":"a)", false},
      {R"({"note")", false},
      {"{", false},
      {"[", false},
      {"}", false},
      // The top level.
      {"{}", true},
      {"[]", true},
      {R"("note")", false},
      {"42", false},
      {"true", false},
      {"null", false},
      {"", false},
      {" \n\t\r", false},
      {"{}{}", false},
      {"[][]", false},
      {"{} x", false},
      // White space: only these four, anywhere between tokens.
      {" \t\r\n{ \t\r\n\"note\" \t\r\n: \t\r\n\"a\" \t\r\n, \"signature\":[ 1 , 2 ] } \t\r\n",
       true},
      {"{\"note\":\"a\"\f}", false},
      {"{\"note\":\"a\"\v}", false},
      {"\xC2\xA0{}", false},  // no-break space
  };
  return cases;
}

// Each body whole, byte by byte (told its length) and, when short, cut once at every
// point; `valid` must also be what Jansson says, or the table is wrong.
void ExpectAgreesWithJansson(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body.substr(0, 120)));
    const NotesBodyResult expected = ReferenceNotesBody(c.body);
    EXPECT_EQ(expected.valid, c.valid) << "the table is wrong about Jansson";
    std::string problem;
    NotesBodyResult whole = StreamNotesBody(
        c.body, [] { return size_t{0}; }, problem);
    EXPECT_EQ(whole, expected) << "Jansson: " << expected.Describe()
                               << "\nstreaming: " << whole.Describe();
    NotesBodyResult bytes = StreamNotesBody(
        c.body, [] { return size_t{1}; }, problem);
    EXPECT_EQ(bytes, expected) << "byte by byte: " << bytes.Describe();
    if (c.body.size() <= 400) {
      for (size_t cut = 1; cut < c.body.size(); ++cut) {
        bool first = true;
        NotesBodyResult two = StreamNotesBody(
            c.body, [&] { return std::exchange(first, false) ? cut : size_t{0}; }, problem);
        ASSERT_EQ(two, expected) << "cut at " << cut << ": " << two.Describe();
      }
    }
    EXPECT_EQ(problem, "");
  }
}

TEST(NotesBodyParser, AgreesWithJanssonOnTrickyBodies) { ExpectAgreesWithJansson(TrickyBodies()); }

// Integers fit in 64 bits; reals may not round to infinity, but may to zero.
TEST(NotesBodyParser, TakesNumbersInJanssonsRanges) {
  ExpectAgreesWithJansson({
      {R"({"note":[0,-0,1,-1,0.5,-0.0,1e5,1E+5,1e-5,2.5e+10,-12.75E-3]})", true},
      {R"({"note":9223372036854775807,"signature":-9223372036854775808})", true},
      {R"({"note":9223372036854775808})", false},
      {R"({"note":-9223372036854775809})", false},
      {R"({"note":12345678901234567890})", false},
      {R"({"note":1e400})", false},
      {R"({"note":-1e400})", false},
      {R"({"note":1e-400,"signature":5e-324})", true},  // underflow is no error
      {R"({"note":0e999999999999999999999})", true},
      {R"({"note":0.000000000000000000001e330})", false},  // 1e309
      {R"({"note":1.7976931348623157e308,"signature":1.7976931348623158e308})", true},
      {R"({"note":1.7976931348623159e308})", false},
      {R"({"note":179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791.0})",
       true},  // just under the halfway value
      {R"({"note":179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792.0})",
       false},  // the halfway value rounds up
      {R"({"note":0.179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791999999999999999999999999999999e309})",
       true},
      {R"({"note":01})", false},
      {R"({"note":-01})", false},
      {R"({"note":00})", false},
      {R"({"note":1.})", false},
      {R"({"note":.5})", false},
      {R"({"note":-})", false},
      {R"({"note":-.5})", false},
      {R"({"note":+1})", false},
      {R"({"note":1e})", false},
      {R"({"note":1e+})", false},
      {R"({"note":1.5.5})", false},
      {R"({"note":1e5e5})", false},
      {R"({"note":0x10})", false},
      {R"({"note":1-2})", false},
      {R"([-0,-0.0,0.0e-0,1.5e00001,-1E-0])", true},
      {R"([2.4703282292062327e-324,2.4703282292062328e-324,1e-99999999999999999999])", true},
      {R"([-1.7976931348623158e308])", true},
      {R"([-1.7976931348623159e308])", false},
      {R"([-1e309])", false},
      {R"([1e99999999999999999999])", false},
  });
}

// `containers` nested arrays ('a'), objects ('o') or both in turn ('m'), the innermost
// holding `inner`, or nothing.
std::string Nest(uint32_t containers, char kind, const std::string& inner) {
  std::string open, close;
  for (uint32_t i = 0; i < containers; ++i) {
    bool object = kind == 'o' || (kind == 'm' && i % 2);
    bool empty = i + 1 == containers && inner.empty();
    open += object ? (empty ? "{" : "{\"a\":") : "[";
    close += object ? '}' : ']';
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

// A value sits one level below its container, the top level being 1: nests of 2046
// to 2049 containers, the innermost empty or holding each kind of value, of arrays,
// objects and both, alone or in the notes object, where the answer shows.
TEST(NotesBodyParser, RefusesValuesDeeperThan2048) {
  const std::string inners[] = {"", "0", "-1.5e3", "\"s\"", "true", "false", "null", "[]", "{}"};
  std::vector<Case> cases;
  for (uint32_t containers = 2046; containers <= 2049; ++containers) {
    for (const std::string& inner : inners) {
      const bool valid = containers + !inner.empty() <= CNotesBodyParser::kMaxDepth;
      for (char kind : {'a', 'o', 'm'}) cases.push_back({Nest(containers, kind, inner), valid});
      cases.push_back(
          {R"({"note":"d","signature":)" + Nest(containers - 1, 'm', inner) + "}", valid});
    }
  }
  ExpectAgreesWithJansson(cases);
}

// A zero byte after every byte of documents that hold each kind of token, at the
// top level and nested, then the rest: a document only where it is complete. After a
// complete one, nothing that follows is read.
TEST(NotesBodyParser, EndsAtTheFirstZeroByte) {
  const std::string documents[] = {
      R"({"note":"n\u00e9\ud83d\ude00\"","signature":1,"a":-2.5e3,"b":true,"c":false,)"
      R"("d":null,"e":[],"f":{}} )"
      "\n",
      "[{\"note\":[0,\"s\xC3\xA9\",true,false,null,1.5,{\"k\":-1E2},[]],\"signature\":\"x\"}]\t",
  };
  std::vector<Case> cases;
  for (const std::string& document : documents) {
    const size_t complete = document.find_last_of("}]") + 1;
    for (size_t at = 0; at <= document.size(); ++at)
      cases.push_back({document.substr(0, at) + '\0' + document.substr(at), at >= complete});
  }
  const std::string valid = R"({"note":"a","signature":"b"})";
  for (const std::string& after :
       {""s, "\0\0"s, "x"s, "x\0"s, " "s, "]}"s, "\xFF"s, R"({"note":"hidden"})"s})
    cases.push_back({valid + '\0' + after, true});
  for (const std::string& before : {""s, "\0"s, " "s})
    cases.push_back({before + '\0' + valid, false});
  ExpectAgreesWithJansson(cases);
}

// The fuzz corpus (the table above and what the fuzzer kept), with other cuts and
// limits too.
TEST(NotesBodyParser, CorpusAgreesWithJansson) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QOR_NOTES_BODY_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    // The file is opened in binary mode because line ends and zero bytes are part of the input.
    std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    // A seed of -1 runs the input as stored. The others overwrite its first three bytes, with 200
    // giving the byte C8.
    for (int seed : {-1, 0, 1, 200}) {
      std::string variant = input;
      // Zero bytes go in front until there are three to overwrite: an input of one byte gets two
      // of them and keeps its own byte last.
      if (variant.size() < 3) variant.insert(0, 3 - variant.size(), '\0');
      if (seed >= 0) variant[0] = variant[1] = variant[2] = static_cast<char>(seed);
      EXPECT_EQ(CheckNotesBody(reinterpret_cast<const uint8_t*>(variant.data()), variant.size()),
                "")
          << entry.path().filename() << " seed " << seed;
    }
  }
  // An empty corpus directory would otherwise pass without having tested anything.
  EXPECT_GT(files, 0);
}

// Bodies of the fuzz grammar from fixed seeds, as made, spliced and mutated: a
// moment of the grammar fuzzer in every run.
TEST(NotesBodyParser, GrammarBodiesAgreeWithJansson) {
  for (uint32_t seed = 0; seed < 2000; ++seed) {
    CNotesBodyGrammar grammar(seed);
    std::string body = grammar.Body();
    if (seed % 3 == 1) grammar.Splice(body);
    if (seed % 3 == 2) grammar.MutateBytes(body);
    const std::string input = std::string(3, static_cast<char>(seed)) + body;
    ASSERT_EQ(CheckNotesBody(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "")
        << "seed " << seed << ": " << testing::PrintToString(body.substr(0, 200));
  }
}

TEST(NotesBodyParser, DecodesTheTexts) {
  CNotesBodyParser parser;
  // The middle part is an ordinary literal because a raw one would keep \xE2 as four characters.
  // U+1F600 thus comes in twice, once as an escaped surrogate pair and once as four UTF-8 bytes,
  // and both must decode to the same two UTF-16 units.
  const std::string body = R"({"note":"a\u00e9\ud83d\ude00\n)"
                           "\xE2\x82\xAC\xF0\x9F\x98\x80"
                           R"(","signature":"s"})";
  parser.Feed(body.data(), body.size());
  ASSERT_EQ(parser.Finish(), Outcome::Valid);
  EXPECT_EQ(parser.Text(CNotesBodyParser::kNote), u"a\u00e9\U0001F600\n\u20ac\U0001F600");
  EXPECT_EQ(parser.Text(CNotesBodyParser::kSignature), u"s");
}

// Long texts cross the fast path's blocks and the parser's stage at every offset.
TEST(NotesBodyParser, LongTextsAgreeInEveryPiecing) {
  std::string text;
  // Each round adds i % 37 equal letters and then at most one special item, the first test that
  // matches winning. Round 7 adds seven "h" and the escapes for a newline and a euro sign. Round
  // 35 adds 35 "j" and a raw two-byte character, because 5 is tested before 7. The changing run
  // lengths move the special items to ever new offsets.
  for (int i = 0; text.size() < 20000; ++i) {
    text += std::string(static_cast<size_t>(i % 37), 'a' + i % 26);
    text += i % 5 == 0 ? "\xC3\xA9" : i % 7 == 0 ? "\\n\\u20ac" : i % 11 == 0 ? "\\\"" : "";
  }
  // The signature is one letter longer, so the two texts cannot be swapped unnoticed.
  const std::string body = "{\"note\":\"" + text + "\",\"signature\":\"" + text + "x\"}";
  const NotesBodyResult expected = ReferenceNotesBody(body);
  ASSERT_TRUE(expected.valid);
  // The sizes lie on and right beside 16 and 2048, where an error of one at a block's edge would
  // show. Odd sizes such as 3 and 4099 also let the cuts drift through the text.
  for (size_t piece : {1, 3, 15, 16, 17, 2047, 2048, 4099}) {
    std::string problem;
    NotesBodyResult got = StreamNotesBody(
        body, [&] { return piece; }, problem);
    EXPECT_EQ(got, expected) << piece;
    EXPECT_EQ(problem, "");
  }
}

TEST(NotesBodyParser, ClaimsBeforeTheTextsGrowAndStopsWhenRefused) {
  const std::string note(100000, 'n');
  const std::string body = "{\"signature\":\"s\",\"note\":\"" + note + "\"}";
  uint64_t claimed = 0;
  {
    CNotesBodyParser parser([&](uint64_t more) {
      claimed += more;
      return true;
    });
    parser.Feed(body.data(), body.size());
    ASSERT_EQ(parser.Finish(), Outcome::Valid);
    EXPECT_EQ(parser.HeldBytes(), claimed);
    // Doubling: never more than twice the text.
    EXPECT_LE(claimed, 2 * 2 * (note.size() + 1) + 1024);
    std::u16string taken = parser.TakeText(CNotesBodyParser::kNote);
    EXPECT_EQ(taken.size(), note.size());
    EXPECT_LT(parser.HeldBytes(), 1024u);
  }
  // Refused half-way: nothing is kept, and what follows costs nothing.
  uint64_t granted = 0;
  CNotesBodyParser parser([&](uint64_t more) {
    if (granted + more > 100000) return false;
    granted += more;
    return true;
  });
  parser.Feed(body.data(), body.size() / 2);
  EXPECT_EQ(parser.GetOutcome(), Outcome::NoRoom);
  EXPECT_EQ(parser.HeldBytes(), 0u);
  EXPECT_FALSE(parser.Has(CNotesBodyParser::kSignature));
  parser.Feed(body.data() + body.size() / 2, body.size() - body.size() / 2);
  EXPECT_EQ(parser.Finish(), Outcome::NoRoom);
}

// The answer Store gives: 400 without a document or without either member, else the
// texts, a string or NULL each.
TEST(NotesBodyAnswer, MatchesTheStoreRules) {
  struct Row {
    std::string body;
    Outcome outcome;
    // A value that is not a string, such as 1 or null, gives null here and leaves the body valid,
    // while an empty string stays an empty string. A text that starts with U+FEFF or U+FFFE is
    // expected with one more U+FEFF in front: SQLite strips one leading mark from UTF-16 text, so
    // the added one is lost and the text itself survives.
    const char16_t* note;  // null: NULL
    const char16_t* signature;
  } rows[] = {
      {R"({"note":"n","signature":"s"})", Outcome::Valid, u"n", u"s"},
      {R"({"note":1,"signature":"s","x":2})", Outcome::Valid, nullptr, u"s"},
      {R"({"note":"n","signature":null})", Outcome::Valid, u"n", nullptr},
      {R"({"note":"","signature":""})", Outcome::Valid, u"", u""},
      // SQLite would take these for byte-order marks.
      {"{\"note\":\"\\ufeffn\",\"signature\":\"\\ufffes\"}", Outcome::Valid, u"\ufeff\ufeffn",
       u"\ufeff\ufffes"},
      {R"({"note":"n"})", Outcome::Invalid, nullptr, nullptr},
      {R"({"signature":"s"})", Outcome::Invalid, nullptr, nullptr},
      {R"([{"note":"n","signature":"s"}])", Outcome::Invalid, nullptr, nullptr},
      {R"({"note":"n","signature":"s")", Outcome::Invalid, nullptr, nullptr},
      {"", Outcome::Invalid, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    CNotesBodyParser parser;
    parser.Feed(row.body.data(), row.body.size());
    // Finish is not called here: AnswerNotesBody gets the parser straight after the last Feed.
    NotesBodyAnswer answer = AnswerNotesBody(parser);
    EXPECT_EQ(answer.outcome, row.outcome);
    // In the rows for invalid bodies the two null texts are only fillers, so they are not
    // compared.
    if (row.outcome != Outcome::Valid) continue;
    // Compares contents when both pointers are set. Otherwise the two match only if both are null,
    // which keeps NULL and an empty text apart.
    auto same = [](const char16_t* got, const char16_t* want) {
      return got && want ? std::u16string(got) == want : got == want;
    };
    EXPECT_TRUE(same(answer.NoteToBind(), row.note));
    EXPECT_TRUE(same(answer.SignatureToBind(), row.signature));
  }
}

}  // namespace
