// Which client address's work goes next: the one that has used the thread least, in
// an order that always moves. First a few turns by hand, then clients simulated on
// the queue's own clock: closed loops, long lists, newcomers, crowds.
#include "http/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
  Add('c');  // a newcomer stands half a slice behind: before b's next slice
  EXPECT_EQ(Order(3, 1000), "cbc");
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

// An address that comes back at once stands behind the others: it cannot hold the
// order still, however short its work.
TEST_F(FairQueueTest, AnAddressThatComesBackAtOnceWaitsItsTurn) {
  Add('a');
  Add('b');
  EXPECT_EQ(Run(600, false), 'a');
  Add('a');  // at once
  EXPECT_EQ(Run(600, false), 'b');
  Add('b');
  EXPECT_EQ(Order(4, 600), "abab");
}

// A debt counts for at most kMaxLagUs, and shrinks while nobody waits.
TEST_F(FairQueueTest, DebtsAreForgottenWithTime) {
  Add('a');
  EXPECT_EQ(Run(10 * CFairQueue::kMaxLagUs, false), 'a');  // alone, a ran on and on
  Add('a');
  Add('b');
  int bFirst = 0;
  while (Run(100000) == 'b') ++bFirst;
  EXPECT_EQ(bFirst, static_cast<int>(CFairQueue::kMaxLagUs / 100000));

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

// Reading done outside a turn counts: an address that reads much owes the others.
TEST_F(FairQueueTest, ReadingAsideIsCharged) {
  Add('a');
  EXPECT_EQ(Run(500, false), 'a');
  EXPECT_FALSE(queue.Owes(flows['a']));
  queue.ChargeAside(flows['a'], 3 * CFairQueue::kOwingUs);
  EXPECT_TRUE(queue.Owes(flows['a']));
  Add('a');
  Add('b');
  EXPECT_EQ(Order(3, 500), "bbb");
}

// Clients on the queue's own clock. Each connection of an address sends a request
// of `cost` microseconds, waits for its answer, pauses, and sends the next; work
// runs in slices of at most kSlice, each charged what it took.
constexpr uint64_t kSlice = 1000;

struct Pattern {
  int connections = 1;
  uint64_t cost = 0;
  uint64_t pause = 0;
  uint64_t firstAt = 0;  // when its first request comes
};

class Simulation {
 public:
  int AddAddress(const Pattern& pattern) {
    addresses.push_back(std::make_unique<Address>());
    int index = static_cast<int>(addresses.size()) - 1;
    for (int i = 0; i < pattern.connections; ++i) {
      connections.push_back(std::make_unique<Connection>());
      Connection& c = *connections.back();
      c.address = index;
      c.pattern = pattern;
      arrivals.emplace(pattern.firstAt, &c);
    }
    return index;
  }

  void RunUntil(uint64_t end) {
    while (now < end) {
      Arrive();
      FairFlow* flow = queue.Front();
      if (flow == nullptr) {
        if (arrivals.empty()) return;
        now = std::max(now, arrivals.begin()->first);
        continue;
      }
      auto* c = static_cast<Connection*>(flow->waiting.Front());
      flow->running = true;
      flow->waiting.Remove(*c);
      Address& a = *addresses[c->address];
      if (!c->started) {
        c->started = true;
        a.longestWait = std::max(a.longestWait, now - c->arrivedAt);
        if (a.firstSliceAt == 0) a.firstSliceAt = now;
      }
      uint64_t slice = std::min(c->left, kSlice);
      now += slice;
      c->left -= slice;
      a.used += slice;
      if (c->left > 0) {
        flow->waiting.PushBack(*c);
      } else {
        ++a.answered;
        arrivals.emplace(now + c->pattern.pause, c);
      }
      flow->running = false;
      queue.Charge(*flow, slice, !flow->waiting.Empty(), now);
    }
  }

  struct Address {
    FairFlow flow;
    uint64_t used = 0;         // thread time it was given
    uint64_t longestWait = 0;  // from a request's arrival to its first slice
    uint64_t firstSliceAt = 0;
    int answered = 0;
  };
  const Address& Of(int address) const { return *addresses[address]; }
  uint64_t Now() const { return now; }

 private:
  struct Connection : FairWork {
    int address = 0;
    Pattern pattern;
    uint64_t left = 0;
    uint64_t arrivedAt = 0;
    bool started = false;
  };

  // The requests that have come by now join their address's work.
  void Arrive() {
    while (!arrivals.empty() && arrivals.begin()->first <= now) {
      Connection* c = arrivals.begin()->second;
      arrivals.erase(arrivals.begin());
      c->left = std::max<uint64_t>(c->pattern.cost, 1);
      c->arrivedAt = now;
      c->started = false;
      FairFlow& flow = addresses[c->address]->flow;
      flow.waiting.PushBack(*c);
      queue.Add(flow, now);
    }
  }

  CFairQueue queue;
  std::vector<std::unique_ptr<Address>> addresses;
  std::vector<std::unique_ptr<Connection>> connections;
  std::multimap<uint64_t, Connection*> arrivals;
  uint64_t now = 1000000;
};

// Beside addresses that loop small requests, with pauses or without, a long list gets
// at least its even share of the thread, a newcomer's first slice comes within a
// slice per busy address, and an address that asks now and then waits at most a
// slice per busy address.
TEST(FairQueueSimulation, EveryoneGetsTheirTurn) {
  struct Case {
    const char* name;
    std::vector<Pattern> busy;  // addresses that keep the thread busy
  };
  const Case cases[] = {
      {"five loops of 0.6 ms", std::vector<Pattern>(5, Pattern{1, 600, 0})},
      {"two at 1 ms with 1 ms pauses", std::vector<Pattern>(2, Pattern{1, 1000, 1000})},
      {"loops of 0.1 to 1 ms with pauses",
       {Pattern{1, 100, 50}, Pattern{1, 300, 200}, Pattern{1, 1000, 500}, Pattern{2, 700, 0}}},
      {"a thousand loops of 0.6 ms", std::vector<Pattern>(1000, Pattern{1, 600, 0})},
      {"one address with 256 connections", {Pattern{256, 600, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim;
    for (const Pattern& pattern : c.busy) sim.AddAddress(pattern);
    int list = sim.AddAddress({1, 1000 * 1000 * 1000, 0});  // one long list, in slices
    int light = sim.AddAddress({1, 200, 500 * 1000});       // asks every half second
    const uint64_t start = 3 * 1000 * 1000, length = 20 * 1000 * 1000;
    int newcomer = sim.AddAddress({1, 2000, 0, start});
    const uint64_t active = c.busy.size() + 3;  // with the list, the light address and it
    sim.RunUntil(start + length);

    uint64_t listUsed = sim.Of(list).used;
    EXPECT_GE(listUsed * active, sim.Now() - 1000000) << "the list's share";
    EXPECT_LE(sim.Of(newcomer).firstSliceAt - start, active * kSlice);
    EXPECT_GT(sim.Of(newcomer).answered, 0);
    const uint64_t lightWait = (active - 1) * kSlice;
    EXPECT_LE(sim.Of(light).longestWait, lightWait) << "the light address";
    EXPECT_GE(sim.Of(light).answered, static_cast<int>(length / (500 * 1000 + lightWait)));
  }
}

}  // namespace
