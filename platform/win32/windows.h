// The Windows headers, as the code above the platform layer sees them.
//
// Windows declares its text as wchar_t; the service's text is char16_t. Both are the
// same UTF-16 units here, so the layer only changes the type: the functions the code
// calls with text get char16_t overloads that cast (in the files beside this one),
// and the few structs the code fills or reads with text are declared again under
// their Windows names with char16_t members. The system's own declarations of those
// structs are renamed out of the way below; the overloads hand the system its own
// type, and static_asserts check that the two layouts agree.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#define WNDCLASSEXW SystemWNDCLASSEXW
#define SERVICE_TABLE_ENTRYW SystemSERVICE_TABLE_ENTRYW
#define LPSERVICE_MAIN_FUNCTIONW SystemLPSERVICE_MAIN_FUNCTIONW
#define SERVICE_REQUIRED_PRIVILEGES_INFOW SystemSERVICE_REQUIRED_PRIVILEGES_INFOW
#define DNS_RECORDW SystemDNS_RECORDW
#define DNS_RECORD SystemDNS_RECORD
#define DNS_A_DATA SystemDNS_A_DATA
#define DNS_AAAA_DATA SystemDNS_AAAA_DATA
#define DNS_PTR_DATAW SystemDNS_PTR_DATAW
#define DNS_SRV_DATAW SystemDNS_SRV_DATAW
#define DNS_TLSA_DATA SystemDNS_TLSA_DATA

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <windns.h>
// clang-format on

#undef WNDCLASSEXW
#undef SERVICE_TABLE_ENTRYW
#undef LPSERVICE_MAIN_FUNCTIONW
#undef SERVICE_REQUIRED_PRIVILEGES_INFOW
#undef DNS_RECORDW
#undef DNS_RECORD
#undef DNS_A_DATA
#undef DNS_AAAA_DATA
#undef DNS_PTR_DATAW
#undef DNS_SRV_DATAW
#undef DNS_TLSA_DATA

#include <cstddef>
#include <cstdint>

namespace win32 {

inline const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

}  // namespace win32
