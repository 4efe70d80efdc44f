// The DNS client: one query of one record type, answered as a linked list of the
// records of the answer section.
//
// Names go out as given (no search list, no suffix); a name text from a record comes
// back in the standard presentation form, so it can be queried again as it is.
// Queries block the calling thread; any thread may query at the same time.
#pragma once

#include "platform/win_types.h"

// The record data of both systems, in Windows' layout with char16_t text.
struct DNS_A_DATA {
  BYTE IpAddress[4];  // network order
};
struct DNS_AAAA_DATA {
  BYTE Ip6Address[16];
};
struct DNS_PTR_DATAW {
  char16_t* pNameHost;
};
struct DNS_SRV_DATAW {
  char16_t* pNameTarget;
  WORD wPriority;
  WORD wWeight;
  WORD wPort;
  WORD Pad;
};

#ifdef _WIN32
#include "platform/win32/dns.h"
#else

using DNS_STATUS = int32_t;

constexpr WORD DNS_TYPE_A = 1;
constexpr WORD DNS_TYPE_CNAME = 5;
constexpr WORD DNS_TYPE_AAAA = 28;
constexpr WORD DNS_TYPE_SRV = 33;
constexpr WORD DNS_TYPE_TLSA = 52;
constexpr WORD DNS_TYPE_ALL = 255;

constexpr DWORD DNS_QUERY_STANDARD = 0;

// Failures. A server's answer code r (other than 0) is 9000 + r. The first four
// have the values of the general system errors they stand for.
constexpr DNS_STATUS DNS_ERROR_INVALID_DATA = 13;  // a missing out parameter
constexpr DNS_STATUS DNS_ERROR_NO_MEMORY = 14;
constexpr DNS_STATUS DNS_ERROR_INVALID_NAME = 123;
constexpr DNS_STATUS DNS_ERROR_TIMEOUT = 1460;  // no server answered
constexpr DNS_STATUS DNS_ERROR_RESPONSE_CODES_BASE = 9000;
constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;  // the name does not exist
constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;   // the name exists, without that type
constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;  // an answer that does not parse

// The record data is usage, selector, matching type, then the association data.
struct DNS_TLSA_DATA {
  BYTE bCertUsage;
  BYTE bSelector;
  BYTE bMatchingType;
  WORD bCertificateAssociationDataLength;
  BYTE* bCertificateAssociationData;  // null when the length is 0
};

// One answer record. wDataLength is the length of the record data as received;
// Data is filled for the types above and zero for any other type.
struct DNS_RECORDW {
  DNS_RECORDW* pNext;
  char16_t* pName;
  WORD wType;
  WORD wDataLength;
  DWORD dwTtl;
  union {
    DNS_A_DATA A;
    DNS_AAAA_DATA AAAA;
    DNS_PTR_DATAW CNAME;
    DNS_SRV_DATAW SRV;
    DNS_TLSA_DATA TLSA;
  } Data;
};
using DNS_RECORD = DNS_RECORDW;

// DnsFreeRecordList frees a whole answer list, DnsFreeFlat one record.
enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1 };

// Queries `name` for records of `type` (class IN). Returns 0 and sets *results to
// the answer list (freed with DnsFree(list, DnsFreeRecordList)); otherwise a status
// above and *results null. A response without answer records is DNS_INFO_NO_RECORDS.
// `extra` and `reserved` must be null.
DNS_STATUS DnsQuery_W(const char16_t* name, WORD type, DWORD options, void* extra,
                      DNS_RECORD** results, void* reserved);
void DnsFree(void* data, DNS_FREE_TYPE freeType);

// Sends every later query of the process to one IPv4 server (text address and port),
// waiting `timeoutSeconds` for its answer and asking once, instead of following the
// system's configuration. A null address goes back to the system's configuration.
// For tests.
void DnsSetServerForTesting(const char* address, uint16_t port, int timeoutSeconds);

#endif  // _WIN32
