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
};

// The first usable TLSA answer, or an empty record when there was none.
struct TlsaRecord {
  uint8_t usage = 0;
  uint8_t selector = 0;
  uint8_t matchingType = 0;
  int32_t slot = -1;
  std::unique_ptr<uint8_t[]> data;  // association data; null when none
  uint32_t dataLength = 0;
};
