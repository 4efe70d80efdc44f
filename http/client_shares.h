// CClientShares: what the connections of each client address hold, so that no
// address can take what the others need, and which connection gives way when
// something runs short.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/intrusive_list.h"
#include "http/fair_queue.h"

struct ClientShare;

// The two things a connection holds of the service's: memory (its input, its request
// and its output) and the temporary files of large replies.
enum class Pool { Memory = 0, Spool = 1 };

// Where a connection stands, for choosing one to end. A reply under way is finished:
// only one whose reader has stopped gives way.
enum class Standing {
  None,       // not accepted yet, or ended
  Reading,    // its request is arriving
  Working,    // its answer is being made, or waits for the thread
  Answering,  // its reply is leaving
  Stalled,    // its reply is leaving, but the client has stopped reading it
  Lingering,  // answered, waiting for the client's close
};
constexpr int kStandings = 6;

// What the shares know of one connection, and all they know of it: its address's
// share, what it holds there, and its places in that address's lists. A connection
// is one; CClientShares keeps every field.
class CShareMember {
 public:
  uint64_t HeldIn(Pool pool) const { return held[static_cast<int>(pool)]; }
  // Its place in the order of accepts: lower is older.
  uint64_t AcceptOrder() const { return acceptOrder; }
  ClientShare* Share() const { return share; }

  // Its places in its share's lists; only the lists move them.
  qor::CListLink<CShareMember> standingLink;  // in the list of its standing
  qor::CListLink<CShareMember> fileLink;      // among the files that may give way

 private:
  friend class CClientShares;

  ClientShare* share = nullptr;
  uint64_t held[2] = {};  // by Pool, as counted in the share
  uint64_t acceptOrder = 0;
  Standing standing = Standing::None;  // the list it is in
};

using StandingList = qor::CIntrusiveList<CShareMember, &CShareMember::standingLink>;
using FileHolderList = qor::CIntrusiveList<CShareMember, &CShareMember::fileLink>;

// What the connections of one client address hold together, who of them gives way
// first, and the address's turns of the network thread.
struct ClientShare {
  const std::string* address = nullptr;  // the registry's key
  uint32_t connections = 0;
  uint64_t held[2] = {};              // by Pool
  StandingList standing[kStandings];  // by Standing, oldest first
  // Those with a reply file whose reader has stopped, by when it stopped. A reply file
  // still being made does not give way: ended for another's, it would be made again
  // only to meet the same want of room; it is refused its own growth instead.
  FileHolderList fileVictims;
  FairFlow flow;

  // Connections that may give way to a newcomer: they wait for a request or a close.
  uint32_t Sheddable() const {
    return standing[int(Standing::Reading)].Size() + standing[int(Standing::Lingering)].Size();
  }
};

// Owns one ClientShare per address that has a connection; a share stays where it is
// while the address has one. Finds the address that holds the most of each thing in
// constant time, so that choosing a connection to end never walks the registry.
// Network thread only.
class CClientShares {
 public:
  // `member` joins the share of `address` (its raw bytes), as accept number `order`.
  void Join(CShareMember& member, const std::string& address, uint64_t order);
  // `member` leaves its share, holding nothing by then; the share goes with its last
  // connection unless its flow runs a slice (then Forget once it is charged).
  void Leave(CShareMember& member);
  // Drops a share that has no connection left, remembering its use of the thread.
  void Forget(ClientShare* share);
  // `member` now holds `bytes` of `pool`. A member of no share counts in the total
  // alone (a connection not accepted here).
  void Hold(CShareMember& member, Pool pool, uint64_t bytes);
  // `member` now stands there; None is in no list.
  void Stand(CShareMember& member, Standing standing);

  uint64_t Total(Pool pool) const { return total[static_cast<int>(pool)]; }
  // Connections that hold a reply file.
  uint32_t FileHolders() const { return fileHolders; }
  // Whether `share` holds less than an even share of `budget`: the budget over the
  // addresses that hold some of it, this one counted.
  bool BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget) const;
  // The connection to end for room in `pool`: of the address that holds the most of
  // it, if more than `than` bytes, the oldest that holds some and may give way: for
  // memory, one whose request arrives, whose answer is being made or whose reader has
  // stopped; for the files, one whose reader has stopped. Null for none.
  CShareMember* Victim(Pool pool, uint64_t than) const;
  // The connection to end for a newcomer: of the address with the most connections
  // that wait for a request or a close, the oldest waiting for its close, else the
  // oldest waiting for its request. Null for none.
  CShareMember* Shed() const;

 private:
  // Moves `share` in the order of `sheddable` after `change` changed its count.
  template <typename Change>
  void Resort(ClientShare* share, Change change);
  // Puts `member` among its share's file victims, or takes it out, as its file and its
  // standing say.
  void PlaceFile(CShareMember& member);

  std::unordered_map<std::string, ClientShare> shares;
  uint64_t total[2] = {};
  uint32_t holders[2] = {};  // addresses holding some of each pool
  uint32_t fileHolders = 0;
  // Addresses by what they hold of each pool, and by their sheddable connections.
  std::set<std::pair<uint64_t, ClientShare*>> byHeld[2];
  std::set<std::pair<uint64_t, ClientShare*>> bySheddable;
  CFlowRecords records;  // the queue's record of addresses that left
};
