// CClientShares: what the connections of each client address hold, so that no
// address can take what the others need; which connection gives way when something
// runs short; and how much of the network thread each address has had lately.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "http/fair_queue.h"

class CAsyncHttpSocket;

// The two things a connection holds of the service's: memory (its input, its request
// and its output) and the temporary files of large replies.
enum class Pool { Memory = 0, Spool = 1 };

// Where a connection stands, for choosing one to end.
enum class Standing {
  None,       // not accepted yet, or ended
  Reading,    // its request is arriving
  Working,    // its answer is being made, or waits for the thread
  Answering,  // its reply is leaving
  Lingering,  // answered, waiting for the client's close
};
constexpr int kStandings = 5;

// Connections of one address, oldest first, through their own links.
struct ConnectionList {
  CAsyncHttpSocket* first = nullptr;
  CAsyncHttpSocket* last = nullptr;
  uint32_t count = 0;
};

// What the connections of one client address hold together, and its place in the
// network thread's queue (the FairFlow).
struct ClientShare : FairFlow {
  uint64_t held[2] = {};  // by Pool
  uint32_t connections = 0;
  const std::string* address = nullptr;  // the registry's key
  ConnectionList standing[kStandings];   // by Standing
  ConnectionList spoolHolders;           // those with a reply file, by when they made it
  // Its connections whose work waits for the thread, first come first served (their
  // own links); the listener keeps them.
  CAsyncHttpSocket* firstReady = nullptr;
  CAsyncHttpSocket* lastReady = nullptr;
  uint32_t waiting = 0;  // its requests in the Waiting phase: ready, or to retry
  bool running = false;  // one of its connections has the thread: kept until charged

  // Connections that may give way to a newcomer: they wait for a request or a close.
  uint32_t Sheddable() const {
    return standing[int(Standing::Reading)].count + standing[int(Standing::Lingering)].count;
  }
};

// Owns one ClientShare per address that has a connection; a share stays where it is
// while the address has one. Finds the address that holds the most of each thing in
// constant time, so that choosing a connection to end never walks the registry.
// Network thread only.
class CClientShares {
 public:
  // Addresses whose last connection has gone and whose use of the thread is still
  // remembered, at most: the oldest is forgotten first. A client that sends one
  // request at a time is known by it from one to the next.
  static constexpr size_t kRememberedAddresses = 4096;

  // The share of `address` (its raw bytes), counting one more connection.
  ClientShare* Join(const std::string& address);
  // One connection fewer; the share goes with the last, which must hold nothing,
  // unless it runs a slice (then Forget once it is charged).
  void Leave(ClientShare* share);
  // Drops a share that has no connection left, remembering its use of the thread.
  void Forget(ClientShare* share);
  // `share` may be null: the total alone changes (a connection not accepted here).
  void Adjust(ClientShare* share, Pool pool, int64_t delta);
  // The connection (of a share) now stands there; None takes it out of every list.
  void Stand(CAsyncHttpSocket* connection, Standing standing);
  // Whether the connection (of a share) holds a reply file now; true when that
  // changed.
  bool HoldsSpool(CAsyncHttpSocket* connection, bool holds);

  uint64_t Total(Pool pool) const { return total[static_cast<int>(pool)]; }
  // Whether `share` holds less than an even share of `budget`: the budget over the
  // addresses that hold some of it, this one counted.
  bool BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget) const;
  // The connection to end for room in `pool`: of the address that holds the most of
  // it, if more than `than` bytes, the oldest that holds some. Null for none.
  CAsyncHttpSocket* Victim(Pool pool, uint64_t than) const;
  // The connection to end for a newcomer: of the address with the most connections
  // that wait for a request or a close, the oldest waiting for its close, else the
  // oldest waiting for its request. Null for none.
  CAsyncHttpSocket* Shed() const;

 private:
  void Erase(ClientShare* share);
  // Moves `share` in the order of `sheddable` after `change` changed its count.
  template <typename Change>
  void Resort(ClientShare* share, Change change);

  std::unordered_map<std::string, ClientShare> shares;
  uint64_t total[2] = {};
  uint32_t holders[2] = {};  // addresses holding some of each pool
  // Addresses by what they hold of each pool, and by their sheddable connections.
  std::set<std::pair<uint64_t, ClientShare*>> byHeld[2];
  std::set<std::pair<uint64_t, ClientShare*>> bySheddable;
  // The queue's record of addresses that left, newest last, and where each one is.
  std::list<std::pair<std::string, FairFlow>> remembered;
  std::unordered_map<std::string, std::list<std::pair<std::string, FairFlow>>::iterator> recall;
};
