// The lookup threads: name resolution, SRV and TLSA. They read only their own
// request, never touch a socket object, and hand their results to the owning
// thread's window; each frees what it was given.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "net/resolve.h"
#include "platform/dns.h"
#include "platform/file.h"

namespace {

// CNAME targets are followed this many queries below the first one.
constexpr int kMaxCnameDepth = 5;
// One resolution asks at most this many queries. A chain needs six per type; the
// limit keeps an answer full of CNAME records from fanning out into millions.
constexpr int kMaxQueries = 48;

// Collects the candidates of one resolution, each address once.
class CandidateSet {
 public:
  CandidateSet(int32_t port, std::deque<AddressCandidate>& out) : port_(port), out_(out) {}

  void Add(const BYTE* address, int32_t length, int32_t family) {
    std::string key(1, static_cast<char>(family));
    key.append(reinterpret_cast<const char*>(address), static_cast<size_t>(length));
    if (!seen_.insert(std::move(key)).second) return;
    AddressCandidate candidate{};
    std::memcpy(candidate.address, address, static_cast<size_t>(length));
    candidate.length = length;
    candidate.family = family;
    candidate.port = port_;
    out_.push_back(candidate);
  }

  // False once the resolution has used up its queries.
  bool TakeQuery() { return queries_++ < kMaxQueries; }

 private:
  int32_t port_;
  std::deque<AddressCandidate>& out_;
  std::set<std::string> seen_;
  int queries_ = 0;
};

DNS_STATUS Lookup(const char16_t* name, int32_t type, CandidateSet& set, DNS_RECORD** list) {
  // Only CNAME targets, whose status is not used, can run past the limit.
  if (!set.TakeQuery()) return DNS_ERROR_TIMEOUT;
  return DnsQuery_W(name, static_cast<WORD>(type), DNS_QUERY_STANDARD, nullptr, list, nullptr);
}

DNS_STATUS Query(const char16_t* name, int32_t type, CandidateSet& set, int depth) {
  DNS_RECORD* list = nullptr;
  DNS_STATUS status = Lookup(name, type, set, &list);
  if (status != 0) {
    if (type != DNS_TYPE_ALL) return status;
    // Servers that refuse ANY still answer for the address types.
    status = Lookup(name, DNS_TYPE_A, set, &list);
    if (status != 0) status = Lookup(name, DNS_TYPE_AAAA, set, &list);
    if (status != 0) return status;
  }
  for (DNS_RECORD* record = list; record != nullptr; record = record->pNext) {
    switch (record->wType) {
      case DNS_TYPE_A:
        set.Add(record->Data.A.IpAddress, 4, 2);
        break;
      case DNS_TYPE_AAAA:
        set.Add(record->Data.AAAA.Ip6Address, 16, 23);
        break;
      case DNS_TYPE_CNAME:
        if (depth + 1 <= kMaxCnameDepth) Query(record->Data.CNAME.pNameHost, type, set, depth + 1);
        break;
      default:
        break;
    }
  }
  DnsFree(list, DnsFreeRecordList);
  return 0;
}

DWORD ResolverThread(void* parameter) {
  std::unique_ptr<ResolveRequest> request(static_cast<ResolveRequest*>(parameter));
  ResolveResult result;
  result.host = &request->host;
  result.socket = request->socket;
  result.slot = request->slot;
  result.cookie = request->cookie;
  result.error =
      ResolveCandidates(request->host, request->queryTypes, request->port, result.candidates);
  // Blocks until the owning thread has handled it; a window that is gone returns
  // at once.
  SendMessageW(request->window, request->message, reinterpret_cast<WPARAM>(&result), 0);
  CloseHandle(request->thread);
  return 0;
}

struct LookupRequest {
  std::u16string name;
  HWND window;
  int32_t slot;
  uint32_t ticket;
};

DWORD SrvThread(void* parameter) {
  std::unique_ptr<LookupRequest> request(static_cast<LookupRequest*>(parameter));
  auto result = std::make_unique<SrvResult>();
  result->slot = request->slot;
  result->ticket = request->ticket;
  DNS_RECORD* list = nullptr;
  result->status =
      DnsQuery_W(request->name.c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &list, nullptr);
  for (DNS_RECORD* record = list; record != nullptr; record = record->pNext) {
    if (record->wType != DNS_TYPE_SRV) continue;
    result->answers.push_back(
        SrvEntry{record->Data.SRV.pNameTarget, record->Data.SRV.wPort, record->Data.SRV.wPriority});
  }
  DnsFree(list, DnsFreeRecordList);
  // Posted to a window that no longer exists (its object gave up waiting and was
  // the thread's last), the result is still ours to free.
  if (PostMessageW(request->window, SrvResultMessage, 0, reinterpret_cast<LPARAM>(result.get())))
    result.release();
  return 0;
}

DWORD TlsaThread(void* parameter) {
  std::unique_ptr<LookupRequest> request(static_cast<LookupRequest*>(parameter));
  auto record = std::make_unique<TlsaRecord>();
  record->slot = request->slot;
  record->ticket = request->ticket;
  DNS_RECORD* list = nullptr;
  if (DnsQuery_W(request->name.c_str(), DNS_TYPE_TLSA, DNS_QUERY_STANDARD, nullptr, &list,
                 nullptr) == 0) {
    for (DNS_RECORD* answer = list; answer != nullptr; answer = answer->pNext) {
      if (answer->wType != DNS_TYPE_TLSA || answer->wDataLength <= 3) continue;
      const DNS_TLSA_DATA& tlsa = answer->Data.TLSA;
      record->usage = tlsa.bCertUsage;
      record->selector = tlsa.bSelector;
      record->matchingType = tlsa.bMatchingType;
      record->dataLength = tlsa.bCertificateAssociationDataLength;
      record->data.reset(new uint8_t[record->dataLength]);
      std::memcpy(record->data.get(), tlsa.bCertificateAssociationData, record->dataLength);
      break;
    }
  }
  DnsFree(list, DnsFreeRecordList);
  if (PostMessageW(request->window, TlsaResultMessage, 0, reinterpret_cast<LPARAM>(record.get())))
    record.release();
  return 0;
}

HANDLE StartLookup(LPTHREAD_START_ROUTINE routine, const std::u16string& name, HWND window,
                   int32_t slot, uint32_t ticket) {
  auto request = std::make_unique<LookupRequest>(LookupRequest{name, window, slot, ticket});
  HANDLE thread = CreateThread(nullptr, 0, routine, request.get(), 0, nullptr);
  if (thread != nullptr) request.release();
  return thread;
}

}  // namespace

int32_t ResolveCandidates(const std::u16string& host, const std::vector<int32_t>& queryTypes,
                          int32_t port, std::deque<AddressCandidate>& candidates) {
  CandidateSet set(port, candidates);
  DNS_STATUS status = 0;
  for (int32_t type : queryTypes) status = Query(host.c_str(), type, set, 0);
  if (candidates.empty()) return static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(status));
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const AddressCandidate& a, const AddressCandidate& b) { return a.family < b.family; });
  return 0;
}

HRESULT StartResolve(const char16_t* host, int32_t port, HWND window, int32_t queryType,
                     CAsyncSocketEx* socket, int32_t cookie, int32_t slot) {
  auto request = std::make_unique<ResolveRequest>();
  request->host = host;
  request->port = port;
  request->window = window;
  request->queryTypes.push_back(queryType);
  request->socket = socket;
  request->cookie = cookie;
  request->slot = slot;
  // Suspended until the request holds the handle the thread is to close.
  HANDLE thread =
      CreateThread(nullptr, 0, ResolverThread, request.get(), CREATE_SUSPENDED, nullptr);
  if (thread == nullptr) return E_FAIL;
  request->thread = thread;
  request.release();
  ResumeThread(thread);
  return 0;
}

HANDLE StartSrvLookup(const std::u16string& name, HWND window, int32_t slot, uint32_t ticket) {
  return StartLookup(SrvThread, name, window, slot, ticket);
}

HANDLE StartTlsaLookup(const std::u16string& name, HWND window, int32_t slot, uint32_t ticket) {
  return StartLookup(TlsaThread, name, window, slot, ticket);
}
