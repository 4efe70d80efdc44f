// An element in two lists through two links: each list keeps its own order and
// count, and leaving one leaves the other as it was.
#include "core/intrusive_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Item {
  explicit Item(char name) : name(name) {}
  char name;
  qor::CListLink<Item> a, b;
};
using ListA = qor::CIntrusiveList<Item, &Item::a>;
using ListB = qor::CIntrusiveList<Item, &Item::b>;

template <typename List>
std::string Names(const List& list) {
  std::string names;
  for (const Item& item : list) names += item.name;
  return names + "/" + std::to_string(list.Size());
}

TEST(IntrusiveListTest, AnElementKeepsAPlaceInEachOfItsLists) {
  Item x('x'), y('y'), z('z');
  ListA first, other;
  ListB second;
  first.PushBack(x);
  first.PushBack(y);
  first.PushBack(z);
  second.PushBack(z);
  second.PushBack(x);
  EXPECT_EQ(Names(first), "xyz/3");
  EXPECT_EQ(Names(second), "zx/2");

  first.Remove(y);  // from the middle
  first.Remove(y);  // again: not in it any more
  other.Remove(x);  // a list that does not hold it changes nothing
  EXPECT_EQ(Names(first), "xz/2");
  EXPECT_FALSE(y.a.Linked());
  EXPECT_TRUE(first.Contains(x));
  EXPECT_FALSE(other.Contains(x));

  EXPECT_EQ(first.PopFront(), &x);
  EXPECT_EQ(first.Front(), &z);
  EXPECT_EQ(first.Back(), &z);
  EXPECT_EQ(Names(second), "zx/2");  // the other list is untouched
  first.Remove(z);
  EXPECT_TRUE(first.Empty());
  EXPECT_EQ(first.PopFront(), nullptr);
  second.Remove(z);
  second.Remove(x);
  EXPECT_EQ(Names(second), "/0");
}

}  // namespace
