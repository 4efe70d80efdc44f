// The DNS client: Windows' own, with the record layout in char16_t text. The record
// data that both systems share is in the header above.
#pragma once

#include "platform/win32/windows.h"

// Windows reports a query that no server answered as ERROR_TIMEOUT.
constexpr DNS_STATUS DNS_ERROR_TIMEOUT = ERROR_TIMEOUT;

struct DNS_TLSA_DATA {
  BYTE bCertUsage;
  BYTE bSelector;
  BYTE bMatchingType;
  WORD bCertificateAssociationDataLength;
  BYTE bPad[3];
  BYTE bCertificateAssociationData[1];  // as long as the length says
};
struct DNS_RECORDW {
  DNS_RECORDW* pNext;
  char16_t* pName;
  WORD wType;
  WORD wDataLength;
  DWORD Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
    DNS_AAAA_DATA AAAA;
    DNS_PTR_DATAW CNAME;
    DNS_SRV_DATAW SRV;
    DNS_TLSA_DATA TLSA;
  } Data;
};
using DNS_RECORD = DNS_RECORDW;
static_assert(offsetof(DNS_RECORDW, Data) == offsetof(SystemDNS_RECORDW, Data) &&
              offsetof(DNS_RECORDW, Data.SRV.wPort) ==
                  offsetof(SystemDNS_RECORDW, Data.SRV.wPort) &&
              offsetof(DNS_TLSA_DATA, bCertificateAssociationData) ==
                  offsetof(SystemDNS_TLSA_DATA, bCertificateAssociationData));

inline DNS_STATUS DnsQuery_W(const char16_t* name, WORD type, DWORD options, void* extra,
                             DNS_RECORD** results, void* reserved) {
  return ::DnsQuery_W(win32::Wide(name), type, options, static_cast<IP4_ARRAY*>(extra),
                      reinterpret_cast<SystemDNS_RECORD**>(results), static_cast<void**>(reserved));
}
