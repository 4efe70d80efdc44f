// Windows Sockets with window messages: Windows' own. The layer adds the names the
// code uses where the system's headers (of both systems) would clash: the `_W`
// constants here, the Berkeley calls of namespace win in the header above.
#pragma once

#include "platform/messages.h"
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
constexpr int MSG_MORE_W = 0;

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
