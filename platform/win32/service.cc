#include "platform/service.h"

// shellapi.h needs windows.h before it.
#include <shellapi.h>

#include "platform/fault_injection_state.h"

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t* binaryPath, const char16_t* loadOrderGroup, DWORD* tagId,
                         const char16_t* dependencies, const char16_t* account,
                         const char16_t* password) {
  NoteServiceCreated(account, password);
  return ::CreateServiceW(manager, win32::Wide(name), win32::Wide(displayName), access, serviceType,
                          startType, errorControl, win32::Wide(binaryPath),
                          win32::Wide(loadOrderGroup), tagId, win32::Wide(dependencies),
                          win32::Wide(account), win32::Wide(password));
}

namespace {

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD infoLevel, void* info) {
  NoteServiceConfig(infoLevel, info);
  DWORD fault;
  if (TakeServiceConfigFault(infoLevel, &fault)) {
    SetLastError(fault);
    return FALSE;
  }
  return ::ChangeServiceConfig2W(service, infoLevel, info);  // the system's
}

}  // namespace

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, SERVICE_FAILURE_ACTIONSW* info) {
  return ChangeServiceConfig(service, infoLevel, info);
}
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, SERVICE_SID_INFO* info) {
  return ChangeServiceConfig(service, infoLevel, info);
}
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel,
                           SERVICE_REQUIRED_PRIVILEGES_INFOW* info) {
  // The system's record holds a wchar_t*, ours a char16_t*: the same units.
  return ChangeServiceConfig(service, infoLevel, info);
}

std::vector<std::u16string> GetProgramArguments(int, char**) {
  std::vector<std::u16string> arguments;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(reinterpret_cast<char16_t*>(list[i]));
  LocalFree(list);
  return arguments;
}
