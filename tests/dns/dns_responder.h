// A DNS server on 127.0.0.1 for tests. It answers every query from a table the test
// fills, so a test decides exactly what each lookup sees, and it records the queries
// it was asked.
//
// Owns its UDP socket and the thread that serves it; the table and the log may be
// used from any thread while it runs.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class DnsResponder {
 public:
  struct Record {
    std::string name;
    uint16_t type;
    std::string data;  // record data in wire form
  };
  static Record A(const std::string& name, const char* address);
  static Record Aaaa(const std::string& name, const char* address);
  static Record Cname(const std::string& name, const std::string& target);
  static Record Srv(const std::string& name, uint16_t priority, uint16_t weight, uint16_t port,
                    const std::string& target);
  static Record Tlsa(const std::string& name, uint8_t usage, uint8_t selector, uint8_t matchingType,
                     const std::string& association);
  static Record Raw(const std::string& name, uint16_t type, const std::string& data);

  DnsResponder();
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }
  // Points the process's DNS client at this responder (and back in the destructor).
  void UseForLookups(int timeoutSeconds = 1);

  // The answer to a query of (name, type); names compare without case. A name with
  // no entry at all gets "no such name"; a known name asked for a type it has no
  // entry for gets an empty answer. An ANY query without its own entry gets every
  // record listed for the name.
  void Answer(const std::string& name, uint16_t type, std::vector<Record> answers);
  // Answers (name, type) with a bare response code (2 server failure, 5 refused...).
  void Fail(const std::string& name, uint16_t type, int rcode);
  // Refuses every query of `type`, whatever the name.
  void Refuse(uint16_t type);
  // Holds the answers to (name, type) back for `milliseconds`; other queries are
  // answered meanwhile.
  void Delay(const std::string& name, uint16_t type, int milliseconds);
  // Drops every query unanswered.
  void SetSilent(bool silent) { silent_ = silent; }

  std::vector<std::pair<std::string, uint16_t>> Queries() const;

 private:
  struct Entry {
    std::vector<Record> answers;
    int rcode = 0;
  };
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string reply;
    sockaddr_storage peer;
    socklen_t peerLength;
  };
  void Serve();
  std::string Respond(const std::string& query, int& delayMs);
  void SendDue();

  int fd_ = -1;
  uint16_t port_ = 0;
  bool redirected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  mutable std::mutex lock_;
  std::map<std::pair<std::string, uint16_t>, Entry> table_;
  std::set<uint16_t> refused_;
  std::map<std::pair<std::string, uint16_t>, int> delays_;
  std::vector<Held> held_;  // serving thread only
  std::vector<std::pair<std::string, uint16_t>> queries_;
  std::thread thread_;
};
