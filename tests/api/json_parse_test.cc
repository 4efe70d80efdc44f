#include "api/json_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using Refusal = CJsonMemoryLimit::Refusal;

TEST(ParseJson, AcceptsOnlyAnObjectOrArrayWithNothingAfterIt) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"{}", true},
      {" [1, {\"a\": null}] \n", true},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"\"text\"", false},
      {"42", false},
      {"", false},
      {"{\"a\":", false},
      {"{\"a\":\"\\u0000\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    JsonPtr value{ParseJson(c.text)};
    EXPECT_EQ(value != nullptr, c.parses) << c.text;
  }
  EXPECT_EQ(ParseJson(nullptr), nullptr);
  EXPECT_EQ(ParseJson(nullptr, 0), nullptr);
}

TEST(ParseJson, LastOfARepeatedMemberWins) {
  JsonPtr value{ParseJson("{\"a\":1,\"a\":\"two\"}")};
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(value.get(), "a")), "two");
}

TEST(ParseJson, CountedFormRefusesAZeroByteInsideTheLength) {
  const char text[] = "{\"a\":1}\0{\"b\":2}";
  JsonPtr whole{ParseJson(text, sizeof text - 1)};
  EXPECT_EQ(whole, nullptr);
  JsonPtr prefix{ParseJson(text, 7)};
  EXPECT_NE(prefix, nullptr);
}

// An array of one string of `length` letters.
std::string LongString(size_t length) { return "[\"" + std::string(length, 'x') + "\"]"; }

// An array of `count` small numbers.
std::string SmallValues(size_t count) {
  std::string text = "[1";
  for (size_t i = 1; i < count; ++i) text += ",1";
  return text + "]";
}

TEST(JsonMemoryLimit, RefusesADocumentPastItsBytesOrItsAllocations) {
  struct Case {
    std::string text;
    uint64_t maxBytes;
    uint32_t maxAllocations;
    Refusal refusal;
  } cases[] = {
      {LongString(100000), 400000, 100, Refusal::None},
      {LongString(100000), 150000, 100, Refusal::TooLarge},
      {SmallValues(1000), 1 << 20, 2000, Refusal::None},
      {SmallValues(1000), 1 << 20, 500, Refusal::TooLarge},
      {SmallValues(1000), 20000, 2000, Refusal::TooLarge},
      {"{\"a\":", 1 << 20, 2000, Refusal::None},  // invalid, not refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " bytes " + std::to_string(c.maxBytes) + " allocations " +
                 std::to_string(c.maxAllocations));
    CJsonMemoryLimit limit(c.maxBytes, c.maxAllocations);
    JsonPtr document{ParseJson(c.text.data(), c.text.size())};
    EXPECT_EQ(limit.GetRefusal(), c.refusal);
    EXPECT_EQ(document != nullptr, c.refusal == Refusal::None && c.text[0] == '[');
    EXPECT_LE(limit.GetPeakBytes(), c.maxBytes);
    EXPECT_LE(limit.GetAllocations(), c.maxAllocations);
    if (c.refusal != Refusal::None) {
      // Once refused, for good: no part of a document is built any more.
      JsonPtr small{ParseJson("{}")};
      EXPECT_EQ(small, nullptr);
    }
  }
}

// A string just past a power of two is the parser's worst case: about three times
// its length. The cap is made for it, with no help from its slack.
TEST(JsonMemoryLimit, CapHoldsTheWorstCaseOfAString) {
  for (size_t length : {size_t{1} << 16, (size_t{1} << 16) + 8, (size_t{1} << 20) + 8}) {
    SCOPED_TRACE(length);
    std::string text = LongString(length);
    CJsonMemoryLimit limit(JsonMemoryCap(text.size()) - kJsonSlackBytes + 4096,
                           kMaxJsonAllocations);
    JsonPtr document{ParseJson(text.data(), text.size())};
    EXPECT_NE(document, nullptr);
    EXPECT_GT(limit.GetPeakBytes(), 2 * length);
  }
}

// What is freed is counted back, blocks made before the limit may be freed under it,
// and a limit binds only its own thread.
TEST(JsonMemoryLimit, CountsFreesAndOnlyItsOwnThread) {
  JsonPtr before{ParseJson(SmallValues(1000).c_str())};
  CJsonMemoryLimit limit(200000, 100000);
  for (int i = 0; i < 5; ++i) {
    JsonPtr document{ParseJson(LongString(50000).c_str())};
    ASSERT_NE(document, nullptr) << i;
  }
  before.reset();
  JsonPtr again{ParseJson(LongString(50000).c_str())};
  EXPECT_NE(again, nullptr);
  EXPECT_LT(limit.GetPeakBytes(), 200000u);

  bool parsed = false;
  std::thread([&parsed] {
    JsonPtr large{ParseJson(LongString(300000).c_str())};
    parsed = large != nullptr;
  }).join();
  EXPECT_TRUE(parsed);
  EXPECT_EQ(limit.GetRefusal(), Refusal::None);
}

}  // namespace
