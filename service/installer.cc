#include "service/installer.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/sha1.h"
#include "core/utf.h"
#include "http/http_parse.h"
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
// virtual account and SID type put in its token. `inherit` holds the ACEs' inheritance
// flags: "OICI" for the folder, whose files and subfolders inherit them.
std::u16string DataSecurity(const std::u16string& inherit) {
  return u"O:BAD:P(A;" + inherit + u";FA;;;SY)(A;" + inherit + u";FA;;;BA)(A;" + inherit +
         u";0x1301bf;;;" + ServiceSid(kServiceName) + u")";
}

std::u16string DataFolderSecurity() { return DataSecurity(u"OICI"); }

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

// What of an existing registration differs from the one RegisterService makes, each
// on a line of its own; settings the manager does not report are taken as they are.
// What RegisterService asks of the service manager when the service fails: three
// restarts, each 10 s after the failure, the count reset after 10 quiet seconds.
constexpr DWORD kRestarts = 3;
constexpr DWORD kRestartDelayMs = 10000;
constexpr DWORD kFailureResetSeconds = 10;

std::string Differences(const ServiceConfig& config, const std::u16string& quoted,
                        const std::u16string& account) {
  std::string out;
  auto differs = [&out](bool same, const char* what) {
    if (!same) out += std::string("  ") + what + "\n";
  };
  auto text = [](const std::optional<std::u16string>& value) {
    return value ? qor::WideToUtf8String(value->c_str()) : std::string("(none)");
  };
  differs(config.serviceType.value_or(SERVICE_WIN32_OWN_PROCESS) == SERVICE_WIN32_OWN_PROCESS,
          "not a process of its own");
  differs(config.startType.value_or(SERVICE_AUTO_START) == SERVICE_AUTO_START,
          "not started automatically");
  differs(config.errorControl.value_or(SERVICE_ERROR_NORMAL) == SERVICE_ERROR_NORMAL,
          "another error control");
  // Windows compares paths and account names without regard to case.
  if (config.binaryPath && !EqualsAsciiNoCase(*config.binaryPath, quoted))
    out += "  runs " + text(config.binaryPath) + "\n";
  if (config.account && !EqualsAsciiNoCase(*config.account, account))
    out += "  runs as " + text(config.account) + "\n";
  differs(!config.displayName || *config.displayName == kServiceDisplayName,
          "another display name");
  if (config.failureActions) {
    const FailureActions& given = *config.failureActions;
    bool restarts = given.resetPeriod == kFailureResetSeconds &&
                    given.actions.size() == kRestarts && !given.rebootMessage && !given.command;
    for (const SC_ACTION& action : given.actions)
      restarts = restarts && action.Type == SC_ACTION_RESTART && action.Delay == kRestartDelayMs;
    differs(restarts, "other failure actions than three restarts after 10 s");
  }
  differs(config.sidType.value_or(SERVICE_SID_TYPE_UNRESTRICTED) == SERVICE_SID_TYPE_UNRESTRICTED,
          "another service SID type");
  differs(!config.requiredPrivileges ||
              *config.requiredPrivileges == std::vector<std::u16string>{kRequiredPrivileges},
          "other required privileges");
  return out;
}

// The failure actions RegisterService gives a service.
bool SetFailureActions(SC_HANDLE service) {
  SC_ACTION actions[kRestarts];
  for (SC_ACTION& action : actions) action = {SC_ACTION_RESTART, kRestartDelayMs};
  SERVICE_FAILURE_ACTIONSW failureActions = {kFailureResetSeconds, nullptr, nullptr, kRestarts,
                                             actions};
  return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
}

// Sets an existing registration as RegisterService makes one.
bool SetAsRegistered(SC_HANDLE service, const std::u16string& quoted,
                     const std::u16string& account) {
  return ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr, nullptr,
                              account.c_str(), nullptr, kServiceDisplayName) &&
         KeptOrUnknown(SetFailureActions(service), "failure actions") && ConfigureAccount(service);
}

// An existing registration of this program is adopted: whatever of it differs from the
// one RegisterService makes is set as RegisterService sets it, so that a newer
// version's "-install" takes over an older version's registration (an upgrade never
// unregisters the service) and a repair puts back what was changed by hand. One of
// another program is left as it is, with what differs reported: a repair then fails
// rather than take over a service that runs another copy.
bool AdoptExisting(SC_HANDLE manager, const std::u16string& quoted, const std::u16string& account) {
  SC_HANDLE service =
      OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  ServiceConfig config;
  bool read = service != nullptr && ReadServiceConfig(service, &config);
  DWORD error = GetLastError();
  std::string differences = read ? Differences(config, quoted, account) : "";
  bool ours = !config.binaryPath || EqualsAsciiNoCase(*config.binaryPath, quoted);
  bool adopted = read && ours && (differences.empty() || SetAsRegistered(service, quoted, account));
  if (read && ours && !adopted) error = GetLastError();
  if (service) CloseServiceHandle(service);
  if (adopted) return true;
  if (!read) {
    fprintf(stderr,
            "qor-service: not installed: a service of that name exists and cannot be read "
            "(error %lu).\n",
            static_cast<unsigned long>(error));
  } else if (ours) {
    fprintf(stderr,
            "qor-service: not installed: a service of that name runs this program, and the "
            "service manager refused to change what differs (error %lu):\n%s",
            static_cast<unsigned long>(error), differences.c_str());
  } else {
    fprintf(stderr,
            "qor-service: not installed: a service of that name exists and is left as it "
            "is; it differs from the one -install makes:\n%sRemove it first (stop it, then "
            "\"qor-service -uninstall\").\n",
            differences.c_str());
  }
  return false;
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

std::u16string DataCopySecurity() { return DataSecurity(u""); }

Registration RegisterService(const char16_t* programPath, const char16_t* database) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, database, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    fprintf(stderr,
            "qor-service: not installed: the service manager cannot be opened (error %lu); "
            "installing takes an administrator.\n",
            static_cast<unsigned long>(GetLastError()));
    return Registration::kRefused;
  }
  std::u16string quoted = u"\"" + std::u16string(programPath) + u"\"";
  std::u16string account = ServiceAccount();
  SC_HANDLE service =
      CreateServiceW(manager, kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     quoted.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr);
  Registration result = Registration::kCreated;
  if (service == nullptr) {
    DWORD error = GetLastError();
    result = Registration::kRefused;
    if (error == ERROR_SERVICE_EXISTS) {
      if (AdoptExisting(manager, quoted, account)) result = Registration::kExists;
    } else if (error == ERROR_BAD_PATHNAME) {
      fprintf(stderr,
              "qor-service: not installed: the service runs sandboxed and cannot see %s, since "
              "home and temporary folders are hidden from it. Install the program elsewhere, "
              "for example from the Debian package.\n",
              qor::WideToUtf8String(programPath).c_str());
    } else {
      // For example a service of that name that is marked for deletion and still
      // runs, or is held open by another program.
      fprintf(stderr,
              "qor-service: not installed: the service manager refused the service (error "
              "%lu).\n",
              static_cast<unsigned long>(error));
    }
  } else {
    SetFailureActions(service);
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
  CloseServiceHandle(manager);
  return result;
}

namespace {

const char* WhySetAside(SetAsideReason reason) {
  switch (reason) {
    case SetAsideReason::kOwner:
      return "was made by an account other than SYSTEM or the Administrators";
    case SetAsideReason::kDacl:
      return "lets in other accounts than SYSTEM, the Administrators and the service, or "
             "inherits what it lets in";
    case SetAsideReason::kLink:
      return "is a link";
    case SetAsideReason::kKeepsOut:
      return "kept the Administrators out, or holds what does";
    case SetAsideReason::kHoldsLinks:
      return "holds a link, or a file with other names elsewhere";
  }
  return "";
}

}  // namespace

bool SecureDataFolder(const std::u16string& folder) {
  std::u16string failed;
  DataFolderReport report;
  BOOL secured = CreateServiceDataFolder(folder, DataFolderSecurity().c_str(), &failed, &report);
  DWORD error = GetLastError();
  std::string name = qor::WideToUtf8String(folder.c_str());
  for (const SetAsideFolder& aside : report.setAside) {
    fprintf(stderr,
            "qor-service: %s %s; it is set aside as %s with what it holds, and a new one is "
            "made.\n",
            name.c_str(), WhySetAside(aside.reason),
            qor::WideToUtf8String(aside.path.c_str()).c_str());
  }
  if (report.ownersNotKept) {
    fprintf(stderr,
            "qor-service: the file system of %s keeps no owners, so who made it cannot be "
            "told; it is kept.\n",
            name.c_str());
  }
  if (secured) return true;
  fprintf(stderr,
          "qor-service: -install failed: could not make %s private to the service (error %lu).\n",
          qor::WideToUtf8String(failed.c_str()).c_str(), static_cast<unsigned long>(error));
  return false;
}

bool InstallService(const char16_t* programPath, const char16_t* database,
                    const std::u16string& folder) {
  Registration registration = RegisterService(programPath, database);
  // Without a registration that runs this program, the folder is not made either.
  if (registration == Registration::kRefused) return false;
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
