// Records of the name-resolution side of CAsyncSocketEx: what a lookup thread is
// given and what it hands back to the owning thread's window.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/async_socket.h"
#include "platform/messages.h"

// Window messages that carry lookup results (the notification ids start at 1057).
constexpr UINT ResolveResultMessage = 1025;  // sent synchronously; wParam ResolveResult*
constexpr UINT SrvResultMessage = 32787;     // posted; lParam SrvResult* (receiver frees)
constexpr UINT TlsaResultMessage = 32784;    // posted; lParam TlsaRecord* (receiver keeps)

// Built on the resolver thread's stack; valid only while the window handles 1025.
struct ResolveResult {
  std::deque<AddressCandidate> candidates;  // de-duplicated, IPv4 first
  const std::u16string* host = nullptr;
  CAsyncSocketEx* socket = nullptr;
  int32_t slot = -1;
  int32_t error = 0;  // 0, or the last DNS status with bit 31 set
  int32_t cookie = -1;
};

// One SRV answer, as the SRV thread posts it. The receiver frees it.
struct SrvResult {
  std::vector<SrvEntry> answers;  // in answer order; empty unless status is 0
  int32_t status = 0;
  int32_t slot = -1;
  // The lookup this answers. A lookup that outlived its object may still deliver
  // to the slot a newer object holds; only the lookup the slot is waiting for counts.
  uint32_t ticket = 0;
};

// The first usable TLSA answer, or an empty record when there was none.
struct TlsaRecord {
  uint8_t usage = 0;
  uint8_t selector = 0;
  uint8_t matchingType = 0;
  int32_t slot = -1;
  std::unique_ptr<uint8_t[]> data;  // association data; null when none
  uint32_t dataLength = 0;
  uint32_t ticket = 0;  // the lookup this answers, as for SrvResult
};

// What a resolver thread is given; the thread owns and frees it.
struct ResolveRequest {
  std::u16string host;
  int32_t port = 0;
  HWND window = nullptr;
  UINT message = ResolveResultMessage;
  std::vector<int32_t> queryTypes;   // queried in order
  CAsyncSocketEx* socket = nullptr;  // carried along, never dereferenced by the thread
  int32_t cookie = -1;
  HANDLE thread = nullptr;  // the thread's own handle, closed by the thread
  int32_t slot = -1;
};

// Starts a resolver thread for one query type; its result reaches `window` as
// ResolveResultMessage. 0, or E_FAIL when the thread cannot be started.
HRESULT StartResolve(const char16_t* host, int32_t port, HWND window, int32_t queryType,
                     CAsyncSocketEx* socket, int32_t cookie, int32_t slot);

// The resolver thread's work without the thread: runs the queries of `queryTypes`
// for `host`, following CNAME records, and fills `candidates` (each address once,
// IPv4 before IPv6). Returns 0, or the status of the last query with bit 31 set when
// no address was found.
int32_t ResolveCandidates(const std::u16string& host, const std::vector<int32_t>& queryTypes,
                          int32_t port, std::deque<AddressCandidate>& candidates);

// Start the SRV and TLSA lookup threads; their results are posted to `window`. The
// handle is the caller's to close; null when the thread cannot be started (nothing
// is posted then).
HANDLE StartSrvLookup(const std::u16string& name, HWND window, int32_t slot, uint32_t ticket);
HANDLE StartTlsaLookup(const std::u16string& name, HWND window, int32_t slot, uint32_t ticket);
