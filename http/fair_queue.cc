/*
 * Keeps flows in order of virtual start time: Add places one with work, Charge moves it on by what
 * its slice used, and Remove takes it out.
 */
#include "http/fair_queue.h"

#include <algorithm>

void CFairQueue::Place(FairFlow& flow, uint64_t start) {
  flow.start = start;
  flow.position = queue.emplace(start, &flow);  // behind those with the same start
  flow.queued = true;
}

void CFairQueue::Add(FairFlow& flow, uint64_t nowUs) {
  if (flow.queued) return;
  // While nobody waited, time went on for everyone alike: debts shrink with it.
  if (queue.empty() && nowUs > idleSince) virtualTime += nowUs - idleSince;
  if (!flow.known) return Place(flow, virtualTime + kNewcomerUs);
  uint64_t forgiven = std::min(nowUs - std::min(nowUs, flow.quietSince), kQuietCreditUs);
  // Capped at finish so that it cannot wrap: finish 5000 after 3000 quiet owes 2000; after 8000 it
  // owes 0 and starts at virtualTime.
  uint64_t owed = flow.finish - std::min(flow.finish, forgiven);
  Place(flow, std::max(virtualTime, std::min(owed, virtualTime + kMaxLagUs)));
}

void CFairQueue::Charge(FairFlow& flow, uint64_t usedUs, bool more, uint64_t nowUs) {
  virtualTime = std::max(virtualTime, flow.start);
  flow.finish = flow.start + std::max<uint64_t>(usedUs, 1);
  flow.known = true;
  // A multimap key cannot change in place, so the entry is erased and, with more work, inserted
  // again.
  Remove(flow, nowUs);
  if (more) Place(flow, flow.finish);
}

void CFairQueue::Remove(FairFlow& flow, uint64_t nowUs) {
  if (!flow.queued) return;
  queue.erase(flow.position);
  flow.queued = false;
  flow.quietSince = nowUs;
  if (queue.empty()) idleSince = nowUs;
}
