// What the connect tests share: a socket object that records its notifications,
// plain listening sockets on loopback, and a message pump with a time limit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/async_socket.h"
#include "net/notify_window.h"
#include "net/resolve.h"

// Records every notification of the connect side and opens the protected state to
// the tests. Owning thread only, like any socket object.
class Probe : public CAsyncSocketEx {
 public:
  std::vector<int> connects;  // OnConnect errors, in order
  int hostResolved = 0;
  int srvResolved = 0;
  std::vector<SrvEntry> srvTargets;

  void OnConnect(int error) override { connects.push_back(error); }
  void OnHostResolved(const char16_t*, ResolveResult*) override { ++hostResolved; }
  void OnSrvResolved() override { ++srvResolved; }
  void OnSrvTarget(const SrvEntry* entry) override { srvTargets.push_back(*entry); }

  const std::vector<SrvEntry>& SrvEntries() const { return srvEntries; }
  const TlsaRecord* Tlsa() const { return tlsaRecord.get(); }
  HANDLE TlsaThread() const { return tlsaThread; }
  int32_t Cookie() const { return requestCookie; }
  int32_t UsedSlots() const { return threadData->window->usedSlots; }
};

// A TCP listener on one loopback address, made with the system's calls so the
// tests do not depend on the class under test to accept.
class Listener {
 public:
  // `address` is "127.0.0.x" or "::1"; port 0 picks a free one.
  Listener(const char* address, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  // Connections accepted so far (accepts what is waiting, without blocking).
  int Accepted();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
};

// A port on which nothing listens on any loopback address (just released).
uint16_t ClosedPort();

// Dispatches the calling thread's messages until `done` holds or `timeoutMs` pass;
// returns `done()`.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Dispatches for `milliseconds`, whatever arrives.
void PumpFor(int milliseconds);

// The bytes of a family-2 or family-23 socket address, for the socket-address Connect.
std::vector<uint8_t> SocketAddress(const char* address, uint16_t port);
