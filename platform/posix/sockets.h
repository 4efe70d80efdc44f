// What the socket calls (winsock.cc), the event rules (socket_events.cc) and the
// test hooks (fault_injection.cc) share: the table of open sockets and its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/event_loop.h"
#include "platform/winsock.h"

namespace posix {

enum class Phase : uint8_t {
  Fresh,  // made, maybe bound: a fresh socket reports hang-up, so it is not watched
  Listening,
  Connecting,  // a non-blocking connect is under way
  Connected,
};

// One open socket. Owned by the table; every field is guarded by the table's lock.
struct SocketEntry {
  SOCKET handle;
  int fd;
  Phase phase = Phase::Fresh;
  bool nonBlocking = false;
  // Windows' re-enabling rules: an event is reported once, then again only after the
  // call that re-enables it (recv, accept, a send that would block).
  bool readEnabled = true;
  bool writeEnabled = true;
  bool acceptEnabled = true;
  bool closeSeen = false;              // FD_CLOSE given: it comes once
  bool terminal = false;               // error or full hang-up seen: nothing more can happen
  bool starved = false;                // accept ran out of descriptors; see RearmStarvedListeners
  bool sendShut = false;               // shutdown of the sending direction
  bool receiveShut = false;            // local shutdown of the receiving direction
  bool drained = false;                // the peer ended and all is read: FIONREAD is 0
  uint32_t registered = 0;             // epoll interest now registered; 0: not in the epoll set
  uint32_t wanted = 0;                 // interest from the next wait on (see ApplyQueuedInterest)
  std::shared_ptr<ThreadQueue> queue;  // the selected window's thread
  HWND window = nullptr;
  UINT message = 0;
  long mask = 0;
};

// Leaked on purpose: thread storage of the main thread may still use it at exit.
struct SocketTable {
  std::mutex mutex;
  std::vector<SocketEntry*> byFd;
  std::vector<SOCKET> starved;  // listeners waiting for a descriptor to be closed
  // How many sockets report to each window and message (see SocketEventsMayMatch).
  std::map<std::pair<HWND, UINT>, size_t> selections;
  uint32_t nextSerial = 1;
  size_t open = 0;
};
SocketTable& Sockets();

// A SOCKET is the descriptor in the low 32 bits and a serial number above it, so a
// handle is not reused when the system reuses the descriptor. Table lock held.
SocketEntry* FindLocked(SOCKET handle);

// For sockets that the socket calls do not make (the Unix socket of
// backup_channel.cc), in winsock.cc. Adopt takes a descriptor into the table, so that
// WSAAsyncSelect and accept work on it; Release takes an unselected socket out of it
// and hands its descriptor to the caller, open (-1 when the handle is not a socket).
SOCKET AdoptSocket(int fd, Phase phase);
int ReleaseSocket(SOCKET s);

// The one mapping from errno to Windows socket error numbers.
int WsaErrorFromErrno(int error);

// Event rules (socket_events.cc); table lock held.
// Sets where the entry's events go (window null: nowhere), keeping the count of
// selections right.
void SetSelection(SocketEntry& entry, HWND window, UINT message);
uint32_t DesiredInterest(const SocketEntry& entry);
void ApplyInterest(SocketEntry& entry, uint32_t interest);
// After a re-enabling call: watches again what the entry now waits for.
void Reenable(SocketEntry& entry);
// After accept failed for want of descriptors (or buffers): stop watching until a
// socket is closed, so a listener neither spins nor is forgotten.
void Starve(SocketEntry& entry);
// Takes the lock itself: after a descriptor was closed.
void RearmStarvedListeners();

}  // namespace posix
