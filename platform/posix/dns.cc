#include "platform/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/text.h"

namespace {

// Largest DNS message; the resolver falls back to TCP for answers beyond UDP size.
constexpr int kMaxAnswer = 65535;

struct ServerOverride {
  bool active = false;
  sockaddr_in address{};
  int timeoutSeconds = 1;
};

std::mutex g_overrideLock;
ServerOverride g_override;

// Owns a resolver state for the length of one query: each query builds its own, so
// queries on different threads share nothing.
class ResolverState {
 public:
  ResolverState() {
    std::memset(&state_, 0, sizeof state_);
    ok_ = res_ninit(&state_) == 0;
  }
  ~ResolverState() {
    if (ok_) res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;

  bool ok() const { return ok_; }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ok_ = false;
};

void ApplyOverride(res_state state) {
  std::lock_guard<std::mutex> lock(g_overrideLock);
  if (!g_override.active) return;
  // The resolver notices a changed server list and rebuilds its private copy.
  state->nscount = 1;
  state->nsaddr_list[0] = g_override.address;
  state->retrans = g_override.timeoutSeconds;
  state->retry = 1;
}

DNS_STATUS StatusFromRcode(int rcode) {
  return rcode == 0 ? DNS_INFO_NO_RECORDS : DNS_ERROR_RESPONSE_CODES_BASE + rcode;
}

// The resolver keeps only a reason class on failure. A response it received but
// would not use (refused, server failure, not implemented) is still in the buffer,
// so its answer code tells the reason apart from a silent server.
DNS_STATUS FailureStatus(res_state state, const unsigned char* buffer) {
  const HEADER* header = reinterpret_cast<const HEADER*>(buffer);
  bool response = header->qr != 0 && ntohs(header->qdcount) == 1;
  switch (state->res_h_errno) {
    case HOST_NOT_FOUND:
      return DNS_ERROR_RCODE_NAME_ERROR;
    case NO_DATA:
      return DNS_INFO_NO_RECORDS;
    default:
      if (response && header->rcode != 0) return StatusFromRcode(header->rcode);
      return state->res_h_errno == TRY_AGAIN ? DNS_ERROR_TIMEOUT : DNS_ERROR_RCODE_SERVER_FAILURE;
  }
}

char16_t* CopyName(const std::string& text) {
  std::u16string wide = posix::FromUtf8(text);
  char16_t* copy = new char16_t[wide.size() + 1];
  std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return copy;
}

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Fills the typed data of `record` from the wire form; false when the data does not
// fit its type.
bool DecodeData(const ns_msg& message, const ns_rr& rr, DNS_RECORD* record) {
  const unsigned char* data = ns_rr_rdata(rr);
  unsigned length = ns_rr_rdlen(rr);
  char name[NS_MAXDNAME];
  switch (record->wType) {
    case DNS_TYPE_A:
      if (length != 4) return false;
      std::memcpy(record->Data.A.IpAddress, data, 4);
      return true;
    case DNS_TYPE_AAAA:
      if (length != 16) return false;
      std::memcpy(record->Data.AAAA.Ip6Address, data, 16);
      return true;
    case DNS_TYPE_CNAME:
      if (dn_expand(ns_msg_base(message), ns_msg_end(message), data, name, sizeof name) !=
          static_cast<int>(length))
        return false;
      record->Data.CNAME.pNameHost = CopyName(name);
      return true;
    case DNS_TYPE_SRV:
      if (length < 7) return false;
      if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, name, sizeof name) !=
          static_cast<int>(length) - 6)
        return false;
      record->Data.SRV.wPriority = Read16(data);
      record->Data.SRV.wWeight = Read16(data + 2);
      record->Data.SRV.wPort = Read16(data + 4);
      record->Data.SRV.pNameTarget = CopyName(name);
      return true;
    case DNS_TYPE_TLSA:
      if (length < 3) return false;
      record->Data.TLSA.bCertUsage = data[0];
      record->Data.TLSA.bSelector = data[1];
      record->Data.TLSA.bMatchingType = data[2];
      record->Data.TLSA.bCertificateAssociationDataLength = static_cast<WORD>(length - 3);
      if (length > 3) {
        record->Data.TLSA.bCertificateAssociationData = new BYTE[length - 3];
        std::memcpy(record->Data.TLSA.bCertificateAssociationData, data + 3, length - 3);
      }
      return true;
    default:
      return true;
  }
}

void FreeRecord(DNS_RECORD* record) {
  delete[] record->pName;
  switch (record->wType) {
    case DNS_TYPE_CNAME:
      delete[] record->Data.CNAME.pNameHost;
      break;
    case DNS_TYPE_SRV:
      delete[] record->Data.SRV.pNameTarget;
      break;
    case DNS_TYPE_TLSA:
      delete[] record->Data.TLSA.bCertificateAssociationData;
      break;
    default:
      break;
  }
  delete record;
}

void FreeList(DNS_RECORD* list) {
  while (list != nullptr) {
    DNS_RECORD* next = list->pNext;
    FreeRecord(list);
    list = next;
  }
}

// Builds the record list of the answer section; DNS_ERROR_BAD_PACKET when any part
// of it does not parse, so a damaged answer is never half used.
DNS_STATUS ParseAnswer(const unsigned char* buffer, int length, DNS_RECORD** results) {
  ns_msg message;
  if (ns_initparse(buffer, length, &message) != 0) return DNS_ERROR_BAD_PACKET;
  int count = ns_msg_count(message, ns_s_an);
  DNS_RECORD* head = nullptr;
  DNS_RECORD** tail = &head;
  DNS_STATUS status = 0;
  try {
    for (int i = 0; i < count && status == 0; ++i) {
      ns_rr rr;
      if (ns_parserr(&message, ns_s_an, i, &rr) != 0) {
        status = DNS_ERROR_BAD_PACKET;
        break;
      }
      // Linked first, so whatever is allocated for it is freed with the list.
      DNS_RECORD* record = new DNS_RECORD{};
      *tail = record;
      tail = &record->pNext;
      record->wType = ns_rr_type(rr);
      record->wDataLength = ns_rr_rdlen(rr);
      record->dwTtl = ns_rr_ttl(rr);
      record->pName = CopyName(ns_rr_name(rr));
      if (!DecodeData(message, rr, record)) status = DNS_ERROR_BAD_PACKET;
    }
  } catch (const std::bad_alloc&) {
    status = DNS_ERROR_NO_MEMORY;
  }
  if (status == 0 && head == nullptr) status = DNS_INFO_NO_RECORDS;
  if (status != 0) {
    FreeList(head);
    return status;
  }
  *results = head;
  return 0;
}

}  // namespace

DNS_STATUS DnsQuery_W(const char16_t* name, WORD type, DWORD /*options*/, void* extra,
                      DNS_RECORD** results, void* reserved) {
  if (results == nullptr || extra != nullptr || reserved != nullptr) return DNS_ERROR_INVALID_DATA;
  *results = nullptr;
  if (name == nullptr || *name == 0) return DNS_ERROR_INVALID_NAME;
  std::string text = posix::ToUtf8(name);
  unsigned char wire[NS_MAXCDNAME];
  if (ns_name_pton(text.c_str(), wire, sizeof wire) < 0) return DNS_ERROR_INVALID_NAME;

  try {
    ResolverState state;
    if (!state.ok()) return DNS_ERROR_NO_MEMORY;
    ApplyOverride(state.get());
    std::vector<unsigned char> buffer(kMaxAnswer);
    int length = res_nquery(state.get(), text.c_str(), ns_c_in, type, buffer.data(),
                            static_cast<int>(buffer.size()));
    if (length < 0) return FailureStatus(state.get(), buffer.data());
    return ParseAnswer(buffer.data(), std::min(length, kMaxAnswer), results);
  } catch (const std::bad_alloc&) {
    return DNS_ERROR_NO_MEMORY;
  }
}

void DnsFree(void* data, DNS_FREE_TYPE freeType) {
  if (data == nullptr) return;
  if (freeType == DnsFreeRecordList) {
    FreeList(static_cast<DNS_RECORD*>(data));
  } else {
    FreeRecord(static_cast<DNS_RECORD*>(data));
  }
}

void DnsSetServerForTesting(const char* address, uint16_t port, int timeoutSeconds) {
  std::lock_guard<std::mutex> lock(g_overrideLock);
  g_override = ServerOverride{};
  if (address == nullptr) return;
  g_override.timeoutSeconds = std::max(timeoutSeconds, 1);
  g_override.address.sin_family = AF_INET;
  g_override.address.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &g_override.address.sin_addr) != 1) return;
  g_override.active = true;
}
