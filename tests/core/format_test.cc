/*
 * Checks the text FormatString builds, the length FormatLength reports without writing, and where
 * wsprintfW cuts a long result.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <string>

using qor::FormatLength;
using qor::FormatString;

TEST(FormatTest, Conversions) {
  EXPECT_EQ(FormatString(u"%s:%d", u"", 60080), u":60080");
  EXPECT_EQ(FormatString(u"%d %u %lu %lld %%", -5, 4000000000u, 7ul, -9000000000ll),
            u"-5 4000000000 7 -9000000000 %");
  EXPECT_EQ(FormatString(u"[%s]", static_cast<const char16_t*>(nullptr)), u"[(null)]");
  EXPECT_EQ(FormatString(u"\u00e9%s", u"\U0001F600"), u"\u00e9\U0001F600");
}

TEST(FormatTest, MeasuresWithoutWriting) {
  EXPECT_EQ(FormatLength(u""), 0);
  EXPECT_EQ(FormatLength(u"Zombie connections: %d", 12), 22);
  // A format that is not accepted gives -1, which keeps it apart from the valid length 0 of an
  // empty one.
  EXPECT_EQ(FormatLength(u"%x"), -1);
  EXPECT_EQ(FormatLength(u"100%"), -1);
}

TEST(FormatTest, BoundedFormCutsAt1023Units) {
  std::u16string name(2000, u'n');
  char16_t out[qor::kWsprintfLimit + 8];
  std::fill(std::begin(out), std::end(out), u'#');
  // The tab and 1022 of the 2000 name units make 1023. The terminator takes index 1023, and the
  // '#' left at 1024 shows that writing stopped there.
  int n = qor::wsprintfW(out, u"\t%s: %s\r\n", name.c_str(), u"v");
  EXPECT_EQ(n, 1023);
  EXPECT_EQ(out[1023], 0);
  EXPECT_EQ(out[1024], u'#');
  EXPECT_EQ(std::u16string(out), u"\t" + name.substr(0, 1022));
}
