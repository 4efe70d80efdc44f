#include "service/installer.h"

#include <string>

#include "platform/service.h"
#include "service/service_host.h"

void InstallService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  char16_t path[2048] = {};
  GetModuleFileNameW(nullptr, path, 2048);
  std::u16string quoted = u"\"" + std::u16string(path) + u"\"";
  SC_HANDLE service = CreateServiceW(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service != nullptr) {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000},
                            {SC_ACTION_RESTART, 10000},
                            {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW failureActions = {10, nullptr, nullptr, 3, actions};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  CreateServiceDataFolder(kDataFolderName);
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
