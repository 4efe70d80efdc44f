// Socket addresses between the Windows layout (family 2 or 23) and the system's.
#pragma once

#include <sys/socket.h>

#include "platform/winsock.h"

namespace posix {

// False (the caller reports WSAEFAULT or WSAEAFNOSUPPORT) for a short or unknown one.
bool ToSystemAddress(const SOCKADDR* address, int length, sockaddr_storage* out,
                     socklen_t* outLength);
// 0, or WSAEFAULT when `*length` is too small, or WSAEAFNOSUPPORT.
int FromSystemAddress(const sockaddr* address, SOCKADDR* out, int* length);
int SystemFamily(int windowsFamily);  // -1 for an unknown family

}  // namespace posix
