#include "service/installer.h"

#include <cstdio>
#include <string>

#include "core/sha1.h"
#include "core/utf.h"
#include "platform/file.h"
#include "platform/service.h"
#include "service/service_host.h"

namespace {

// The privilege every process needs to pass through folders it may not list; all
// others are taken from the service's token.
constexpr char16_t kRequiredPrivileges[] = u"SeChangeNotifyPrivilege\0";

// The service's virtual account: Windows makes it for the service, with no password.
std::u16string ServiceAccount() { return u"NT SERVICE\\" + std::u16string(kServiceName); }

// Protected, so nothing of the machine-wide folder is inherited (there every user may
// read and add files). SYSTEM and Administrators get full control and own it; the
// service gets modify (0x1301bf: read, write, run, delete) through its SID, which its
// virtual account and SID type put in its token. Files and subfolders inherit it.
std::u16string DataFolderSecurity() {
  return u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" + ServiceSid(kServiceName) +
         u")";
}

// True when the service manager kept a setting, or does not know it at all. One that
// accepted the virtual account knows both of the settings below on Windows; only an
// emulator does not (Wine 8 knows neither, and enforces no account or token anyway).
bool KeptOrUnknown(BOOL kept, const char* setting) {
  if (kept) return true;
  if (GetLastError() != ERROR_INVALID_LEVEL) return false;
  fprintf(stderr, "qor-service: the service manager does not know %s; left out.\n", setting);
  return true;
}

// The service's token: its own SID in it, and no privilege but the one it needs.
// Both must hold, or the service is not left registered.
bool ConfigureAccount(SC_HANDLE service) {
  SERVICE_SID_INFO sid = {SERVICE_SID_TYPE_UNRESTRICTED};
  SERVICE_REQUIRED_PRIVILEGES_INFOW privileges = {kRequiredPrivileges};
  return KeptOrUnknown(ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid),
                       "service SIDs") &&
         KeptOrUnknown(
             ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges),
             "required privileges");
}

}  // namespace

std::u16string ServiceSid(const char16_t* name) {
  std::string bytes;
  for (const char16_t* c = name; *c; ++c) {
    char16_t upper = *c >= u'a' && *c <= u'z' ? *c - u'a' + u'A' : *c;
    bytes += static_cast<char>(upper & 0xFF);
    bytes += static_cast<char>(upper >> 8);
  }
  std::array<uint8_t, 20> digest = qor::Sha1(bytes.data(), bytes.size());
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 20; i += 4) {
    uint32_t part = digest[i] | digest[i + 1] << 8 | digest[i + 2] << 16 |
                    static_cast<uint32_t>(digest[i + 3]) << 24;
    sid += "-" + std::to_string(part);
  }
  return qor::Utf8ToWideString(sid.c_str());
}

Registration RegisterService(const char16_t* programPath, const char16_t* database) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, database, SC_MANAGER_ALL_ACCESS);
  std::u16string quoted = u"\"" + std::u16string(programPath) + u"\"";
  std::u16string account = ServiceAccount();
  SC_HANDLE service =
      CreateServiceW(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     quoted.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr);
  Registration result = Registration::kCreated;
  if (service == nullptr) {
    DWORD error = GetLastError();
    result = error == ERROR_SERVICE_EXISTS ? Registration::kExists : Registration::kNotCreated;
    if (error == ERROR_BAD_PATHNAME) {
      result = Registration::kRefused;
      fprintf(stderr,
              "qor-service: not installed: the service runs sandboxed and cannot see %s, since "
              "home and temporary folders are hidden from it. Install the program elsewhere, "
              "for example from the Debian package.\n",
              qor::WideToUtf8String(programPath).c_str());
    }
  } else {
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW failureActions = {10, nullptr, nullptr, 3, actions};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
    if (!ConfigureAccount(service)) {
      DWORD error = GetLastError();
      DeleteService(service);
      result = Registration::kRefused;
      fprintf(stderr,
              "qor-service: not installed: the service manager refused the service's SID "
              "type or its required privileges (error %lu).\n",
              static_cast<unsigned long>(error));
    }
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  return result;
}

bool SecureDataFolder(const std::u16string& folder) {
  std::u16string failed;
  if (CreateServiceDataFolder(folder, DataFolderSecurity().c_str(), &failed)) return true;
  fprintf(stderr,
          "qor-service: -install failed: could not make %s private to the service (error "
          "%lu); links and files with other names are refused there.\n",
          qor::WideToUtf8String(failed.c_str()).c_str(),
          static_cast<unsigned long>(GetLastError()));
  return false;
}

bool InstallService(const char16_t* programPath, const char16_t* database,
                    const std::u16string& folder) {
  Registration registration = RegisterService(programPath, database);
  if (registration == Registration::kRefused) return false;
  // Without the right to register, the folder is not made either.
  if (registration == Registration::kNotCreated) return true;
  if (SecureDataFolder(folder)) return true;
  if (registration == Registration::kCreated) UninstallService(database);
  return false;
}

bool InstallService() {
  char16_t path[2048] = {};
  GetModuleFileNameW(nullptr, path, 2048);
  return InstallService(path, nullptr, GetServiceDataFolder(kDataFolderName));
}

void UninstallService(const char16_t* database) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, database, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}
