// Sockets whose network events arrive as window messages.
//
// Event rules (as Windows Sockets keeps them, and this layer on Linux): FD_READ is
// reported once and again only after the next recv; FD_ACCEPT once until the next
// accept; FD_WRITE after a connect or accept completes and again only after a send
// that failed with WSAEWOULDBLOCK or sent less than it was given; FD_CLOSE once
// (error 0 for an orderly close, a reset error otherwise), possibly while bytes are
// still unread; FD_CONNECT once with the result. Failures leave a Windows error
// number in the calling thread's last socket error (WSAGetLastError).
#pragma once

#ifdef _WIN32
#include "platform/win32/winsock.h"
#else

// The Linux layer. FD_OOB is never reported. A connection that fails after its
// orderly FD_CLOSE (a reset that follows the peer's FIN) reports FD_CLOSE once more,
// with the error, so that a peer that is gone is noticed while a reply still waits
// for it; Windows reports FD_CLOSE only once. A socket that has been closed never
// produces another message, even though the system reuses descriptor numbers:
// SOCKET values are never reused within a process, and closesocket takes back the
// socket's events that are queued but not yet retrieved. When accept fails for want
// of descriptors (WSAEMFILE) or buffers (WSAENOBUFS), the listener is not watched
// until this layer closes a socket; then FD_ACCEPT comes again if connections wait,
// so a listener neither spins nor is forgotten. GetLastError sees the socket error
// too. Sends never raise SIGPIPE; descriptors are close-on-exec. WSAStartup is not
// required.

#include "platform/messages.h"
#include "platform/win_types.h"

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

constexpr int AF_UNSPEC_W = 0;
constexpr int AF_INET_W = 2;
constexpr int AF_INET6_W = 23;
constexpr int SOCK_STREAM_W = 1;
constexpr int SOCK_DGRAM_W = 2;
constexpr int IPPROTO_TCP_W = 6;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;
constexpr long FIONREAD_W = 0x4004667F;
constexpr long FIONBIO_W = static_cast<long>(0x8004667Eu);
constexpr int MSG_OOB_W = 0x1;
constexpr int MSG_PEEK_W = 0x2;
constexpr int MSG_MORE_W = 0x8000;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr long FD_ALL_EVENTS = 0x3F;

constexpr WORD WSAGETSELECTEVENT(LPARAM l) { return static_cast<WORD>(l & 0xFFFF); }
constexpr WORD WSAGETSELECTERROR(LPARAM l) { return static_cast<WORD>((l >> 16) & 0xFFFF); }
constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
  return static_cast<LPARAM>(static_cast<DWORD>(event) | (static_cast<DWORD>(error) << 16));
}

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// Socket addresses in the Windows layout (family values 2 and 23).
struct IN_ADDR_W {
  uint8_t bytes[4];
};
struct IN6_ADDR_W {
  uint8_t bytes[16];
};
struct SOCKADDR {
  uint16_t sa_family;
  char sa_data[14];
};
struct SOCKADDR_IN {
  uint16_t sin_family;
  uint16_t sin_port;  // network order
  IN_ADDR_W sin_addr;
  char sin_zero[8];
};
struct SOCKADDR_IN6 {
  uint16_t sin6_family;
  uint16_t sin6_port;  // network order
  uint32_t sin6_flowinfo;
  IN6_ADDR_W sin6_addr;
  uint32_t sin6_scope_id;
};
struct SOCKADDR_STORAGE {
  uint16_t ss_family;
  char ss_pad[126];
};

struct ADDRINFOA {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  size_t ai_addrlen;
  char* ai_canonname;
  SOCKADDR* ai_addr;
  ADDRINFOA* ai_next;
};

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
// How many sockets (with every other open handle) the process may hold at once, as
// far as the system sets a limit; 0 when it sets none.
unsigned GetSocketLimit();
int WSAGetLastError();
void WSASetLastError(int error);

// Makes the socket non-blocking and delivers the events of `mask` as `message` to
// `window` (wParam the socket, lParam WSAMAKESELECTREPLY(event, error)). A mask of 0
// stops delivery. Messages already queued stay queued. A new selection reports again
// whatever condition holds now (FD_CLOSE excepted: it comes once per socket).
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long mask);

// Parses a numeric address of `family` (2 or 23; 0 is not accepted) into `address`.
// Returns 0, or SOCKET_ERROR with WSAEINVAL.
int WSAStringToAddressW(const char16_t* text, int family, void* protocolInfo, SOCKADDR* address,
                        int* addressLength);

uint16_t htons_w(uint16_t value);
uint16_t ntohs_w(uint16_t value);

#endif  // _WIN32

// The Berkeley calls, named as in Windows Sockets. They live in a namespace of
// their own because the system's headers (of both systems) declare the same names;
// they count open sockets and take the injected faults of fault_injection.h. A
// socket must not be closed while another thread is still inside a call on it.
// `accept` gives the new socket the listener's blocking mode but not its selection.
// ioctlsocket knows FIONREAD_W and FIONBIO_W; recv and send know MSG_PEEK_W and
// MSG_OOB_W. send also takes MSG_MORE_W, a hint that a shutdown or more data
// follows at once: Linux may then hold a part-filled segment back (by itself for no
// more than about 200 ms), so that the end of a reply and its FIN leave as one
// packet. Windows has no such hint (the value is 0).
namespace win {

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const SOCKADDR* address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SOCKADDR* address, int* length);
int connect(SOCKET s, const SOCKADDR* address, int length);
int recv(SOCKET s, char* buffer, int length, int flags);
int send(SOCKET s, const char* data, int length, int flags);
// Sends up to `length` bytes of `file` from `offset`, by the rules of send; the
// bytes taken, or SOCKET_ERROR.
int sendfile(SOCKET s, HANDLE file, uint64_t offset, int length);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long command, unsigned long* argument);
int getsockname(SOCKET s, SOCKADDR* address, int* length);
// Hints and results use the Windows family values; 0 or a WSA error number.
int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result);
void freeaddrinfo(ADDRINFOA* list);

}  // namespace win
