// The service control manager: Windows' own.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32/windows.h"

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, char16_t** argv);

struct SERVICE_TABLE_ENTRYW {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
static_assert(sizeof(SERVICE_TABLE_ENTRYW) == sizeof(SystemSERVICE_TABLE_ENTRYW));

inline BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  return ::StartServiceCtrlDispatcherW(reinterpret_cast<const SystemSERVICE_TABLE_ENTRYW*>(table));
}
inline SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* name,
                                                           LPHANDLER_FUNCTION_EX handler,
                                                           void* context) {
  return ::RegisterServiceCtrlHandlerExW(win32::Wide(name), handler, context);
}

struct SERVICE_REQUIRED_PRIVILEGES_INFOW {
  const char16_t* pmszRequiredPrivileges;  // names, each ended by a zero, then a zero
};
static_assert(sizeof(SERVICE_REQUIRED_PRIVILEGES_INFOW) ==
              sizeof(SystemSERVICE_REQUIRED_PRIVILEGES_INFOW));

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t* binaryPath, const char16_t* loadOrderGroup, DWORD* tagId,
                         const char16_t* dependencies, const char16_t* account,
                         const char16_t* password);
// Always the local machine; `database` as the code names it, in char16_t.
inline SC_HANDLE OpenSCManagerW(std::nullptr_t, const char16_t* database, DWORD access) {
  return ::OpenSCManagerW(nullptr, win32::Wide(database), access);
}
// The system's call takes the record as void*; these exact matches catch the
// service's calls, so each record passes the notes of fault_injection.h on its way.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, SERVICE_FAILURE_ACTIONSW* info);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, SERVICE_SID_INFO* info);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel,
                           SERVICE_REQUIRED_PRIVILEGES_INFOW* info);
inline SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD access) {
  return ::OpenServiceW(manager, win32::Wide(name), access);
}
inline BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType,
                                 DWORD errorControl, const char16_t* binaryPath,
                                 const char16_t* loadOrderGroup, DWORD* tagId,
                                 const char16_t* dependencies, const char16_t* account,
                                 const char16_t* password, const char16_t* displayName) {
  return ::ChangeServiceConfigW(service, serviceType, startType, errorControl,
                                win32::Wide(binaryPath), win32::Wide(loadOrderGroup), tagId,
                                win32::Wide(dependencies), win32::Wide(account),
                                win32::Wide(password), win32::Wide(displayName));
}
inline DWORD GetModuleFileNameW(HMODULE module, char16_t* out, DWORD size) {
  return ::GetModuleFileNameW(module, win32::Wide(out), size);
}

// The common application-data folder followed by `name` and "\". Never created here.
std::u16string GetServiceDataFolder(const char16_t* name);

// Nothing to raise: Windows has no per-process limit of open sockets.
inline void RaiseOpenFileLimit() {}
