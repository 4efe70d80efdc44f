#include "service/installer.h"

#include <cstdio>
#include <string>

#include "core/utf.h"
#include "platform/file.h"
#include "platform/service.h"
#include "service/service_host.h"

bool RegisterService(const char16_t* programPath, const char16_t* database) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, database, SC_MANAGER_ALL_ACCESS);
  std::u16string quoted = u"\"" + std::u16string(programPath) + u"\"";
  SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  bool hidden = service == nullptr && GetLastError() == ERROR_BAD_PATHNAME;
  if (service != nullptr) {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000},
                            {SC_ACTION_RESTART, 10000},
                            {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW failureActions = {10, nullptr, nullptr, 3, actions};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  if (hidden) {
    fprintf(stderr,
            "qor-service: not installed: the service runs sandboxed and cannot see %s, since "
            "home and temporary folders are hidden from it. Install the program elsewhere, "
            "for example from the Debian package.\n",
            qor::WideToUtf8String(programPath).c_str());
  }
  return !hidden;
}

bool InstallService() {
  char16_t path[2048] = {};
  GetModuleFileNameW(nullptr, path, 2048);
  if (!RegisterService(path, nullptr)) return false;
  CreateServiceDataFolder(kDataFolderName);
  return true;
}

void UninstallService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}
