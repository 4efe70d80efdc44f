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
  uint64_t finish = 0;  // virtual time at which its last work ended
  bool known = false;   // it has been served (finish means something)
};

// What the queue keeps of one client address: its tags, its place while it has work
// waiting, and that work.
struct FairFlow {
  FairTags tags;
  uint64_t start = 0;    // its place in the queue while it has work waiting
  bool queued = false;   // in the queue
  bool running = false;  // its work has the thread: it keeps its place until charged
  FairWorkList waiting;  // its work, first come first served; the owner keeps it
  std::multimap<uint64_t, FairFlow*>::iterator position;
};

// Start-time fair queuing of client addresses on the network thread's time, in
// microseconds. Work goes in the order of its start tag: the later of the virtual
// time and the end of the address's last work. The virtual time is the start tag of
// the work in service, so it moves whenever work waits: an address that comes back at
// once stands behind those that have used less, and one that has used little since
// the others began goes next however many are busy. An address the queue has not
// served yet is not trusted for being new: it stands half a slice behind those that have
// used little, so that a burst of newcomers cannot hold up a known quiet client. Owns
// no flow. Network thread only.
class CFairQueue {
 public:
  // A debt counts for this much at most: an address that used the thread long ago is
  // not made to wait for it without end.
  static constexpr uint64_t kMaxLagUs = 1000 * 1000;
  // How far behind the others an address that has never been served stands: half a
  // slice, so that a known quiet address goes first, and a newcomer's first slice
  // still comes before a busy address's second.
  static constexpr uint64_t kNewcomerUs = 500;
  // An address whose work has ended this far ahead of the virtual time owes the
  // others: even the reading of its requests waits for its turn.
  static constexpr uint64_t kOwingUs = 1000;

  // `flow` has work waiting from now on (`nowUs`, a clock that only moves forward).
  void Add(FairFlow& flow, uint64_t nowUs);
  // The flow whose work goes next; null when none waits.
  FairFlow* Front() const { return queue.empty() ? nullptr : queue.begin()->second; }
  // `flow`, which Front gave, ran work of `usedUs`; `more`: it still has work.
  void Charge(FairFlow& flow, uint64_t usedUs, bool more, uint64_t nowUs);
  // Work of `flow` done outside its turn (reading its requests) counts as if in one.
  void ChargeAside(FairFlow& flow, uint64_t usedUs);
  // `flow` has no work waiting any more.
  void Remove(FairFlow& flow, uint64_t nowUs);
  // Whether `flow` has used more than the others, by kOwingUs.
  bool Owes(const FairFlow& flow) const {
    return flow.tags.known && flow.tags.finish > virtualTime + kOwingUs;
  }

  bool Empty() const { return queue.empty(); }
  // Calls `visit` with each flow in the order of their turns, until it returns false.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [start, flow] : queue)
      if (!visit(*flow)) return;
  }

 private:
  void Place(FairFlow& flow);

  std::multimap<uint64_t, FairFlow*> queue;  // by start; equal starts in arrival order
  uint64_t virtualTime = 0;
  uint64_t idleSince = 0;  // when the queue last emptied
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
