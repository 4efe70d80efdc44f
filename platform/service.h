// The service manager as the service sees it: dispatcher, control handler, status
// reports, installation. On Linux the manager is systemd:
// - the dispatcher runs ServiceMain on a thread of its own and turns SIGTERM/SIGINT
//   into SERVICE_CONTROL_STOP and SIGHUP into SERVICE_CONTROL_INTERROGATE, calling
//   the control handler on the dispatcher's (main) thread;
// - status reports go to $NOTIFY_SOCKET (READY=1 for running, STOPPING=1 for
//   stopped); without it nothing is reported;
// - a service is a unit file in /etc/systemd/system, enabled by its
//   multi-user.target.wants link. The unit runs the service sandboxed, as a user
//   of its own with a private data folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32/service.h"
#else

#include "platform/win_types.h"

using SC_HANDLE = void*;
using SERVICE_STATUS_HANDLE = void*;
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, char16_t** argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData,
                                        void* context);

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
constexpr DWORD SERVICE_CONFIG_SERVICE_SID_INFO = 5;
constexpr DWORD SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO = 6;
constexpr DWORD SERVICE_SID_TYPE_UNRESTRICTED = 1;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_INVALID_LEVEL = 124;

struct SERVICE_TABLE_ENTRYW {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2 };

struct SC_ACTION {
  SC_ACTION_TYPE Type;
  DWORD Delay;  // milliseconds
};

struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;  // seconds
  const char16_t* lpRebootMsg;
  const char16_t* lpCommand;
  DWORD cActions;
  SC_ACTION* lpsaActions;
};

struct SERVICE_SID_INFO {
  DWORD dwServiceSidType;
};

struct SERVICE_REQUIRED_PRIVILEGES_INFOW {
  const char16_t* pmszRequiredPrivileges;  // names, each ended by a zero, then a zero
};

// Runs the first entry's ServiceMain on a new thread and handles stop requests on
// the calling thread until the service reports SERVICE_STOPPED (or its ServiceMain
// returned without registering a handler). Must be called before any other thread
// is started, so that every thread inherits the blocked stop signals.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* name,
                                                    LPHANDLER_FUNCTION_EX handler,
                                                    void* context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

// `database`: the folder that holds the units; null for the machine's own
// (/etc/systemd/system), the only one that systemd is told to reread.
SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, DWORD access);
// Writes the unit and, for SERVICE_AUTO_START, the enable link. Fails with
// ERROR_SERVICE_EXISTS, changing nothing, when the unit is there already, and with
// ERROR_BAD_PATHNAME when the program lies where the sandbox hides it (below
// /home, /root, /run/user, /tmp or /var/tmp). The account and password are not
// written: the unit always runs the service as a user made for it (DynamicUser),
// Linux's form of the virtual service account that Windows is asked for.
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t* binaryPath, const char16_t* loadOrderGroup,
                         DWORD* tagId, const char16_t* dependencies,
                         const char16_t* account, const char16_t* password);
// SERVICE_CONFIG_FAILURE_ACTIONS: restart actions become Restart=on-failure with
// RestartSec of the first restart delay.
// SERVICE_CONFIG_SERVICE_SID_INFO and SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO are
// accepted and change nothing: the unit already runs the service as a user of its
// own, with no capabilities (see kSandbox in service.cc).
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, DWORD access);
// Changes nothing and succeeds: a unit is the administrator's to edit. (ReadServiceConfig
// reports nothing of it, so "-install" finds nothing to change.)
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType,
                          DWORD errorControl, const char16_t* binaryPath,
                          const char16_t* loadOrderGroup, DWORD* tagId,
                          const char16_t* dependencies, const char16_t* account,
                          const char16_t* password, const char16_t* displayName);
// Removes the enable link and the unit; a running service goes on until stopped.
BOOL DeleteService(SC_HANDLE service);
// Closing the manager reloads systemd when units changed and systemd runs.
BOOL CloseServiceHandle(SC_HANDLE handle);

// The program's own absolute path; module must be null. Returns its length, 0 on
// failure; cut to size - 1 units when longer.
DWORD GetModuleFileNameW(void* module, char16_t* out, DWORD size);

// The service's data folder, ending in "/": $STATE_DIRECTORY (its first entry) when
// set, since systemd made that folder for the service, else the machine-wide
// application-data folder /var/lib followed by `name`; on Linux with its symbolic
// links resolved (a folder that does not exist as given). Never created here.
std::u16string GetServiceDataFolder(const char16_t* name);

// Raises the soft limit of open descriptors to the hard limit.
void RaiseOpenFileLimit();

#endif  // _WIN32

// A failure-actions record in a form that outlives the call that gave or read it.
struct FailureActions {
  DWORD resetPeriod = 0;       // seconds
  bool rebootMessage = false;  // a text rather than null
  bool command = false;
  std::vector<SC_ACTION> actions;
};
inline FailureActions FailureActionsOf(const SERVICE_FAILURE_ACTIONSW& record) {
  FailureActions actions;
  actions.resetPeriod = record.dwResetPeriod;
  actions.rebootMessage = record.lpRebootMsg != nullptr;
  actions.command = record.lpCommand != nullptr;
  if (record.lpsaActions != nullptr)
    actions.actions.assign(record.lpsaActions, record.lpsaActions + record.cActions);
  return actions;
}

// What the service manager keeps of a registration, read back so that "-install" can
// tell whether an existing one is the one it would make. What the manager does not
// report is left unset.
struct ServiceConfig {
  std::optional<DWORD> serviceType, startType, errorControl;
  std::optional<std::u16string> binaryPath, account, displayName;
  std::optional<FailureActions> failureActions;
  std::optional<DWORD> sidType;
  std::optional<std::vector<std::u16string>> requiredPrivileges;
};
// Reads the registration of `service` (opened with SERVICE_QUERY_CONFIG). On Windows
// every field; Wine's manager does not report the failure actions, the SID type and
// the required privileges. On Linux none: a unit is the administrator's to edit, and
// an existing one is left as it is, whatever it says.
// False, with the reason in GetLastError, when the registration cannot be read.
BOOL ReadServiceConfig(SC_HANDLE service, ServiceConfig* config);

// The program's arguments after its name. On Linux `argv` read as UTF-8; on Windows
// the process's wide command line, since `argv` there holds only what the ANSI code
// page can show.
std::vector<std::u16string> GetProgramArguments(int argc, char** argv);

// Why CreateServiceDataFolder set a folder aside. Whoever could reach it before may
// hold handles opened under its old DACL, or rename it through one.
enum class SetAsideReason {
  kOwner,       // owned by another account than SYSTEM or the Administrators
  kDacl,        // its DACL lets others in, or holds inherited entries
  kLink,        // a link rather than a folder
  kKeepsOut,    // it, or an entry it holds that was not taken back, kept them out
  kHoldsLinks,  // it holds a link, or a file with other names elsewhere
};
struct SetAsideFolder {
  std::u16string path;
  SetAsideReason reason;
};
// What CreateServiceDataFolder found on its way, besides what it reports as failure.
struct DataFolderReport {
  std::vector<SetAsideFolder> setAside;
  // The file system does not keep the owner a new file is given, so the owner of the
  // folder found says nothing of who made it: it was kept, and secured.
  bool ownersNotKept = false;
};

// Makes the data folder `folder` (as GetServiceDataFolder gives it) private to the
// service: `sddl` is the folder's security descriptor in the Windows text form, with
// an owner and a protected DACL whose ACEs files and subfolders inherit.
// On Windows: a missing folder is made with it. An existing one is kept only when it
// is the administrators' alone: owned by SYSTEM or the Administrators, with a DACL that
// grants no one but whom `sddl` grants and inherits nothing. Any other (or a link) is
// renamed to the folder's name followed by ".set-aside-N", with what it holds, and a
// new one is made; each such name, with its reason, goes to report->setAside. A folder
// kept gets the descriptor, and each of its entries that owner and the DACL's inherited
// form, so what an earlier install left there is covered too. An entry whose DACL keeps
// the administrators out is taken back with SeTakeOwnershipPrivilege first (when it
// cannot be, the folder is set aside). Entries are opened through the folder's handle,
// so what takes the folder's name meanwhile is not touched; subfolders are not entered.
// A folder that holds a link, or a file with other names elsewhere (securing it would
// change them too), is set aside after all. Where the file system keeps no owners, a
// folder found is kept (report->ownersNotKept). A file of theirs in the folder's place
// is refused with ERROR_NOT_SUPPORTED.
// On Linux: nothing to do. systemd makes the folder from the unit's StateDirectory=,
// mode 0700, and hands it with everything in it to the service's user at each start.
// False on failure, with the path at fault in *failed and the reason in GetLastError.
BOOL CreateServiceDataFolder(const std::u16string& folder, const char16_t* sddl,
                             std::u16string* failed, DataFolderReport* report);
