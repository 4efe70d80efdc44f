#include "api/json_parse.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
