// Which client address's work goes next: the one that has used the thread least
// lately, with debts that are forgotten after a while.
#include "http/fair_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Flows named by letters; runs slices of the given costs and records who ran.
class FairQueueTest : public ::testing::Test {
 protected:
  // `name` has work from now on.
  void Add(char name) { queue.Add(flows[name], now); }
  // Runs the next slice, which takes `us` (the clock moves on by it); `more` whether
  // that flow still has work after it. Returns who ran.
  char Run(uint64_t us, bool more = true) {
    FairFlow* front = queue.Front();
    EXPECT_NE(front, nullptr);
    if (front == nullptr) return '-';
    now += us;
    queue.Charge(*front, us, more, now);
    for (auto& [name, flow] : flows)
      if (&flow == front) return name;
    return '?';
  }
  // Who runs the next `count` slices, each of `us`.
  std::string Order(int count, uint64_t us) {
    std::string order;
    for (int i = 0; i < count; ++i) order += Run(us);
    return order;
  }

  CFairQueue queue;
  std::map<char, FairFlow> flows;
  uint64_t now = 5000000;
};

TEST_F(FairQueueTest, AnAddressThatUsedLittleGoesNext) {
  Add('a');
  Add('b');
  EXPECT_EQ(Order(4, 1000), "abab");  // equals take turns, first come first
  EXPECT_EQ(Run(20000), 'a');         // a takes a long slice
  EXPECT_EQ(Order(3, 1000), "bbb");   // and waits while b catches up
  Add('c');                           // a newcomer stands a slice behind
  EXPECT_EQ(Order(3, 1000), "bcb");
}

// An address that has been served and used little goes before newcomers, however
// many come at once: they are not trusted for being new.
TEST_F(FairQueueTest, AKnownQuietAddressGoesBeforeABurstOfNewcomers) {
  Add('q');
  EXPECT_EQ(Run(100, false), 'q');
  for (char newcomer : std::string("defgh")) Add(newcomer);
  Add('q');
  EXPECT_EQ(Order(3, 1000), "qde");
}

// A client that asks now and then, a few milliseconds each time, is forgiven what it
// used while it waited: with many addresses busy, time moves slowly for them, and it
// would otherwise wait behind a slice of each. Work that comes back at once stays owed.
TEST_F(FairQueueTest, WhatAnAddressUsedIsForgivenWhileItWaits) {
  Add('q');
  EXPECT_EQ(Run(3000, false), 'q');
  const std::string busy = "abcdefgh";
  for (char name : busy) Add(name);
  EXPECT_EQ(Order(16, 1000), busy + busy);  // 16 ms pass; q's 3 ms are forgiven
  Add('q');
  EXPECT_EQ(Run(3000, false), 'q');
  Add('q');  // at once: the 3 ms count
  EXPECT_EQ(Order(16, 1000), busy + busy);
  EXPECT_EQ(Run(1000), 'q');
}

TEST_F(FairQueueTest, DebtsAreForgottenWithTime) {
  Add('a');
  EXPECT_EQ(Run(10 * CFairQueue::kMaxLagUs, false), 'a');  // alone, a ran on and on
  // At most kMaxLagUs of it counts against a afterwards.
  Add('a');
  Add('b');
  int bFirst = 0;
  while (Run(100000) == 'b') ++bFirst;
  EXPECT_EQ(bFirst, static_cast<int>(CFairQueue::kMaxLagUs / 100000));

  // While nobody waits, the time that passes counts for everyone alike: a debt
  // shrinks by it.
  queue.Remove(flows['a'], now);
  queue.Remove(flows['b'], now);
  EXPECT_TRUE(queue.Empty());
  Add('c');
  EXPECT_EQ(Run(500000, false), 'c');  // c runs long with nobody else waiting
  now += 250000;
  Add('c');
  Add('d');
  EXPECT_EQ(Order(2, 1000), "dd");  // c still owes half of it
  queue.Remove(flows['c'], now);
  queue.Remove(flows['d'], now);
  now += 500000;
  Add('c');
  Add('d');
  EXPECT_EQ(Order(2, 1000), "cd");  // level again
}

}  // namespace
