// WSAAsyncSelect and the event rules: epoll readiness turned into FD_ messages with
// Windows' re-enabling rules.
//
// Interest is level-triggered and follows what each socket waits for. A bit that an
// event just used up (FD_READ, FD_ACCEPT) stays registered until epoll reports it
// again while still disabled, because the receive or accept that re-enables it
// usually comes first; so the common read cycle costs no epoll_ctl at all. What an
// event takes away is taken away only before the thread waits again: by then the
// socket has often been closed, which takes it out of the epoll set for free.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/posix/sockets.h"

namespace posix {
namespace {

int PendingError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// -1 when unknown.
int BytesReadable(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

void Queue(const SocketEntry& entry, long event, int error, std::vector<QueuedMessage>& out) {
  if ((entry.mask & event) == 0) return;
  LPARAM reply = WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error));
  out.push_back({{entry.window, entry.message, entry.handle, reply}, entry.handle});
}

// Returns true when the EPOLLIN interest may stay (an event was just queued for it).
bool TranslateConnected(SocketEntry& entry, uint32_t events, std::vector<QueuedMessage>& out) {
  bool keepIn = false;
  bool hangup = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  int error = 0;
  if (events & EPOLLERR) {
    error = PendingError(entry.fd);
    if (error == 0) error = ECONNRESET;
  }
  if ((events & EPOLLIN) && entry.readEnabled && !entry.closeSeen && error == 0) {
    // At end of stream epoll reports readable too; only real bytes make FD_READ.
    int bytes = hangup ? BytesReadable(entry.fd) : 1;
    if (bytes > 0) {
      Queue(entry, FD_READ, 0, out);
      entry.readEnabled = false;
      keepIn = !hangup;
    } else if (bytes == 0 && (events & EPOLLRDHUP) && !entry.receiveShut) {
      // Nothing follows the peer's end of a stream. A local shutdown of the receiving
      // side (the only hang-up a datagram socket reports) ends nothing on the wire.
      entry.drained = true;
    }
  }
  if ((events & EPOLLOUT) && entry.writeEnabled && !(events & (EPOLLHUP | EPOLLERR))) {
    Queue(entry, FD_WRITE, 0, out);
    entry.writeEnabled = false;
  }
  if (hangup && !entry.closeSeen) {
    entry.closeSeen = true;
    Queue(entry, FD_CLOSE, error == 0 ? 0 : WsaErrorFromErrno(error), out);
  } else if (error != 0 && !entry.terminal) {
    // A reset after the peer's orderly close: whatever still waited to be sent to it
    // can no longer arrive, which the owner learns from a close with the error.
    Queue(entry, FD_CLOSE, WsaErrorFromErrno(error), out);
  }
  if (events & (EPOLLHUP | EPOLLERR)) entry.terminal = true;
  return keepIn;
}

void TranslateConnecting(SocketEntry& entry, uint32_t events, std::vector<QueuedMessage>& out) {
  if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
  int error = PendingError(entry.fd);
  if (error == 0 && (events & (EPOLLERR | EPOLLHUP))) error = ECONNREFUSED;
  if (error != 0) {
    Queue(entry, FD_CONNECT, WsaErrorFromErrno(error), out);
    entry.terminal = true;
    return;
  }
  entry.phase = Phase::Connected;
  Queue(entry, FD_CONNECT, 0, out);
  if (entry.writeEnabled) {
    Queue(entry, FD_WRITE, 0, out);
    entry.writeEnabled = false;
  }
}

}  // namespace

uint32_t DesiredInterest(const SocketEntry& entry) {
  if (!entry.queue || entry.mask == 0 || entry.terminal) return 0;
  switch (entry.phase) {
    case Phase::Fresh:
      return 0;
    case Phase::Listening:
      return entry.acceptEnabled && !entry.starved && (entry.mask & FD_ACCEPT)
                 ? static_cast<uint32_t>(EPOLLIN)
                 : 0u;
    case Phase::Connecting:
      // Watched whatever the mask says: the result moves the socket on.
      return EPOLLOUT;
    case Phase::Connected: {
      uint32_t interest = 0;
      // Watched for the close even when FD_CLOSE is not selected, so that a hang-up
      // is noticed once and then no longer reported.
      if (!entry.closeSeen) {
        interest |= EPOLLRDHUP;
        if (entry.readEnabled && (entry.mask & FD_READ)) interest |= EPOLLIN;
      }
      if (entry.writeEnabled && (entry.mask & FD_WRITE)) interest |= EPOLLOUT;
      // After the close, watched for an error alone (epoll reports errors whatever it
      // is asked for, but only for a registered socket): see TranslateConnected.
      if (interest == 0 && entry.closeSeen) interest = EPOLLERR;
      return interest;
    }
  }
  return 0;
}

void ApplyInterest(SocketEntry& entry, uint32_t interest) {
  if (!entry.queue) {
    entry.registered = entry.wanted = 0;
    return;
  }
  entry.wanted = interest;
  if (interest == entry.registered) return;
  epoll_event event{};
  event.events = interest;
  event.data.u64 = entry.handle;
  int epoll = entry.queue->EpollFd();
  if (interest == 0) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, entry.fd, &event);
  } else if (entry.registered == 0) {
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, entry.fd, &event) != 0 && errno == EEXIST) {
      epoll_ctl(epoll, EPOLL_CTL_MOD, entry.fd, &event);
    }
  } else {
    epoll_ctl(epoll, EPOLL_CTL_MOD, entry.fd, &event);
  }
  entry.registered = interest;
}

void Reenable(SocketEntry& entry) {
  uint32_t interest = DesiredInterest(entry);
  if (interest & ~entry.wanted) ApplyInterest(entry, interest);
}

void Starve(SocketEntry& entry) {
  if (!entry.starved) Sockets().starved.push_back(entry.handle);
  entry.starved = true;
  entry.acceptEnabled = false;
  ApplyInterest(entry, DesiredInterest(entry));
}

void RearmStarvedListeners() {
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (SOCKET handle : table.starved) {
    SocketEntry* entry = FindLocked(handle);
    if (entry == nullptr) continue;
    entry->starved = false;
    entry->acceptEnabled = true;
    ApplyInterest(*entry, DesiredInterest(*entry));
  }
  table.starved.clear();
}

void TranslateSocketEvent(ThreadQueue* queue, uint64_t key, uint32_t events,
                          std::vector<QueuedMessage>& out, std::vector<SOCKET>& changes) {
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  SocketEntry* entry = FindLocked(key);
  // A report from before the socket was closed or selected elsewhere.
  if (entry == nullptr || entry->queue.get() != queue) return;
  bool keepIn = false;
  switch (entry->phase) {
    case Phase::Listening:
      if ((events & EPOLLIN) && entry->acceptEnabled && !entry->starved) {
        Queue(*entry, FD_ACCEPT, 0, out);
        entry->acceptEnabled = false;
        keepIn = true;
      }
      if (events & (EPOLLHUP | EPOLLERR)) entry->terminal = true;
      break;
    case Phase::Connecting:
      TranslateConnecting(*entry, events, out);
      break;
    case Phase::Connected:
      keepIn = TranslateConnected(*entry, events, out);
      break;
    case Phase::Fresh:
      break;
  }
  uint32_t interest = DesiredInterest(*entry);
  if (keepIn) interest |= entry->wanted & EPOLLIN;
  entry->wanted = interest;
  // Each socket comes at most once per wait, and the list is emptied before the next.
  if (interest != entry->registered) changes.push_back(entry->handle);
}

void ApplyQueuedInterest(ThreadQueue* queue, std::vector<SOCKET>& changes) {
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (SOCKET handle : changes) {
    SocketEntry* entry = FindLocked(handle);
    // Closed, or selected onto another thread, which registered it there.
    if (entry == nullptr || entry->queue.get() != queue) continue;
    ApplyInterest(*entry, entry->wanted);
  }
  changes.clear();
}

void SetSelection(SocketEntry& entry, HWND window, UINT message) {
  auto& selections = Sockets().selections;
  if (entry.window != nullptr) {
    auto found = selections.find({entry.window, entry.message});
    if (--found->second == 0) selections.erase(found);
  }
  entry.window = window;
  entry.message = message;
  if (window != nullptr) ++selections[{window, message}];
}

bool SocketEventsMayMatch(HWND window, UINT first, UINT last) {
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (window == nullptr) return !table.selections.empty();
  if (first == 0 && last == 0) last = ~UINT{0};
  auto found = table.selections.lower_bound({window, first});
  return found != table.selections.end() && found->first.first == window &&
         found->first.second <= last;
}

void ForgetSocketsOf(ThreadQueue* queue) {
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (SocketEntry* entry : table.byFd) {
    if (entry == nullptr || entry->queue.get() != queue) continue;
    ApplyInterest(*entry, 0);
    entry->queue.reset();
    SetSelection(*entry, nullptr, 0);
    entry->mask = 0;
  }
}

}  // namespace posix

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long mask) {
  std::shared_ptr<posix::ThreadQueue> queue;
  if (mask != 0) {
    queue = posix::WindowQueue(window);
    if (!queue) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
  }
  std::vector<posix::QueuedMessage> writable;
  {
    posix::SocketTable& table = posix::Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    posix::SocketEntry* entry = posix::FindLocked(s);
    if (entry == nullptr) {
      WSASetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    if (!entry->nonBlocking) {
      int flags = fcntl(entry->fd, F_GETFL);
      if (flags < 0 || fcntl(entry->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        WSASetLastError(posix::WsaErrorFromErrno(errno));
        return SOCKET_ERROR;
      }
      entry->nonBlocking = true;
    }
    if (entry->queue != queue) posix::ApplyInterest(*entry, 0);
    entry->queue = queue;
    posix::SetSelection(*entry, mask != 0 ? window : nullptr, message);
    entry->mask = mask;
    // A new selection reports again whatever condition holds now, as on Windows.
    entry->readEnabled = entry->writeEnabled = true;
    if (!entry->starved) entry->acceptEnabled = true;
    // A connected socket is told FD_WRITE at once rather than watched for it: the
    // watch would be changed again as soon as it told (a system call for each new
    // connection). Should its buffer be full after all, the send that finds it so
    // watches for room.
    if (entry->phase == posix::Phase::Connected && !entry->terminal && (mask & FD_WRITE)) {
      posix::Queue(*entry, FD_WRITE, 0, writable);
      entry->writeEnabled = false;
    }
    posix::ApplyInterest(*entry, posix::DesiredInterest(*entry));
  }
  for (const posix::QueuedMessage& told : writable) queue->Post(told);
  return 0;
}
