// CClientShares: what the connections of each client address hold, so that no
// address can take what the others need.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

// The two things a connection holds of the service's: memory (its input, its request
// and its output) and the temporary files of large replies.
enum class Pool { Memory = 0, Spool = 1 };

// What the connections of one client address hold together.
struct ClientShare {
  uint64_t held[2] = {};  // by Pool
  uint32_t connections = 0;
  bool slow = false;                     // its last request kept the network thread long
  const std::string* address = nullptr;  // the registry's key
};

// Owns one ClientShare per address that has a connection; a share stays where it is
// while the address has one. Network thread only.
class CClientShares {
 public:
  // The share of `address` (its raw bytes), counting one more connection.
  ClientShare* Join(const std::string& address);
  // One connection fewer; the share goes with the last, which must hold nothing.
  void Leave(ClientShare* share);
  // `share` may be null: the total alone changes (a connection not accepted here).
  void Adjust(ClientShare* share, Pool pool, int64_t delta);

  uint64_t Total(Pool pool) const { return total[static_cast<int>(pool)]; }
  // Whether `share` with `more` bytes holds less than an even share of `budget`: the
  // budget over the addresses that hold some of it, this one counted.
  bool BelowEvenShare(const ClientShare& share, Pool pool, uint64_t budget, uint64_t more) const;
  // The address that holds the most of `pool`, if it holds more than `than` bytes.
  ClientShare* LargestAbove(uint64_t than, Pool pool);

 private:
  std::unordered_map<std::string, ClientShare> shares;
  uint64_t total[2] = {};
  uint32_t holders[2] = {};  // addresses holding some of each pool
};
