/*
 * Keeps, for each client address, the bytes its connections hold in each pool and how those
 * connections stand, and picks from the heaviest address a connection to give up. Join ties a
 * member to its address's share and Leave unties it; in between, Hold and Stand record changes and
 * keep the sets byHeld and bySheddable in step. Victim and Shed only read that state and leave
 * acting on the answer to the caller. A share outlives its last connection while its flow is
 * running.
 */
#include "http/client_shares.h"

namespace {

// The older of two members, either of which may be null.
CShareMember* Older(CShareMember* a, CShareMember* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return a->AcceptOrder() < b->AcceptOrder() ? a : b;
}

}  // namespace

void CClientShares::Join(CShareMember& member, const std::string& address, uint64_t order) {
  auto [it, added] = shares.try_emplace(address);
  ClientShare& share = it->second;
  share.address = &it->first;
  ++share.connections;
  // Only for a new share: one already present has its own tags, which a recall could overwrite.
  if (added) records.Recall(address, share.flow.tags);
  member.share = &share;
  member.acceptOrder = order;
  member.standing = Standing::None;
}

// The member must already hold nothing and stand at None, since nothing here takes it out of the
// lists or totals.
void CClientShares::Leave(CShareMember& member) {
  ClientShare* share = member.share;
  member.share = nullptr;
  if (share == nullptr || --share->connections > 0 || share->flow.running) return;
  Forget(share);
}

void CClientShares::Forget(ClientShare* share) {
  if (share->connections > 0 || share->flow.running) return;
  if (share->flow.tags.known) records.Keep(*share->address, share->flow.tags);
  // It holds nothing and has no connection, so it is in none of the orders.
  std::string address = *share->address;  // not a reference into the node it erases
  shares.erase(address);
}

void CClientShares::Hold(CShareMember& member, Pool pool, uint64_t bytes) {
  int p = static_cast<int>(pool);
  uint64_t before = member.held[p];
  if (bytes == before) return;
  member.held[p] = bytes;
  // Unsigned wraparound makes this right for a decrease too: from 100 to 40 it subtracts 60.
  total[p] += bytes - before;
  ClientShare* share = member.share;
  if (share == nullptr) return;
  uint64_t was = share->held[p];
  share->held[p] += bytes - before;
  if (was != 0) byHeld[p].erase({was, share});
  if (share->held[p] != 0) byHeld[p].insert({share->held[p], share});
  // `holders` counts addresses and `fileHolders` connections: two connections of one address with
  // spooled bytes count as 1 and 2.
  if ((was != 0) != (share->held[p] != 0)) was != 0 ? --holders[p] : ++holders[p];
  if (pool == Pool::Spool && (before == 0) != (bytes == 0)) {
    bytes != 0 ? ++fileHolders : --fileHolders;
    PlaceFile(member);
  }
}

// Hold and Stand both call this after their change, as either can alter the answer. A member that
// stays a victim keeps its place in the queue.
void CClientShares::PlaceFile(CShareMember& member) {
  ClientShare* share = member.share;
  bool victim =
      member.held[static_cast<int>(Pool::Spool)] != 0 && member.standing == Standing::Stalled;
  if (victim == share->fileVictims.Contains(member)) return;
  victim ? share->fileVictims.PushBack(member) : share->fileVictims.Remove(member);
}

template <typename Change>
void CClientShares::Resort(ClientShare* share, Change change) {
  // The count is part of the set's key, so the old entry can be found only with the value from
  // before the change.
  uint32_t before = share->Sheddable();
  change();
  uint32_t after = share->Sheddable();
  if (before == after) return;
  if (before != 0) bySheddable.erase({before, share});
  if (after != 0) bySheddable.insert({after, share});
}

void CClientShares::Stand(CShareMember& member, Standing standing) {
  ClientShare* share = member.share;
  if (share == nullptr || member.standing == standing) return;
  Resort(share, [&] {
    if (member.standing != Standing::None)
      share->standing[static_cast<int>(member.standing)].Remove(member);
    member.standing = standing;
    if (standing != Standing::None) share->standing[static_cast<int>(standing)].PushBack(member);
  });
  PlaceFile(member);
}

bool CClientShares::BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget) const {
  int p = static_cast<int>(pool);
  // An address that holds nothing yet counts itself, so the divisor is never 0. With a budget of
  // 900 and two holders, a newcomer is measured against 300, and a holder of 450 is not below its
  // 450.
  uint64_t addresses = holders[p] + (share.held[p] == 0 ? 1 : 0);
  return share.held[p] < budget / addresses;
}

CShareMember* CClientShares::Victim(Pool pool, uint64_t than) const {
  const auto& order = byHeld[static_cast<int>(pool)];
  // The heaviest address must hold strictly more than `than`, so equals do not displace each
  // other.
  if (order.empty() || order.rbegin()->first <= than) return nullptr;
  const ClientShare& share = *order.rbegin()->second;
  if (pool == Pool::Spool) return share.fileVictims.Front();
  // A connection holds memory while its request arrives or its answer is made; once
  // its reply leaves, only while some of it is still in memory.
  CShareMember* stalled = share.standing[int(Standing::Stalled)].Front();
  if (stalled && stalled->HeldIn(Pool::Memory) == 0) stalled = nullptr;
  return Older(share.standing[int(Standing::Reading)].Front(),
               Older(share.standing[int(Standing::Working)].Front(), stalled));
}

// Takes from the address with the most sheddable connections, a lingering one before one still
// reading.
CShareMember* CClientShares::Shed() const {
  if (bySheddable.empty()) return nullptr;
  const ClientShare& share = *bySheddable.rbegin()->second;
  CShareMember* lingering = share.standing[int(Standing::Lingering)].Front();
  return lingering ? lingering : share.standing[int(Standing::Reading)].Front();
}
