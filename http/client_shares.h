// CClientShares: what the connections of each client address hold, so that no
// address can take what the others need, and how much of the network thread each
// address has had lately.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/fair_queue.h"

class CAsyncHttpSocket;

// The two things a connection holds of the service's: memory (its input, its request
// and its output) and the temporary files of large replies.
enum class Pool { Memory = 0, Spool = 1 };

// What the connections of one client address hold together, and its place in the
// network thread's queue (the FairFlow).
struct ClientShare : FairFlow {
  uint64_t held[2] = {};  // by Pool
  uint32_t connections = 0;
  const std::string* address = nullptr;  // the registry's key
  // Its connections whose work waits for the thread, first come first served (their
  // own links); the listener keeps them.
  CAsyncHttpSocket* firstReady = nullptr;
  CAsyncHttpSocket* lastReady = nullptr;
  uint32_t waiting = 0;  // its requests in the Waiting phase: ready, or to retry
  bool running = false;  // one of its connections has the thread: kept until charged
};

// Owns one ClientShare per address that has a connection; a share stays where it is
// while the address has one. Network thread only.
class CClientShares {
 public:
  // Addresses whose last connection has gone and whose use of the thread is still
  // remembered, at most: the oldest is forgotten first.
  static constexpr size_t kRememberedAddresses = 4096;

  // The share of `address` (its raw bytes), counting one more connection.
  ClientShare* Join(const std::string& address);
  // One connection fewer; the share goes with the last, which must hold nothing,
  // unless it runs a slice (then Forget once it is charged).
  void Leave(ClientShare* share, const CFairQueue& queue);
  // Drops a share that has no connection left, remembering its use of the thread
  // while that is ahead of the others' in `queue`.
  void Forget(ClientShare* share, const CFairQueue& queue);
  // `share` may be null: the total alone changes (a connection not accepted here).
  void Adjust(ClientShare* share, Pool pool, int64_t delta);

  uint64_t Total(Pool pool) const { return total[static_cast<int>(pool)]; }
  // Whether `share` holds less than an even share of `budget`: the budget over the
  // addresses that hold some of it, this one counted.
  bool BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget) const;
  // The address that holds the most of `pool`, if it holds more than `than` bytes.
  ClientShare* LargestAbove(uint64_t than, Pool pool);

 private:
  void Erase(ClientShare* share);

  std::unordered_map<std::string, ClientShare> shares;
  uint64_t total[2] = {};
  uint32_t holders[2] = {};  // addresses holding some of each pool
  // Finish times of addresses that left, newest last, and where each one is.
  std::list<std::pair<std::string, uint64_t>> remembered;
  std::unordered_map<std::string, std::list<std::pair<std::string, uint64_t>>::iterator> recall;
};
