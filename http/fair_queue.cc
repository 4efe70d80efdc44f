/*
 * Orders flows by virtual start time and keeps the tags of departed addresses for their return.
 * Add queues a flow, and Charge moves the virtual time up to the served flow's start, then queues
 * it again if work remains. Place works from the finish tag that Charge and ChargeAside advance.
 */
#include "http/fair_queue.h"

#include <algorithm>
#include <iterator>

void CFairQueue::Place(FairFlow& flow) {
  // At virtual time 5000, a known flow that finished at 9000 starts there, one that finished at
  // 3000 starts at 5000, and a newcomer at 5500.
  uint64_t start =
      flow.tags.known ? std::max(virtualTime, flow.tags.finish) : virtualTime + kNewcomerUs;
  flow.start = std::min(start, virtualTime + kMaxLagUs);
  flow.position = queue.emplace(flow.start, &flow);  // behind those with the same start
  flow.queued = true;
}

void CFairQueue::Add(FairFlow& flow, uint64_t nowUs) {
  if (flow.queued) return;
  // While nobody waited, time went on for everyone alike: debts shrink with it.
  if (queue.empty() && nowUs > idleSince) {
    virtualTime += nowUs - idleSince;
    idleSince = nowUs;
  }
  Place(flow);
}

void CFairQueue::Charge(FairFlow& flow, uint64_t usedUs, bool more, uint64_t nowUs) {
  virtualTime = std::max(virtualTime, flow.start);
  // What it used aside meanwhile has moved its finish on already.
  flow.tags.finish = std::max(flow.tags.finish, flow.start) + std::max<uint64_t>(usedUs, 1);
  flow.tags.known = true;
  // Must come before Place, which overwrites the position needed to erase the old entry.
  Remove(flow, nowUs);
  if (more) Place(flow);
}

void CFairQueue::ChargeAside(FairFlow& flow, uint64_t usedUs) {
  flow.tags.finish = std::max(flow.tags.finish, virtualTime) + usedUs;
  flow.tags.known = true;
}

void CFairQueue::Remove(FairFlow& flow, uint64_t nowUs) {
  if (!flow.queued) return;
  queue.erase(flow.position);
  flow.queued = false;
  if (queue.empty()) idleSince = nowUs;
}

void CFlowRecords::Keep(const std::string& address, const FairTags& tags) {
  kept.emplace_back(address, tags);
  where[address] = std::prev(kept.end());
  if (kept.size() > kRemembered) {
    where.erase(kept.front().first);
    kept.pop_front();
  }
}

bool CFlowRecords::Recall(const std::string& address, FairTags& tags) {
  auto known = where.find(address);
  if (known == where.end()) return false;
  // Copied before the erase below destroys the node.
  tags = known->second->second;
  kept.erase(known->second);
  where.erase(known);
  return true;
}
