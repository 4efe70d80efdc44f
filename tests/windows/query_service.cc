// Reads the registration of the installed service back through the service
// manager's own query calls and checks what installation promises. Exits 0 when all
// holds, else prints what differs and exits 1.
#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/service.h"

int main() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      manager ? ::OpenServiceW(manager, L"vezevuraduvi", SERVICE_QUERY_CONFIG) : nullptr;
  if (service == nullptr) {
    std::printf("service not found (%lu)\n", GetLastError());
    return 1;
  }
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) {
    std::printf("query failed (%lu)\n", GetLastError());
    return 1;
  }
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::printf("wrong: %s\n", what);
      ++failures;
    }
  };
  check(config->dwServiceType == SERVICE_WIN32_OWN_PROCESS, "own process");
  check(config->dwStartType == SERVICE_AUTO_START, "automatic start");
  check(config->dwErrorControl == SERVICE_ERROR_NORMAL, "normal error control");
  check(config->lpServiceStartName != nullptr &&
            _wcsicmp(config->lpServiceStartName, L"NT SERVICE\\vezevuraduvi") == 0,
        "its virtual account");
  check(config->lpDisplayName != nullptr &&
            std::wcscmp(config->lpDisplayName, L"Rozeva QOR Config Service") == 0,
        "display name");
  check(config->lpBinaryPathName != nullptr && config->lpBinaryPathName[0] == L'"',
        "quoted program path");
  std::printf("registered to run as: %ls\n",
              config->lpServiceStartName ? config->lpServiceStartName : L"(none)");
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return failures == 0 ? 0 : 1;
}
