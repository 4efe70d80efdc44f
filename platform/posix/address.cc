// Address conversions, numeric address parsing and getaddrinfo with Windows values.
#include "platform/posix/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/sockets.h"
#include "platform/posix/text.h"

namespace posix {

// Translates between the Windows and the system's form of socket addresses, family numbers and
// lookup errors. The address bytes have the same layout on both sides, so a conversion copies the
// structure and then rewrites its family. Text parsing and getaddrinfo let the system do the work
// and pass its addresses through FromSystemAddress. Lists from win::getaddrinfo are built from
// nodes of this file's own and must go back to win::freeaddrinfo.
int SystemFamily(int windowsFamily) {
  switch (windowsFamily) {
    case AF_UNSPEC_W:
      return AF_UNSPEC;
    case AF_INET_W:
      return AF_INET;
    case AF_INET6_W:
      return AF_INET6;
  }
  return -1;
}

// The Windows layouts match the system's except for the family numbers.
static_assert(sizeof(SOCKADDR_IN) == sizeof(sockaddr_in), "IPv4 address layout");
// The conversions copy whole structures with memcpy, so a difference in size must stop the build.
static_assert(sizeof(SOCKADDR_IN6) == sizeof(sockaddr_in6), "IPv6 address layout");

bool ToSystemAddress(const SOCKADDR* address, int length, sockaddr_storage* out,
                     socklen_t* outLength) {
  // The length must cover the family field before that field is read.
  if (address == nullptr || length < static_cast<int>(sizeof(uint16_t))) return false;
  std::memset(out, 0, sizeof *out);
  if (address->sa_family == AF_INET_W && length >= static_cast<int>(sizeof(SOCKADDR_IN))) {
    std::memcpy(out, address, sizeof(sockaddr_in));
    // The copy brought the Windows number along; for IPv6 below, 23 has to become the system's own
    // value.
    out->ss_family = AF_INET;
    *outLength = sizeof(sockaddr_in);
    return true;
  }
  if (address->sa_family == AF_INET6_W && length >= static_cast<int>(sizeof(SOCKADDR_IN6))) {
    std::memcpy(out, address, sizeof(sockaddr_in6));
    out->ss_family = AF_INET6;
    *outLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int FromSystemAddress(const sockaddr* address, SOCKADDR* out, int* length) {
  int size;
  uint16_t family;
  if (address->sa_family == AF_INET) {
    size = sizeof(SOCKADDR_IN);
    family = AF_INET_W;
  } else if (address->sa_family == AF_INET6) {
    size = sizeof(SOCKADDR_IN6);
    family = AF_INET6_W;
  } else {
    return WSAEAFNOSUPPORT;
  }
  // A caller that does not want the address passes null and gets success, but only after the
  // family check, so an unsupported family is still reported.
  if (out == nullptr || length == nullptr) return 0;
  // On entry *length is the room in out, on success the size written. An IPv6 address needs 28
  // bytes, so room for 16 gives WSAEFAULT and leaves both untouched.
  if (*length < size) return WSAEFAULT;
  std::memcpy(out, address, size);
  out->sa_family = family;
  *length = size;
  return 0;
}

}  // namespace posix

namespace {

int WsaErrorFromAddrinfo(int error) {
  switch (error) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_NODATA:
      return WSANO_DATA;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      // The reason is in errno here, so nothing that may change errno can run between the lookup
      // and this call.
      return posix::WsaErrorFromErrno(errno);
  }
  return WSAEINVAL;
}

// One result node and its address in one allocation.
struct AddressNode {
  // Must stay the first member: freeaddrinfo casts the ADDRINFOA pointer back to the whole node.
  ADDRINFOA info;
  SOCKADDR_STORAGE storage;
};

}  // namespace

int WSAStringToAddressW(const char16_t* text, int family, void*, SOCKADDR* address,
                        int* addressLength) {
  if (text == nullptr || address == nullptr || addressLength == nullptr) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::string narrow = posix::ToUtf8(text);
  sockaddr_storage parsed{};
  if (family == AF_INET_W) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed);
    // Returns 1 only for a complete numeric address; no name is looked up. The port stays 0 from
    // the zeroed structure.
    if (inet_pton(AF_INET, narrow.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      int error = posix::FromSystemAddress(reinterpret_cast<sockaddr*>(v4), address, addressLength);
      // Success sets the last error to 0.
      WSASetLastError(error);
      return error == 0 ? 0 : SOCKET_ERROR;
    }
  } else if (family == AF_INET6_W) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed);
    if (inet_pton(AF_INET6, narrow.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      int error = posix::FromSystemAddress(reinterpret_cast<sockaddr*>(v6), address, addressLength);
      WSASetLastError(error);
      return error == 0 ? 0 : SOCKET_ERROR;
    }
  }
  // Reached by text that does not parse and by any family other than the two above.
  WSASetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}

// On a little-endian machine 80 (0x0050) becomes 0x5000.
uint16_t htons_w(uint16_t value) { return htons(value); }
uint16_t ntohs_w(uint16_t value) { return ntohs(value); }

namespace win {

int getaddrinfo(const char* node, const char* service, const ADDRINFOA* hints, ADDRINFOA** result) {
  if (result == nullptr) return WSAEFAULT;
  *result = nullptr;
  addrinfo systemHints{};
  if (hints != nullptr) {
    int family = posix::SystemFamily(hints->ai_family);
    if (family < 0) return WSAEAFNOSUPPORT;
    // AI_PASSIVE, AI_CANONNAME and AI_NUMERICHOST have the same values on both.
    systemHints.ai_flags = hints->ai_flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
    systemHints.ai_family = family;
    systemHints.ai_socktype = hints->ai_socktype;
    systemHints.ai_protocol = hints->ai_protocol;
  }
  addrinfo* list = nullptr;
  // Without hints the system gets null rather than a zeroed record, so its own defaults apply.
  int status = ::getaddrinfo(node, service, hints ? &systemHints : nullptr, &list);
  if (status != 0) {
    int error = WsaErrorFromAddrinfo(status);
    WSASetLastError(error);
    return error;
  }
  // Points at the link to fill next, first the caller's result, so the order is kept and the first
  // node needs no special case.
  ADDRINFOA** tail = result;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // Zero-initialised, so the last node's ai_next is null and ends the list.
    auto* node = new AddressNode{};
    int length = sizeof node->storage;
    if (posix::FromSystemAddress(entry->ai_addr, reinterpret_cast<SOCKADDR*>(&node->storage),
                                 &length) != 0) {
      delete node;
      // An entry that is neither IPv4 nor IPv6 is left out without failing the lookup.
      continue;
    }
    node->info.ai_flags = entry->ai_flags;
    // Read after the conversion, so this is the Windows family number.
    node->info.ai_family = node->storage.ss_family;
    node->info.ai_socktype = entry->ai_socktype;
    node->info.ai_protocol = entry->ai_protocol;
    node->info.ai_addrlen = static_cast<size_t>(length);
    // Copied because the system's list is freed below; strdup pairs with the std::free in
    // freeaddrinfo.
    node->info.ai_canonname = entry->ai_canonname ? strdup(entry->ai_canonname) : nullptr;
    node->info.ai_addr = reinterpret_cast<SOCKADDR*>(&node->storage);
    *tail = &node->info;
    tail = &node->info.ai_next;
  }
  ::freeaddrinfo(list);
  // The lookup succeeded, but every entry was left out.
  if (*result == nullptr) {
    WSASetLastError(WSANO_DATA);
    return WSANO_DATA;
  }
  return 0;
}

void freeaddrinfo(ADDRINFOA* list) {
  while (list != nullptr) {
    // Read before the delete, since the link lies inside the node.
    ADDRINFOA* next = list->ai_next;
    std::free(list->ai_canonname);
    delete reinterpret_cast<AddressNode*>(list);
    list = next;
  }
}

}  // namespace win
