// The connecting side of CAsyncSocketEx: numeric addresses, host names resolved on
// a lookup thread, SRV targets and TLSA lookups, and the results of those lookups
// as the window procedure hands them over. Everything here runs on the object's
// owning thread.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "net/async_socket.h"
#include "net/notify_window.h"
#include "net/resolve.h"
#include "platform/file.h"

namespace {

constexpr int kMaxPort = 65535;

int32_t NewRequestCookie() {
  // Two draws of 15 bits: never -1, the value that marks no request.
  int32_t high = std::rand() & 0x7FFF;
  int32_t low = std::rand() & 0x7FFF;
  return (high << 16) | low;
}

// SRV and TLSA results find their object by slot alone, and an SRV lookup may
// outlive its object. Each lookup therefore gets a ticket, and the slot remembers
// the ticket of the lookup it waits for, so a late answer meant for an earlier
// holder of the slot is recognised. Keyed per owning thread, whose window the slots
// belong to; at most one entry per slot.
std::atomic<uint32_t> nextTicket{1};
thread_local std::unordered_map<int32_t, uint32_t> srvTickets;
thread_local std::unordered_map<int32_t, uint32_t> tlsaTickets;

uint32_t IssueTicket(std::unordered_map<int32_t, uint32_t>& tickets, int32_t slot) {
  uint32_t ticket = nextTicket++;
  if (ticket == 0) ticket = nextTicket++;
  tickets[slot] = ticket;
  return ticket;
}

bool RedeemTicket(std::unordered_map<int32_t, uint32_t>& tickets, int32_t slot, uint32_t ticket) {
  auto it = tickets.find(slot);
  if (it == tickets.end() || it->second != ticket) return false;
  tickets.erase(it);
  return true;
}

bool ParseNumeric(const char16_t* host, int family, SOCKADDR_STORAGE& address, int& length) {
  length = sizeof address;
  std::memset(&address, 0, sizeof address);
  return WSAStringToAddressW(host, family, nullptr, reinterpret_cast<SOCKADDR*>(&address),
                             &length) == 0;
}

// Both address layouts keep the port at the same place.
void SetPort(SOCKADDR_STORAGE& address, unsigned port) {
  reinterpret_cast<SOCKADDR_IN&>(address).sin_port = htons_w(static_cast<uint16_t>(port));
}

std::u16string TlsaName(unsigned port, const char16_t* host) {
  std::string prefix = "_" + std::to_string(static_cast<int>(port)) + "._tcp.";
  return std::u16string(prefix.begin(), prefix.end()) + host;
}

}  // namespace

BOOL CAsyncSocketEx::Connect(const char16_t* host, unsigned port, int flags) {
  if (host == nullptr || port > kMaxPort) {
    WSASetLastError(WSAEINVAL);
    return FALSE;
  }
  if (threadData == nullptr) {
    WSASetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  if (flags & ConnectTlsaFlag) {
    if (tlsaThread != nullptr) {
      WaitForSingleObject(tlsaThread, INFINITE);
      CloseHandle(tlsaThread);
    }
    tlsaThread = StartTlsaLookup(TlsaName(port, host), threadData->window->hwnd, slotIndex,
                                 IssueTicket(tlsaTickets, slotIndex));
  }

  // A name goes to a resolver thread. Result 0 either way. With a handle (family 2
  // or 23) a lookup under way is WSAEWOULDBLOCK and Connecting; without one the
  // error code is 0 and the state stays, as nothing is connecting yet.
  auto resolve = [&](int queryType) {
    threadData->window->AddSocket(this, slotIndex);
    if (slotIndex == -1) {
      // Without a slot the answer could never find this object.
      WSASetLastError(WSAENOBUFS);
      return FALSE;
    }
    requestCookie = NewRequestCookie();
    if (StartResolve(host, static_cast<int32_t>(port), threadData->window->hwnd, queryType, this,
                     requestCookie, slotIndex) != 0) {
      WSASetLastError(WSAENOBUFS);
      return FALSE;
    }
    if (family == 0) {
      WSASetLastError(0);
      return FALSE;
    }
    WSASetLastError(WSAEWOULDBLOCK);
    state = SocketState::Connecting;
    return FALSE;
  };

  SOCKADDR_STORAGE address;
  int length = 0;
  if (family == AF_INET_W || family == AF_INET6_W) {
    if (ParseNumeric(host, family, address, length)) {
      SetPort(address, port);
      requestCookie = -1;
      BOOL result = win::connect(socketHandle, reinterpret_cast<SOCKADDR*>(&address),
                                 family == AF_INET_W ? 16 : 28) == 0;
      if (result || WSAGetLastError() == WSAEWOULDBLOCK) state = SocketState::Connecting;
      return result;
    }
    return resolve(family == AF_INET_W ? 1 : 28);
  }
  if (family != 0) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return FALSE;
  }

  int parsedFamily = AF_INET6_W;
  if (!ParseNumeric(host, AF_INET6_W, address, length)) {
    parsedFamily = AF_INET_W;
    if (!ParseNumeric(host, AF_INET_W, address, length)) return resolve(255);
  }
  SetPort(address, port);
  requestCookie = -1;
  if (!MakeSocket(parsedFamily)) {
    int error = WSAGetLastError();
    Close(1);
    WSASetLastError(error);
    return FALSE;
  }
  if (win::connect(socketHandle, reinterpret_cast<SOCKADDR*>(&address),
                   parsedFamily == AF_INET_W ? 16 : 28) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    int error = WSAGetLastError();
    Close(1);
    WSASetLastError(error);
    return FALSE;
  }
  family = parsedFamily;
  state = SocketState::Connecting;
  return TRUE;
}

BOOL CAsyncSocketEx::Connect(const SOCKADDR* address, int length) {
  requestCookie = -1;
  if (address == nullptr || length < static_cast<int>(sizeof(uint16_t))) {
    WSASetLastError(WSAEFAULT);
    return FALSE;
  }
  if (threadData == nullptr) {
    WSASetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  if (socketHandle == INVALID_SOCKET && !MakeSocket(address->sa_family)) return FALSE;
  BOOL result = win::connect(socketHandle, address, length) == 0;
  if (result || WSAGetLastError() == WSAEWOULDBLOCK) state = SocketState::Connecting;
  return result;
}

BOOL CAsyncSocketEx::ConnectNextCandidate() {
  while (!candidates.empty()) {
    AddressCandidate candidate = candidates.front();
    candidates.pop_front();
    BOOL result;
    if (candidate.family == AF_INET_W) {
      SOCKADDR_IN address{};
      address.sin_family = AF_INET_W;
      address.sin_port = htons_w(static_cast<uint16_t>(candidate.port));
      std::memcpy(&address.sin_addr, candidate.address, sizeof address.sin_addr);
      result = Connect(reinterpret_cast<SOCKADDR*>(&address), sizeof address);
    } else if (candidate.family == AF_INET6_W) {
      SOCKADDR_IN6 address{};
      address.sin6_family = AF_INET6_W;
      address.sin6_port = htons_w(static_cast<uint16_t>(candidate.port));
      std::memcpy(&address.sin6_addr, candidate.address, sizeof address.sin6_addr);
      result = Connect(reinterpret_cast<SOCKADDR*>(&address), sizeof address);
    } else {
      OnConnect(E_FAIL);
      WSASetLastError(0);  // reported already
      return FALSE;
    }
    if (result || WSAGetLastError() == WSAEWOULDBLOCK || candidates.empty() ||
        state == SocketState::Connected)
      return result;
    // Refused on the spot (no route, for instance) rather than through FD_CONNECT:
    // no event will come, so the next candidate gets a fresh handle now.
    if (socketHandle != INVALID_SOCKET) {
      threadData->window->RemoveSocket(slotIndex);
      state = SocketState::None;
      win::closesocket(socketHandle);
      socketHandle = INVALID_SOCKET;
    }
  }
  return FALSE;
}

BOOL CAsyncSocketEx::UseResolvedAddresses(ResolveResult* result) {
  candidates = result->candidates;
  return ConnectNextCandidate();
}

BOOL CAsyncSocketEx::MakeSocket(int newFamily) {
  SOCKET handle = win::socket(newFamily, SOCK_STREAM_W, IPPROTO_TCP_W);
  if (handle == INVALID_SOCKET) return FALSE;
  socketHandle = handle;
  // A handle without a slot would never hear of its events.
  if (!threadData->window->AddSocket(this, slotIndex)) {
    Close(1);
    WSASetLastError(WSAENOBUFS);
    return FALSE;
  }
  state = SocketState::Attached;
  if (!AsyncSelect(eventMask)) {
    int error = WSAGetLastError();
    Close(1);
    WSASetLastError(error);
    return FALSE;
  }
  family = newFamily;
  // Bind replaces bindAddress, so it gets a copy of the text.
  std::u16string address = bindAddress ? *bindAddress : std::u16string();
  if (!Bind(static_cast<unsigned>(bindPort), bindAddress ? address.c_str() : nullptr)) {
    int error = WSAGetLastError();
    family = 0;
    Close(1);
    WSASetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL CAsyncSocketEx::ConnectSrv(const char16_t* srvName, const char16_t* host, unsigned port,
                                int flags) {
  if (srvName == nullptr || host == nullptr || port > kMaxPort) {
    WSASetLastError(WSAEINVAL);
    return FALSE;
  }
  if (threadData == nullptr) {
    WSASetLastError(WSANOTINITIALISED);
    return FALSE;
  }
  hostName = host;
  this->port = static_cast<int32_t>(port);
  connectFlags = flags;
  threadData->window->AddSocket(this, slotIndex);
  if (slotIndex == -1) {
    WSASetLastError(WSAENOBUFS);
    return FALSE;
  }
  // A lookup cannot be stopped safely; the one under way is left to end on its own,
  // and its answer no longer matches the slot's ticket.
  if (srvThread != nullptr) CloseHandle(srvThread);
  srvThread = StartSrvLookup(srvName, threadData->window->hwnd, slotIndex,
                             IssueTicket(srvTickets, slotIndex));
  // Without a lookup there is no target: the host is connected to directly.
  if (srvThread == nullptr) Connect(hostName.c_str(), port, connectFlags);
  return TRUE;
}

void CAsyncSocketEx::HandleResolveResult(ResolveResult* result) {
  if (result->error != 0) {
    OnConnect(result->error);
    return;
  }
  WSASetLastError(0);
  OnHostResolved(result->host != nullptr ? result->host->c_str() : u"", result);
  // The hook may have started another request or connected elsewhere.
  if (requestCookie != result->cookie) return;
  if (UseResolvedAddresses(result)) return;
  // Every candidate failed before any event could report it.
  int error = WSAGetLastError();
  if (error != 0 && error != WSAEWOULDBLOCK) OnConnect(error);
}

void CAsyncSocketEx::HandleSrvResult(SrvResult* result) {
  std::unique_ptr<SrvResult> owned(result);
  if (srvThread == nullptr || !RedeemTicket(srvTickets, result->slot, result->ticket)) return;
  // Closed before the hooks run, so a ConnectSrv they make keeps its own lookup.
  CloseHandle(srvThread);
  srvThread = nullptr;

  srvEntries.clear();
  if (result->status == 0) srvEntries = std::move(result->answers);
  std::stable_sort(srvEntries.begin(), srvEntries.end(), [](const SrvEntry& a, const SrvEntry& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.target < b.target;
  });
  OnSrvResolved();
  srvIndex = -1;
  if (srvEntries.empty()) {
    Connect(hostName.c_str(), static_cast<unsigned>(port), connectFlags);
    return;
  }
  // Only the first target is tried; a failure to reach it goes to OnConnect.
  srvIndex = 0;
  OnSrvTarget(&srvEntries[0]);
  if (srvEntries.empty()) return;
  SrvEntry entry = srvEntries[0];
  Connect(entry.target.c_str(), static_cast<unsigned>(entry.port != 0 ? entry.port : port),
          connectFlags);
}

void CAsyncSocketEx::HandleTlsaResult(TlsaRecord* record) {
  std::unique_ptr<TlsaRecord> owned(record);
  if (tlsaThread == nullptr || !RedeemTicket(tlsaTickets, record->slot, record->ticket)) return;
  tlsaRecord = std::move(owned);
  CloseHandle(tlsaThread);
  tlsaThread = nullptr;
}

bool CAsyncSocketEx::RetryNextCandidate() {
  threadData->window->RemoveSocket(slotIndex);
  state = SocketState::None;
  win::closesocket(socketHandle);
  socketHandle = INVALID_SOCKET;
  WSASetLastError(0);
  if (ConnectNextCandidate()) return true;
  // 0 means ConnectNextCandidate reported the failure itself.
  int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK || error == 0;
}
