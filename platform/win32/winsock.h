// Windows Sockets with window messages: Windows' own. The layer adds the names the
// code uses where the system's headers (of both systems) would clash: the `_W`
// constants and the Berkeley calls in namespace win, which also count open sockets and
// take the injected faults of fault_injection.h.
#pragma once

#include "platform/win32/messages.h"
#include "platform/win32/windows.h"

using IN_ADDR_W = IN_ADDR;
using IN6_ADDR_W = IN6_ADDR;

constexpr int AF_UNSPEC_W = AF_UNSPEC;
constexpr int AF_INET_W = AF_INET;
constexpr int AF_INET6_W = AF_INET6;
constexpr int SOCK_STREAM_W = SOCK_STREAM;
constexpr int SOCK_DGRAM_W = SOCK_DGRAM;
constexpr int IPPROTO_TCP_W = IPPROTO_TCP;
constexpr long FIONREAD_W = static_cast<long>(FIONREAD);
constexpr long FIONBIO_W = static_cast<long>(FIONBIO);
constexpr int MSG_OOB_W = MSG_OOB;
constexpr int MSG_PEEK_W = MSG_PEEK;

inline uint16_t htons_w(uint16_t value) { return htons(value); }
inline uint16_t ntohs_w(uint16_t value) { return ntohs(value); }

// Windows sets no per-process limit of open sockets.
inline unsigned GetSocketLimit() { return 0; }

inline int WSAStringToAddressW(const char16_t* text, int family, void* protocolInfo,
                               SOCKADDR* address, int* addressLength) {
  // The system's text parameter is not const, though it is never written.
  return ::WSAStringToAddressW(const_cast<wchar_t*>(win32::Wide(text)), family,
                               static_cast<WSAPROTOCOL_INFOW*>(protocolInfo), address,
                               addressLength);
}

namespace win {

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const SOCKADDR* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SOCKADDR* address, int* length);
int connect(SOCKET s, const SOCKADDR* address, int length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* data, int length, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long command, unsigned long* argument);
int getsockname(SOCKET s, SOCKADDR* address, int* length);
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result);
void freeaddrinfo(ADDRINFOA* list);

}  // namespace win
