// The socket calls with Windows values, the socket table and the last socket error.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fault_injection_state.h"
#include "platform/posix/address.h"
#include "platform/posix/kernel_object.h"
#include "platform/posix/retry.h"
#include "platform/posix/sockets.h"

namespace posix {

SocketTable& Sockets() {
  static SocketTable* table = new SocketTable;
  return *table;
}

SocketEntry* FindLocked(SOCKET handle) {
  if (handle == INVALID_SOCKET) return nullptr;
  size_t fd = handle & 0xFFFFFFFFu;
  std::vector<SocketEntry*>& byFd = Sockets().byFd;
  if (fd >= byFd.size() || byFd[fd] == nullptr || byFd[fd]->handle != handle) return nullptr;
  return byFd[fd];
}

int WsaErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS:  // a non-blocking connect under way
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:  // the peer went away; a local shutdown is caught before the call
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
  }
  return WSAEINVAL;
}

}  // namespace posix

namespace {

thread_local int lastSocketError = 0;

// Reports `error` (a Windows number) and returns `result`.
template <typename T>
T Fail(int error, T result) {
  WSASetLastError(error);
  return result;
}

// The descriptor of a handle. The descriptor is used after the lock is let go: a
// socket must not be closed while another thread is still inside a call on it.
int DescriptorOf(SOCKET s, bool* nonBlocking = nullptr) {
  posix::SocketTable& table = posix::Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  posix::SocketEntry* entry = posix::FindLocked(s);
  if (entry == nullptr) return -1;
  if (nonBlocking) *nonBlocking = entry->nonBlocking;
  return entry->fd;
}

// Runs `change` on the socket's entry under the table lock, after a call made on its
// descriptor without the lock; nothing when the socket was closed meanwhile.
template <typename Change>
void UpdateEntry(SOCKET s, Change change) {
  posix::SocketTable& table = posix::Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (posix::SocketEntry* entry = posix::FindLocked(s)) change(*entry);
}

SOCKET AddEntry(int fd, posix::Phase phase, bool nonBlocking) {
  posix::SocketTable& table = posix::Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (table.byFd.size() <= static_cast<size_t>(fd)) {
    table.byFd.resize(std::max<size_t>(fd + 1, table.byFd.size() * 2), nullptr);
  }
  // Serials stay below 2^31 so that no handle comes near INVALID_SOCKET.
  uint32_t serial = table.nextSerial;
  table.nextSerial = serial >= 0x7FFFFFFFu ? 1 : serial + 1;
  auto* entry = new posix::SocketEntry();
  entry->handle = (static_cast<SOCKET>(serial) << 32) | static_cast<uint32_t>(fd);
  entry->fd = fd;
  entry->phase = phase;
  entry->nonBlocking = nonBlocking;
  table.byFd[fd] = entry;
  ++table.open;
  return entry->handle;
}

bool Injected(SocketCall call, int* limit = nullptr) {
  int error = 0, max = 0;
  if (!TakeFaultFor(call, &error, &max)) return false;
  if (error == 0 && limit != nullptr) {
    *limit = max;
    return false;
  }
  WSASetLastError(error == 0 ? WSAEINVAL : error);
  return true;
}

// Blocking connect interrupted by a signal goes on in the background; wait for it.
int FinishInterruptedConnect(int fd) {
  pollfd waiter{fd, POLLOUT, 0};
  if (posix::RetryInterrupted([&] { return poll(&waiter, 1, -1); }) < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

namespace posix {

SOCKET AdoptSocket(int fd, Phase phase) { return AddEntry(fd, phase, false); }

int ReleaseSocket(SOCKET s) {
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  SocketEntry* entry = FindLocked(s);
  if (entry == nullptr || entry->window != nullptr) return -1;
  table.byFd[entry->fd] = nullptr;
  --table.open;
  int fd = entry->fd;
  delete entry;
  return fd;
}

}  // namespace posix

unsigned GetSocketLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, ~0u));
}

int WSAStartup(WORD version, WSADATA* data) {
  if (data != nullptr) {
    data->wVersion = version;
    data->wHighVersion = 0x0202;
  }
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return lastSocketError; }

void WSASetLastError(int error) {
  lastSocketError = error;
  errno = error;  // GetLastError reads the same reason, as on Windows
}

namespace win {

SOCKET socket(int family, int type, int protocol) {
  int systemFamily = posix::SystemFamily(family);
  if (systemFamily <= 0) return Fail(WSAEAFNOSUPPORT, INVALID_SOCKET);
  if (type != SOCK_STREAM_W && type != SOCK_DGRAM_W) {
    return Fail(WSAESOCKTNOSUPPORT, INVALID_SOCKET);
  }
  if (Injected(SocketCall::Socket)) return INVALID_SOCKET;
  // The Windows type numbers are the system's.
  int fd = ::socket(systemFamily, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Fail(posix::WsaErrorFromErrno(errno), INVALID_SOCKET);
  if (systemFamily == AF_INET6) {
    int on = 1;  // IPv6 sockets take no IPv4 traffic, as on Windows
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return AddEntry(fd, posix::Phase::Fresh, false);
}

int bind(SOCKET s, const SOCKADDR* address, int length) {
  int fd = DescriptorOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  sockaddr_storage system;
  socklen_t systemLength;
  if (!posix::ToSystemAddress(address, length, &system, &systemLength)) {
    return Fail(WSAEFAULT, SOCKET_ERROR);
  }
  if (Injected(SocketCall::Bind)) return SOCKET_ERROR;
  // Windows lets a listener take a port that connections in TIME_WAIT still hold;
  // on Linux that takes SO_REUSEADDR (which still refuses a port another listens on).
  int type = 0, on = 1;
  socklen_t typeLength = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&system), systemLength) != 0) {
    return Fail(posix::WsaErrorFromErrno(errno), SOCKET_ERROR);
  }
  return 0;
}

int listen(SOCKET s, int backlog) {
  int fd = DescriptorOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (Injected(SocketCall::Listen)) return SOCKET_ERROR;
  if (::listen(fd, backlog) != 0) return Fail(posix::WsaErrorFromErrno(errno), SOCKET_ERROR);
  UpdateEntry(s, [](posix::SocketEntry& entry) {
    entry.phase = posix::Phase::Listening;
    posix::ApplyInterest(entry, posix::DesiredInterest(entry));
  });
  return 0;
}

SOCKET accept(SOCKET s, SOCKADDR* address, int* length) {
  bool nonBlocking = false;
  int fd = DescriptorOf(s, &nonBlocking);
  if (fd < 0) return Fail(WSAENOTSOCK, INVALID_SOCKET);
  if (address != nullptr &&
      (length == nullptr || *length < static_cast<int>(sizeof(SOCKADDR_IN)))) {
    return Fail(WSAEFAULT, INVALID_SOCKET);
  }
  int error = 0, connection = -1;
  sockaddr_storage peer{};
  if (!Injected(SocketCall::Accept)) {
    socklen_t peerLength = sizeof peer;
    int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    connection = posix::RetryInterrupted(
        [&] { return ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, flags); });
    if (connection < 0) error = posix::WsaErrorFromErrno(errno);
  } else {
    error = WSAGetLastError();
  }
  UpdateEntry(s, [error](posix::SocketEntry& listener) {
    if (error == WSAEMFILE || error == WSAENOBUFS) {
      posix::Starve(listener);
    } else {
      listener.acceptEnabled = true;
      posix::Reenable(listener);
    }
  });
  if (connection < 0) return Fail(error, INVALID_SOCKET);
  if (address != nullptr &&
      posix::FromSystemAddress(reinterpret_cast<sockaddr*>(&peer), address, length) != 0) {
    ::close(connection);
    return Fail(WSAEFAULT, INVALID_SOCKET);
  }
  // Unlike Windows, the new socket takes over only the blocking mode, not the
  // selection: its owner selects it onto its own message.
  return AddEntry(connection, posix::Phase::Connected, nonBlocking);
}

int connect(SOCKET s, const SOCKADDR* address, int length) {
  bool nonBlocking = false;
  int fd = DescriptorOf(s, &nonBlocking);
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  sockaddr_storage system;
  socklen_t systemLength;
  if (!posix::ToSystemAddress(address, length, &system, &systemLength)) {
    return Fail(WSAEFAULT, SOCKET_ERROR);
  }
  if (Injected(SocketCall::Connect)) return SOCKET_ERROR;
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&system), systemLength);
  int error = result == 0 ? 0 : errno;
  if (nonBlocking && error == EINTR) error = EINPROGRESS;
  if (!nonBlocking && error == EINTR) error = FinishInterruptedConnect(fd);
  if (error != 0 && error != EINPROGRESS) {
    return Fail(posix::WsaErrorFromErrno(error), SOCKET_ERROR);
  }
  UpdateEntry(s, [nonBlocking](posix::SocketEntry& entry) {
    // Even a connect that completed at once reports FD_CONNECT through the poll.
    entry.phase = nonBlocking ? posix::Phase::Connecting : posix::Phase::Connected;
    posix::ApplyInterest(entry, posix::DesiredInterest(entry));
  });
  return error == 0 ? 0 : Fail(WSAEWOULDBLOCK, SOCKET_ERROR);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  int fd = DescriptorOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT, SOCKET_ERROR);
  int systemFlags = ((flags & MSG_PEEK_W) ? MSG_PEEK : 0) | ((flags & MSG_OOB_W) ? MSG_OOB : 0);
  ssize_t count = -1;
  int error = 0;
  if (!Injected(SocketCall::Recv)) {
    count = posix::RetryInterrupted(
        [&] { return ::recv(fd, buffer, static_cast<size_t>(length), systemFlags); });
    if (count < 0) error = posix::WsaErrorFromErrno(errno);
  } else {
    error = WSAGetLastError();
  }
  UpdateEntry(s, [](posix::SocketEntry& entry) {
    entry.readEnabled = true;
    posix::Reenable(entry);
  });
  return count < 0 ? Fail(error, SOCKET_ERROR) : static_cast<int>(count);
}

namespace {

// One send of up to `length` bytes by `transfer(fd, size)`, with send's checks, faults
// and event rules.
template <typename Transfer>
int SendWith(SOCKET s, int length, Transfer transfer) {
  bool shut = false;
  int fd;
  {
    posix::SocketTable& table = posix::Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    posix::SocketEntry* entry = posix::FindLocked(s);
    fd = entry ? entry->fd : -1;
    shut = entry && entry->sendShut;
  }
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (shut) return Fail(WSAESHUTDOWN, SOCKET_ERROR);
  if (length < 0) return Fail(WSAEFAULT, SOCKET_ERROR);
  int limit = -1;
  if (Injected(SocketCall::Send, &limit)) return SOCKET_ERROR;
  size_t size = limit >= 0 ? std::min(length, limit) : length;
  ssize_t count = posix::RetryInterrupted([&] { return transfer(fd, size); });
  int error = count < 0 ? posix::WsaErrorFromErrno(errno) : 0;
  // A send that would block re-enables FD_WRITE. So does a short one: the buffer is
  // full now, and callers written for Windows (where a non-blocking send takes all or
  // nothing) wait for FD_WRITE after it.
  if (error == WSAEWOULDBLOCK || (count >= 0 && count < length)) {
    UpdateEntry(s, [](posix::SocketEntry& entry) {
      entry.writeEnabled = true;
      posix::Reenable(entry);
    });
  }
  return count < 0 ? Fail(error, SOCKET_ERROR) : static_cast<int>(count);
}

}  // namespace

int send(SOCKET s, const char* data, int length, int flags) {
  if (data == nullptr && length > 0) return Fail(WSAEFAULT, SOCKET_ERROR);
  int systemFlags =
      MSG_NOSIGNAL | ((flags & MSG_OOB_W) ? MSG_OOB : 0) | ((flags & MSG_MORE_W) ? MSG_MORE : 0);
  return SendWith(s, length, [&](int fd, size_t size) { return ::send(fd, data, size, systemFlags); });
}

int sendfile(SOCKET s, HANDLE file, uint64_t offset, int length) {
  int source = file == INVALID_HANDLE_VALUE ? -1 : FileDescriptorOf(file);
  if (source < 0) return Fail(WSAEBADF, SOCKET_ERROR);
  return SendWith(s, length, [&](int fd, size_t size) {
    off_t from = static_cast<off_t>(offset);
    return ::sendfile(fd, source, &from, size);
  });
}

int shutdown(SOCKET s, int how) {
  int fd = DescriptorOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  int systemHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) return Fail(WSAEINVAL, SOCKET_ERROR);
  if (Injected(SocketCall::Shutdown)) return SOCKET_ERROR;
  // Marked before the call: its hang-up must never be taken for the peer's end.
  if (how != SD_SEND) UpdateEntry(s, [](posix::SocketEntry& entry) { entry.receiveShut = true; });
  if (::shutdown(fd, systemHow) != 0) return Fail(posix::WsaErrorFromErrno(errno), SOCKET_ERROR);
  if (how != SD_RECEIVE) UpdateEntry(s, [](posix::SocketEntry& entry) { entry.sendShut = true; });
  return 0;
}

int closesocket(SOCKET s) {
  posix::SocketEntry* entry;
  {
    posix::SocketTable& table = posix::Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    entry = posix::FindLocked(s);
    if (entry == nullptr) return Fail(WSAENOTSOCK, SOCKET_ERROR);
    table.byFd[entry->fd] = nullptr;
    --table.open;
    posix::SetSelection(*entry, nullptr, 0);
    // No EPOLL_CTL_DEL: closing the last descriptor of the socket (they are never
    // duplicated) takes it out of every epoll set, and a report that slips in before
    // the close carries the old handle, which no longer finds the entry.
    entry->registered = 0;
    // Events queued but not yet taken die with the socket.
    if (entry->queue) entry->queue->PurgeSocket(s);
  }
  ::close(entry->fd);  // not retried on EINTR: on Linux the descriptor is gone anyway
  delete entry;
  posix::RearmStarvedListeners();
  return 0;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument) {
  int fd;
  bool drained;
  {
    posix::SocketTable& table = posix::Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    posix::SocketEntry* entry = posix::FindLocked(s);
    fd = entry ? entry->fd : -1;
    drained = entry && entry->drained;
  }
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (argument == nullptr) return Fail(WSAEFAULT, SOCKET_ERROR);
  if (Injected(SocketCall::IoctlSocket)) return SOCKET_ERROR;
  if (command == FIONREAD_W) {
    if (drained) {
      *argument = 0;
      return 0;
    }
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0)
      return Fail(posix::WsaErrorFromErrno(errno), SOCKET_ERROR);
    *argument = static_cast<unsigned long>(count);
    return 0;
  }
  if (command == FIONBIO_W) {
    posix::SocketTable& table = posix::Sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    posix::SocketEntry* entry = posix::FindLocked(s);
    if (entry == nullptr) return Fail(WSAENOTSOCK, SOCKET_ERROR);
    // As on Windows, a selected socket stays non-blocking.
    if (*argument == 0 && entry->mask != 0) return Fail(WSAEINVAL, SOCKET_ERROR);
    int flags = fcntl(fd, F_GETFL);
    flags = *argument ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) != 0) return Fail(posix::WsaErrorFromErrno(errno), SOCKET_ERROR);
    entry->nonBlocking = *argument != 0;
    return 0;
  }
  return Fail(WSAEINVAL, SOCKET_ERROR);
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) {
  int fd = DescriptorOf(s);
  if (fd < 0) return Fail(WSAENOTSOCK, SOCKET_ERROR);
  if (address == nullptr || length == nullptr) return Fail(WSAEFAULT, SOCKET_ERROR);
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    return Fail(posix::WsaErrorFromErrno(errno), SOCKET_ERROR);
  }
  int error = posix::FromSystemAddress(reinterpret_cast<sockaddr*>(&local), address, length);
  return error == 0 ? 0 : Fail(error, SOCKET_ERROR);
}

}  // namespace win
