/*
 * Keeps the registry's orders in step with each change, so that a choice is read off the end of a
 * sorted set and the heads of a few lists. Between Join and Leave, Adjust records the bytes held,
 * while Stand and HoldsSpool move a connection between its share's lists. Victim and Shed only
 * pick a connection: ending it is left to the caller. A share's use of the thread passes to the
 * remembered list when the share goes, and back when the address returns.
 */
#include "http/client_shares.h"

#include "http/http_socket.h"

namespace {

using Link = CAsyncHttpSocket* CAsyncHttpSocket::*;

// Intrusive list operations over one pair of a connection's links.
template <Link Previous, Link Next>
void Append(ConnectionList& list, CAsyncHttpSocket* connection) {
  connection->*Previous = list.last;
  connection->*Next = nullptr;
  (list.last ? list.last->*Next : list.first) = connection;
  list.last = connection;
  ++list.count;
}

// The connection must be in this very list: if it were in none, its null links would set both ends
// to null and lose the others.
template <Link Previous, Link Next>
void Unlink(ConnectionList& list, CAsyncHttpSocket* connection) {
  CAsyncHttpSocket* previous = connection->*Previous;
  CAsyncHttpSocket* following = connection->*Next;
  (previous ? previous->*Next : list.first) = following;
  (following ? following->*Previous : list.last) = previous;
  connection->*Previous = connection->*Next = nullptr;
  --list.count;
}

// The older of two connections, either of which may be null.
CAsyncHttpSocket* Older(CAsyncHttpSocket* a, CAsyncHttpSocket* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return a->AcceptOrder() < b->AcceptOrder() ? a : b;
}

}  // namespace

// The map's nodes do not move when it grows, so the returned pointer and the address pointer into
// the key hold until Erase.
ClientShare* CClientShares::Join(const std::string& address) {
  auto [it, added] = shares.try_emplace(address);
  ClientShare& share = it->second;
  share.address = &it->first;
  ++share.connections;
  if (added) {
    auto known = recall.find(address);
    if (known != recall.end()) {
      // Only the FairFlow part comes back. Its record is then removed, so an address is not both
      // live and remembered; the list node goes first, because the recall entry holds its
      // iterator.
      static_cast<FairFlow&>(share) = known->second->second;
      remembered.erase(known->second);
      recall.erase(known);
    }
  }
  return &share;
}

void CClientShares::Leave(ClientShare* share) {
  if (share == nullptr || --share->connections > 0 || share->running) return;
  Forget(share);
}

void CClientShares::Forget(ClientShare* share) {
  if (share->connections > 0 || share->running) return;
  if (share->known) {
    remembered.emplace_back(*share->address, static_cast<const FairFlow&>(*share));
    recall[*share->address] = std::prev(remembered.end());
    // Entry 4097 drops the front one. recall is cleared first, since its key is read from the node
    // that pop_front destroys.
    if (remembered.size() > kRememberedAddresses) {
      recall.erase(remembered.front().first);
      remembered.pop_front();
    }
  }
  Erase(share);
}

void CClientShares::Erase(ClientShare* share) {
  // It holds nothing and has no connection, so it is in none of the orders.
  std::string address = *share->address;  // not a reference into the node it erases
  shares.erase(address);
}

void CClientShares::Adjust(ClientShare* share, Pool pool, int64_t delta) {
  int p = static_cast<int>(pool);
  // A negative delta wraps to a large unsigned number and the sum wraps back: 100 with -30 gives
  // 70.
  total[p] += static_cast<uint64_t>(delta);
  if (share == nullptr || delta == 0) return;
  uint64_t before = share->held[p];
  share->held[p] += static_cast<uint64_t>(delta);
  // The byte count is part of the set's key, so the old pair must go out before the new one goes
  // in; a share holding 0 has no entry.
  if (before != 0) byHeld[p].erase({before, share});
  if (share->held[p] != 0) byHeld[p].insert({share->held[p], share});
  if ((before != 0) != (share->held[p] != 0)) before != 0 ? --holders[p] : ++holders[p];
}

template <typename Change>
void CClientShares::Resort(ClientShare* share, Change change) {
  // Read on both sides of the change, as the old count is needed to find the entry. Reading to
  // Working lowers it by one; Reading to Lingering leaves it and the order alone.
  uint32_t before = share->Sheddable();
  change();
  uint32_t after = share->Sheddable();
  if (before == after) return;
  if (before != 0) bySheddable.erase({before, share});
  if (after != 0) bySheddable.insert({after, share});
}

void CClientShares::Stand(CAsyncHttpSocket* connection, Standing standing) {
  ClientShare* share = connection->share;
  if (share == nullptr || connection->standing == standing) return;
  Resort(share, [&] {
    if (connection->standing != Standing::None)
      Unlink<&CAsyncHttpSocket::standingPrevious, &CAsyncHttpSocket::standingNext>(
          share->standing[static_cast<int>(connection->standing)], connection);
    connection->standing = standing;
    if (standing != Standing::None)
      Append<&CAsyncHttpSocket::standingPrevious, &CAsyncHttpSocket::standingNext>(
          share->standing[static_cast<int>(standing)], connection);
  });
}

bool CClientShares::HoldsSpool(CAsyncHttpSocket* connection, bool holds) {
  ClientShare* share = connection->share;
  if (share == nullptr || connection->holdsSpool == holds) return false;
  connection->holdsSpool = holds;
  if (holds)
    Append<&CAsyncHttpSocket::spoolPrevious, &CAsyncHttpSocket::spoolNext>(share->spoolHolders,
                                                                           connection);
  else
    Unlink<&CAsyncHttpSocket::spoolPrevious, &CAsyncHttpSocket::spoolNext>(share->spoolHolders,
                                                                           connection);
  return true;
}

// The share is counted whether it holds some or not, so the divisor is at least 1. With a budget
// of 900, two other holders and nothing held here, 0 is below 900 / 3 = 300.
bool CClientShares::BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget) const {
  int p = static_cast<int>(pool);
  uint64_t addresses = holders[p] + (share.held[p] == 0 ? 1 : 0);
  return share.held[p] < budget / addresses;
}

CAsyncHttpSocket* CClientShares::Victim(Pool pool, uint64_t than) const {
  const auto& order = byHeld[static_cast<int>(pool)];
  if (order.empty() || order.rbegin()->first <= than) return nullptr;
  const ClientShare& share = *order.rbegin()->second;
  if (pool == Pool::Spool) return share.spoolHolders.first;
  // A connection holds memory while its request arrives or its answer is made; once
  // its reply leaves, only while some of it is still in memory.
  CAsyncHttpSocket* answering = share.standing[int(Standing::Answering)].first;
  if (answering && answering->HeldIn(Pool::Memory) == 0) answering = nullptr;
  return Older(share.standing[int(Standing::Reading)].first,
               Older(share.standing[int(Standing::Working)].first, answering));
}

// A share in bySheddable has at least one connection Reading or Lingering, so past the empty check
// the result is not null.
CAsyncHttpSocket* CClientShares::Shed() const {
  if (bySheddable.empty()) return nullptr;
  const ClientShare& share = *bySheddable.rbegin()->second;
  CAsyncHttpSocket* lingering = share.standing[int(Standing::Lingering)].first;
  return lingering ? lingering : share.standing[int(Standing::Reading)].first;
}
