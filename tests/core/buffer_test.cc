/*
 * Pins down when CBuffer allocates, keeps, grows and frees its block, and that the bytes past its
 * length are zero, then how CString holds UTF-16 text. Capacities are compared as exact numbers,
 * so a changed growth rule fails here. Each test builds its own objects and none depends on
 * another.
 */
#include "core/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using qor::CBuffer;
using qor::CString;

namespace {

// Every byte from `length` up to `capacity` must be zero.
void ExpectZeroTail(const CBuffer& b) {
  // A buffer without a block reports length and capacity 0, so the loop never reads its null
  // pointer.
  for (uint32_t i = b.GetLength(); i < b.GetCapacity(); ++i)
    ASSERT_EQ(b.GetBuffer()[i], 0) << "offset " << i;
}

}  // namespace

TEST(BufferTest, NewBufferHasNoBlock) {
  CBuffer b;
  EXPECT_EQ(b.GetBuffer(), nullptr);
  EXPECT_EQ(b.GetLength(), 0u);
  EXPECT_EQ(b.GetCapacity(), 0u);
}

TEST(BufferTest, GrowthIsSmallestMultipleOf256AboveNeed) {
  // A fresh block must be larger than the bytes plus two: 253 + 2 = 255 is below 256, but 254 + 2
  // = 256 is not, so it takes 512.
  struct Case {
    uint32_t appended;
    uint32_t capacity;
  } cases[] = {{0, 256}, {10, 256}, {253, 256}, {254, 512}, {509, 512}, {510, 768}};
  std::string bytes(600, 'x');
  for (const Case& c : cases) {
    CBuffer b;
    b.Append(bytes.data(), c.appended);
    EXPECT_EQ(b.GetCapacity(), c.capacity) << c.appended << " bytes";
    EXPECT_EQ(b.GetLength(), c.appended);
    ExpectZeroTail(b);
  }
}

TEST(BufferTest, AppendsKeepBlockUpTo254AndGrowAt255) {
  CBuffer b;
  uint8_t x = 'x';
  // A block that already exists is kept while the length plus two zero bytes fits: 254 + 2 = 256
  // just does, 255 + 2 does not.
  for (int i = 0; i < 254; ++i) b.AppendByte(&x);
  EXPECT_EQ(b.GetCapacity(), 256u);
  uint8_t* before = b.GetBuffer();
  EXPECT_EQ(before[254], 0);
  EXPECT_EQ(before[255], 0);
  b.Append(&x, 1);
  EXPECT_EQ(b.GetLength(), 255u);
  EXPECT_EQ(b.GetCapacity(), 512u);
  ExpectZeroTail(b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetBuffer())), std::string(255, 'x'));
}

TEST(BufferTest, SetDataReusesBlockAndZeroesTheRest) {
  CBuffer b;
  std::string big(300, 'a');
  EXPECT_EQ(b.SetData(big.data(), 300), 300u);
  EXPECT_EQ(b.GetCapacity(), 512u);
  uint8_t* block = b.GetBuffer();
  EXPECT_EQ(b.SetData("hello", 5), 5u);
  EXPECT_EQ(b.GetBuffer(), block);
  EXPECT_EQ(b.GetCapacity(), 512u);
  ExpectZeroTail(b);
  EXPECT_EQ(b.SetData(nullptr, 5), 0u);
  EXPECT_EQ(b.GetBuffer(), nullptr);
  EXPECT_EQ(b.GetCapacity(), 0u);
}

TEST(BufferTest, SetDataFromItsOwnTail) {
  CBuffer b;
  b.SetData("0123456789", 10);
  // The source lies inside the block being overwritten. The old bytes 6 to 9 must be cleared too,
  // or the text would read 4567896789.
  b.SetData(b.GetBuffer() + 4, 6);
  EXPECT_STREQ(reinterpret_cast<char*>(b.GetBuffer()), "456789");
}

TEST(BufferTest, ConsumeMovesTailOrFreesBlock) {
  CBuffer b;
  b.SetData("abcdef", 6);
  EXPECT_EQ(b.Consume(2), 4u);
  EXPECT_EQ(b.GetCapacity(), 256u);
  EXPECT_STREQ(reinterpret_cast<char*>(b.GetBuffer()), "cdef");
  ExpectZeroTail(b);
  EXPECT_EQ(b.Consume(4), 0u);
  EXPECT_EQ(b.GetBuffer(), nullptr);
  EXPECT_EQ(b.GetCapacity(), 0u);
  b.SetData("ab", 2);
  EXPECT_EQ(b.Consume(100), 0u);
  EXPECT_EQ(b.GetBuffer(), nullptr);
}

TEST(BufferTest, CopiesAreIndependent) {
  CBuffer a;
  a.SetData("abc", 3);
  CBuffer b = a;
  b.Append("d", 1);
  EXPECT_STREQ(reinterpret_cast<char*>(a.GetBuffer()), "abc");
  EXPECT_STREQ(reinterpret_cast<char*>(b.GetBuffer()), "abcd");
  CBuffer c = std::move(b);
  EXPECT_EQ(b.GetBuffer(), nullptr);
  EXPECT_EQ(c.GetLength(), 4u);
}

TEST(StringTest, NullAndEmptyTextKeepABlock) {
  for (const char16_t* text : {static_cast<const char16_t*>(nullptr), u""}) {
    CString s;
    s.Set(text);
    EXPECT_NE(s.GetBuffer(), nullptr);
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_EQ(s.GetCapacity(), 256u);
    EXPECT_EQ(std::u16string(s.GetText()), u"");
  }
  CString s;
  s.Set(u"x");
  // Setting no text keeps a block, while Empty frees it; GetText must still give a readable empty
  // string afterwards.
  s.Empty();
  EXPECT_EQ(s.GetBuffer(), nullptr);
  EXPECT_EQ(std::u16string(s.GetText()), u"");
}

TEST(StringTest, SetAndAppendCountBytes) {
  CString s(u"ab");
  // Adds one unit for U+00E9 and a surrogate pair for U+1F600: 2 + 1 + 2 = 5 units, or 10 bytes.
  s.AppendText(u"\u00e9\U0001F600");
  EXPECT_EQ(s.GetLength(), 10u);
  EXPECT_EQ(s.GetTextLength(), 5u);
  EXPECT_EQ(std::u16string(s.GetText()), u"ab\u00e9\U0001F600");
}
