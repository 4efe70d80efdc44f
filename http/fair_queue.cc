#include "http/fair_queue.h"

#include <algorithm>
#include <utility>

void CFairQueue::Place(FairFlow& flow, uint64_t start) {
  flow.start = start;
  flow.position = queue.emplace(start, &flow);  // behind those with the same start
  flow.queued = true;
}

void CFairQueue::Add(FairFlow& flow, uint64_t nowUs) {
  if (flow.queued) return;
  // While nobody waited, time went on for everyone alike: debts shrink with it.
  if (queue.empty() && nowUs > idleSince) virtualTime += nowUs - idleSince;
  const FairTags& tags = flow.tags;
  if (!tags.known) return Place(flow, virtualTime + kNewcomerUs);
  uint64_t forgiven = std::min(nowUs - std::min(nowUs, tags.quietSince), kQuietCreditUs);
  uint64_t owed = tags.finish - std::min(tags.finish, forgiven);
  Place(flow, std::max(virtualTime, std::min(owed, virtualTime + kMaxLagUs)));
}

void CFairQueue::Charge(FairFlow& flow, uint64_t usedUs, bool more, uint64_t nowUs) {
  virtualTime = std::max(virtualTime, flow.start);
  flow.tags.finish = flow.start + std::max<uint64_t>(usedUs, 1);
  flow.tags.known = true;
  Remove(flow, nowUs);
  if (more) Place(flow, flow.tags.finish);
}

void CFairQueue::Remove(FairFlow& flow, uint64_t nowUs) {
  if (!flow.queued) return;
  queue.erase(flow.position);
  flow.queued = false;
  flow.tags.quietSince = nowUs;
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
  tags = known->second->second;
  kept.erase(known->second);
  where.erase(known);
  return true;
}
