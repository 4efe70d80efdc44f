#include "http/client_shares.h"

ClientShare* CClientShares::Join(const std::string& address) {
  auto [it, added] = shares.try_emplace(address);
  ClientShare& share = it->second;
  share.address = &it->first;
  ++share.connections;
  if (added) {
    auto known = recall.find(address);
    if (known != recall.end()) {
      share.finish = known->second->second;
      remembered.erase(known->second);
      recall.erase(known);
    }
  }
  return &share;
}

void CClientShares::Leave(ClientShare* share, const CFairQueue& queue) {
  if (share == nullptr || --share->connections > 0 || share->running) return;
  Forget(share, queue);
}

void CClientShares::Forget(ClientShare* share, const CFairQueue& queue) {
  if (share->connections > 0 || share->running) return;
  if (queue.Ahead(*share)) {
    remembered.emplace_back(*share->address, share->finish);
    recall[*share->address] = std::prev(remembered.end());
    if (remembered.size() > kRememberedAddresses) {
      recall.erase(remembered.front().first);
      remembered.pop_front();
    }
  }
  Erase(share);
}

void CClientShares::Erase(ClientShare* share) {
  std::string address = *share->address;  // not a reference into the node it erases
  shares.erase(address);
}

void CClientShares::Adjust(ClientShare* share, Pool pool, int64_t delta) {
  int p = static_cast<int>(pool);
  total[p] += static_cast<uint64_t>(delta);
  if (share == nullptr) return;
  bool held = share->held[p] != 0;
  share->held[p] += static_cast<uint64_t>(delta);
  if (held != (share->held[p] != 0)) held ? --holders[p] : ++holders[p];
}

bool CClientShares::BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget) const {
  int p = static_cast<int>(pool);
  uint64_t addresses = holders[p] + (share.held[p] == 0 ? 1 : 0);
  return share.held[p] < budget / addresses;
}

ClientShare* CClientShares::LargestAbove(uint64_t than, Pool pool) {
  int p = static_cast<int>(pool);
  ClientShare* largest = nullptr;
  for (auto& [address, share] : shares) {
    if (share.held[p] > than && (!largest || share.held[p] > largest->held[p])) largest = &share;
  }
  return largest;
}
