#include "platform/winsock.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/fault_injection.h"
#include "platform/fault_injection_state.h"
#include "platform/file.h"

namespace {

std::atomic<size_t> openSockets{0};

// The layer promises sockets without WSAStartup; Windows wants it once per process.
// Never undone: sockets may be closed by destructors that run after main.
const int startup = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data);
}();

bool Injected(SocketCall call, int* limit = nullptr) {
  int error = 0, max = 0;
  if (!TakeFaultFor(call, &error, &max)) return false;
  if (error == 0 && limit != nullptr) {
    *limit = max;
    return false;
  }
  ::WSASetLastError(error == 0 ? WSAEINVAL : error);
  return true;
}

SOCKET Counted(SOCKET s) {
  if (s != INVALID_SOCKET) ++openSockets;
  return s;
}

}  // namespace

size_t OpenSocketCount() { return openSockets; }

namespace win {

SOCKET socket(int family, int type, int protocol) {
  if (Injected(SocketCall::Socket)) return INVALID_SOCKET;
  return Counted(::socket(family, type, protocol));
}

int bind(SOCKET s, const SOCKADDR* address, int length) {
  if (Injected(SocketCall::Bind)) return SOCKET_ERROR;
  return ::bind(s, address, length);
}

int listen(SOCKET s, int backlog) {
  if (Injected(SocketCall::Listen)) return SOCKET_ERROR;
  return ::listen(s, backlog);
}

SOCKET accept(SOCKET s, SOCKADDR* address, int* length) {
  if (Injected(SocketCall::Accept)) return INVALID_SOCKET;
  return Counted(::accept(s, address, length));
}

int connect(SOCKET s, const SOCKADDR* address, int length) {
  if (Injected(SocketCall::Connect)) return SOCKET_ERROR;
  return ::connect(s, address, length);
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (Injected(SocketCall::Recv)) return SOCKET_ERROR;
  return ::recv(s, buffer, length, flags);
}

// Wine (8) sends part of the data when the buffer fills, as Linux does, and reports
// FD_WRITE again only after a send that would block: after a short send the caller
// would wait for FD_WRITE forever. So the rest goes out at once until it is all sent
// or the send would block. On Windows, where a send takes all or nothing, the loop
// runs once. Each system send takes the injected faults. Bytes that have left are
// reported even when a later send fails, so that the caller does not send them
// again; a lasting error comes back on its next call.
int send(SOCKET s, const char* data, int length, int flags) {
  int sent = 0;
  do {
    int limit = -1;
    int count = SOCKET_ERROR;
    if (!Injected(SocketCall::Send, &limit)) {
      int size = limit >= 0 ? std::min(length - sent, limit) : length - sent;
      count = ::send(s, data + sent, size, flags);
    }
    if (count == SOCKET_ERROR) return sent > 0 ? sent : SOCKET_ERROR;
    sent += count;
    if (count == 0) break;
  } while (sent < length);
  return sent;
}

int sendfile(SOCKET s, HANDLE file, uint64_t offset, int length) {
  // Windows of the file read and sent until all is sent or the socket is full, as a
  // send of it all would: bytes the socket does not take are read again next time,
  // from the system's cache.
  constexpr int kWindow = 64 * 1024;
  thread_local std::unique_ptr<char[]> window(new char[kWindow]);
  int total = 0;
  while (total < length) {
    int64_t read = ReadFileAt(file, offset + static_cast<uint64_t>(total), window.get(),
                              static_cast<uint32_t>(std::min(length - total, kWindow)));
    if (read <= 0) {
      if (total > 0) break;
      ::WSASetLastError(WSAEBADF);
      return SOCKET_ERROR;
    }
    int sent = send(s, window.get(), static_cast<int>(read), 0);
    if (sent == SOCKET_ERROR) return total > 0 ? total : SOCKET_ERROR;
    total += sent;
    if (sent < read) break;
  }
  return total;
}

int shutdown(SOCKET s, int how) {
  if (Injected(SocketCall::Shutdown)) return SOCKET_ERROR;
  return ::shutdown(s, how);
}

int closesocket(SOCKET s) {
  int result = ::closesocket(s);
  if (result == 0) --openSockets;
  return result;
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument) {
  if (Injected(SocketCall::IoctlSocket)) return SOCKET_ERROR;
  return ::ioctlsocket(s, command, argument);
}

int getsockname(SOCKET s, SOCKADDR* address, int* length) {
  return ::getsockname(s, address, length);
}

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) {
  return ::getaddrinfo(node, service, hints, result);
}

void freeaddrinfo(ADDRINFOA* list) { ::freeaddrinfo(list); }

}  // namespace win
