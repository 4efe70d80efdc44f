// CFairQueue: which client address's work runs next on the network thread: start-time
// fair queuing on the thread time each address has used recently.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>

#include "core/intrusive_list.h"

// One piece of work that waits for the thread: a connection's next slice, a retry, or
// a reply that goes on leaving. In at most one queue at a time.
struct FairWork {
  qor::CListLink<FairWork> queueLink;
  uint64_t retryAt = 0;  // waiting for a retry: when it is due (the queue's clock)
};
using FairWorkList = qor::CIntrusiveList<FairWork, &FairWork::queueLink>;

// What the queue remembers of an address's use of the thread, also once its last
// connection has gone.
struct FairTags {
  uint64_t finish = 0;      // virtual time at which its last slice ended
  uint64_t quietSince = 0;  // when it last had nothing waiting (the Add clock)
  bool known = false;       // it has been served (finish means something)
};

// What the queue keeps of one client address. An address that has used little since
// the others started waiting stands ahead of them, so one small request goes next
// however many addresses are busy. An address the queue has not served yet is not
// trusted for being new: it stands a slice behind those that have used little, so
// that a burst of newcomers cannot hold up a known quiet client.
struct FairFlow {
  FairTags tags;
  uint64_t start = 0;    // its place in the queue while it has work waiting
  bool queued = false;   // in the queue
  bool running = false;  // its work has the thread: it keeps its place until charged
  FairWorkList waiting;  // its work, first come first served; the owner keeps it
  std::multimap<uint64_t, FairFlow*>::iterator position;
};

// The queue of addresses with work waiting, in microseconds of thread time. Owns no
// flow. Network thread only.
class CFairQueue {
 public:
  // A debt is forgotten once it is this far ahead of the others: an address that
  // used the thread long ago is not made to wait for it now.
  static constexpr uint64_t kMaxLagUs = 1000 * 1000;
  // How far behind the others an address that has never been served stands.
  static constexpr uint64_t kNewcomerUs = 1000;
  // Of what an address used, as much as it then waited with nothing to do is
  // forgiven, up to this. With a thousand addresses busy, time for the others moves
  // a thousand times slower than the clock: a client that asks every half second,
  // a few milliseconds each time, would owe more than it is given and wait seconds.
  // Work that comes back at once, or is larger than this, stays owed.
  static constexpr uint64_t kQuietCreditUs = 10 * 1000;

  // `flow` has work waiting from now on (`nowUs`, any clock that only moves forward).
  void Add(FairFlow& flow, uint64_t nowUs);
  // The flow whose work goes next; null when none waits.
  FairFlow* Front() const { return queue.empty() ? nullptr : queue.begin()->second; }
  // `flow`, which Front gave, ran a slice of `usedUs`; `more`: it still has work.
  void Charge(FairFlow& flow, uint64_t usedUs, bool more, uint64_t nowUs);
  // `flow` has no work waiting any more.
  void Remove(FairFlow& flow, uint64_t nowUs);

  bool Empty() const { return queue.empty(); }

 private:
  void Place(FairFlow& flow, uint64_t start);

  std::multimap<uint64_t, FairFlow*> queue;  // by start; equal starts in arrival order
  uint64_t virtualTime = 0;                  // the start of the slice last run
  uint64_t idleSince = 0;                    // when the queue last emptied
};

// The tags of addresses whose last connection has gone, by address, so that a client
// that sends one request at a time is known by it from one to the next. Network
// thread only.
class CFlowRecords {
 public:
  // Addresses remembered at most: the oldest is forgotten first.
  static constexpr size_t kRemembered = 4096;

  void Keep(const std::string& address, const FairTags& tags);
  // The tags kept for `address`, which are then forgotten; false for none.
  bool Recall(const std::string& address, FairTags& tags);

 private:
  std::list<std::pair<std::string, FairTags>> kept;  // newest last
  std::unordered_map<std::string, std::list<std::pair<std::string, FairTags>>::iterator> where;
};
