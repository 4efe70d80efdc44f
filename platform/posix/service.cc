#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>

#include "platform/fault_injection_state.h"
#include "platform/posix/retry.h"
#include "platform/posix/text.h"

extern char** environ;

namespace {

// ---- dispatcher ----

// What the dispatcher thread and the service's threads share.
struct Dispatcher {
  std::mutex mutex;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  std::u16string name;
  std::atomic<bool> stopped{false};
  std::atomic<bool> serviceMainReturned{false};
  int wakeup = -1;  // eventfd: handler registered, stopped, ServiceMain returned
};

Dispatcher g_dispatcher;

void Wake() {
  if (g_dispatcher.wakeup < 0) return;
  uint64_t one = 1;
  posix::RetryInterrupted([&] { return ::write(g_dispatcher.wakeup, &one, sizeof one); });
}

bool WritePath(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Blocked here, before any thread exists, so only this thread ever takes them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // The log also writes to standard error, whose reader may go away; that must not
  // end the service (systemd ignores SIGPIPE for its services, too).
  signal(SIGPIPE, SIG_IGN);
  int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  g_dispatcher.wakeup = eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || g_dispatcher.wakeup < 0) {
    if (signals >= 0) ::close(signals);
    return FALSE;
  }
  g_dispatcher.name = table[0].lpServiceName;

  std::thread serviceThread([proc = table[0].lpServiceProc] {
    char16_t* argv[] = {const_cast<char16_t*>(g_dispatcher.name.c_str()), nullptr};
    proc(1, argv);
    g_dispatcher.serviceMainReturned = true;
    Wake();
  });

  while (!g_dispatcher.stopped) {
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
      handler = g_dispatcher.handler;
      context = g_dispatcher.context;
    }
    // With no handler the service can never be told anything more.
    if (handler == nullptr && g_dispatcher.serviceMainReturned) break;
    // Signals stay pending until a handler exists to take them.
    pollfd fds[2] = {{g_dispatcher.wakeup, POLLIN, 0}, {handler ? signals : -1, POLLIN, 0}};
    if (posix::RetryInterrupted([&] { return ::poll(fds, 2, -1); }) < 0) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(g_dispatcher.wakeup, &count, sizeof count);
    }
    if (handler && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == sizeof info) {
        DWORD control =
            info.ssi_signo == SIGHUP ? SERVICE_CONTROL_INTERROGATE : SERVICE_CONTROL_STOP;
        handler(control, 0, nullptr, context);
      }
    }
  }
  serviceThread.join();
  ::close(signals);
  ::close(g_dispatcher.wakeup);
  g_dispatcher.wakeup = -1;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* name,
                                                    LPHANDLER_FUNCTION_EX handler,
                                                    void* context) {
  if (name == nullptr || handler == nullptr || g_dispatcher.name != name) {
    errno = ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    g_dispatcher.handler = handler;
    g_dispatcher.context = context;
  }
  Wake();
  return &g_dispatcher;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (handle != &g_dispatcher || status == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  const char* message = nullptr;
  switch (status->dwCurrentState) {
    case SERVICE_RUNNING:
      message = "READY=1\nSTATUS=Running";
      break;
    case SERVICE_STOPPED:
      message = "STOPPING=1\nSTATUS=Stopped";
      break;
    case SERVICE_START_PENDING:
      message = "STATUS=Starting";
      break;
    case SERVICE_STOP_PENDING:
      message = "STOPPING=1\nSTATUS=Stopping";
      break;
    default:
      break;
  }
  // sd_notify does nothing (and returns 0) when NOTIFY_SOCKET is not set.
  if (message) sd_notify(0, message);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    g_dispatcher.stopped = true;
    Wake();
  }
  return TRUE;
}

// ---- installation ----

namespace {

// The machine's own service database: the folder of the administrator's units.
const char kUnitFolder[] = "/etc/systemd/system";
const char kWantsFolder[] = "multi-user.target.wants";

// The service needs no privilege: its port is above 1023, and its files live in
// the folder that systemd makes for it and hands to a user made for each start
// (DynamicUser; StateDirectoryMode and UMask keep the notes from other accounts).
// What it does run: threads, epoll, eventfd, signalfd, TCP sockets, sd_notify over
// AF_UNIX, a possible getaddrinfo (its netlink probe falls back when refused),
// SQLite's reads, writes, fcntl locks, fsync and read-only mmap, all inside
// @system-service. SQLite's fchown (denied with @privileged) runs only as root.
// A call the filter misses fails with EPERM instead of killing the service.
// Left out: PrivateNetwork and IPAddressDeny (clients come from anywhere);
// PrivateUsers, which fails the start where the kernel or a container refuses user
// namespaces; ProcSubset=pid, which hides /proc files that the C library reads
// (malloc reads /proc/sys/vm/overcommit_memory), untested under a real systemd.
const char kSandbox[] =
    "DynamicUser=yes\n"
    "StateDirectoryMode=0700\n"
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n";

// Folders the sandbox hides from the service (ProtectHome, PrivateTmp): a program
// in one of them could never start.
const char* const kHiddenFolders[] = {"/home", "/root", "/run/user", "/tmp", "/var/tmp"};

// What an SC_HANDLE points at.
struct ScObject {
  virtual ~ScObject() = default;
};

void ReloadSystemd();
bool SystemdRuns();

struct Manager : ScObject {
  explicit Manager(std::string f) : folder(std::move(f)) {}
  // Units changed through this handle: systemd rereads them when it is closed.
  ~Manager() override {
    if (changed && folder == kUnitFolder && SystemdRuns()) ReloadSystemd();
  }
  std::string folder;  // where the units are written
  bool changed = false;
};

struct Service : ScObject {
  Service(Manager* m, std::string n) : manager(m), name(std::move(n)) {}
  Manager* manager;
  std::string name;
  std::string description;
  std::string execStart;     // empty for a service opened rather than created
  DWORD restartSeconds = 0;  // 0: no restart
};

template <typename T>
T* As(SC_HANDLE handle) {
  return dynamic_cast<T*>(static_cast<ScObject*>(handle));
}

std::string UnitPath(const Service& s) { return s.manager->folder + "/" + s.name + ".service"; }
std::string WantsPath(const Service& s) { return s.manager->folder + "/" + kWantsFolder; }
std::string LinkPath(const Service& s) { return WantsPath(s) + "/" + s.name + ".service"; }

bool HiddenFromService(const std::string& path) {
  for (const char* folder : kHiddenFolders) {
    std::string names[2] = {folder, ""};
    // Also where the folder really is, when it is a symlink.
    if (char* real = ::realpath(folder, nullptr)) names[1] = real, std::free(real);
    for (const std::string& name : names)
      if (!name.empty() && path.compare(0, name.size() + 1, name + "/") == 0) return true;
  }
  return false;
}

// ExecStart= takes one quoted word; systemd expands "%" specifiers and C escapes in it.
std::string QuoteExecPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out += '%';
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Unit values end at a line break; none may carry one.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string UnitText(const Service& s) {
  std::string text = "[Unit]\nDescription=" + OneLine(s.description) + "\n";
  // Restarts go on for ever: the last restart action repeats.
  if (s.restartSeconds) text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\nType=notify\nExecStart=" + OneLine(s.execStart) + "\n";
  if (s.restartSeconds)
    text += "Restart=on-failure\nRestartSec=" + std::to_string(s.restartSeconds) + "\n";
  text += "StateDirectory=QOR\n";
  // Thousands of idle client connections must not exhaust the descriptors.
  text += "LimitNOFILE=65536\n";
  text += kSandbox;
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

bool SystemdRuns() {
  struct stat st;
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void ReloadSystemd() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("daemon-reload"), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ) == 0) {
    int status;
    posix::RetryInterrupted([&] { return ::waitpid(pid, &status, 0); });
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

SC_HANDLE OpenSCManagerW(const char16_t*, const char16_t* database, DWORD) {
  return new Manager(database ? posix::ToUtf8(database) : kUnitFolder);
}

SC_HANDLE CreateServiceW(SC_HANDLE managerHandle, const char16_t* name,
                         const char16_t* displayName, DWORD, DWORD, DWORD startType, DWORD,
                         const char16_t* binaryPath, const char16_t*, DWORD*, const char16_t*,
                         const char16_t* account, const char16_t* password) {
  NoteServiceCreated(account, password);
  auto* manager = As<Manager>(managerHandle);
  if (manager == nullptr || name == nullptr || binaryPath == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* service = new Service(manager, posix::ToUtf8(name));
  service->description = posix::ToUtf8(displayName);
  // The image path comes quoted, as the service manager stores it.
  std::string path = posix::ToUtf8(binaryPath);
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
    path = path.substr(1, path.size() - 2);
  if (HiddenFromService(path)) {
    delete service;
    errno = ERROR_BAD_PATHNAME;
    return nullptr;
  }
  service->execStart = QuoteExecPath(path);

  std::string unit = UnitPath(*service);
  int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int error = errno;
    delete service;
    errno = error == EEXIST ? ERROR_SERVICE_EXISTS : error;
    return nullptr;
  }
  std::string text = UnitText(*service);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    int error = errno;
    ::unlink(unit.c_str());
    delete service;
    errno = error;
    return nullptr;
  }
  manager->changed = true;
  if (startType == SERVICE_AUTO_START) {
    ::mkdir(WantsPath(*service).c_str(), 0755);
    ::symlink(("../" + service->name + ".service").c_str(), LinkPath(*service).c_str());
  }
  return service;
}

BOOL ChangeServiceConfig2W(SC_HANDLE serviceHandle, DWORD infoLevel, void* info) {
  NoteServiceConfig(infoLevel, info);
  DWORD fault;
  if (TakeServiceConfigFault(infoLevel, &fault)) {
    errno = static_cast<int>(fault);
    return FALSE;
  }
  auto* service = As<Service>(serviceHandle);
  if (service == nullptr || info == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // The unit already runs the service as a user of its own, which is what a service
  // SID names, and with no capabilities, which is less than any required privilege.
  if (infoLevel == SERVICE_CONFIG_SERVICE_SID_INFO ||
      infoLevel == SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO)
    return TRUE;
  if (infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  auto* actions = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
  service->restartSeconds = 0;
  for (DWORD i = 0; i < actions->cActions; ++i) {
    if (actions->lpsaActions[i].Type == SC_ACTION_RESTART) {
      // systemd counts whole seconds, at least one.
      service->restartSeconds = std::max<DWORD>(1, (actions->lpsaActions[i].Delay + 999) / 1000);
      break;
    }
  }
  if (service->execStart.empty()) return FALSE;  // opened, not created: nothing known to write
  service->manager->changed = true;
  return WritePath(UnitPath(*service), UnitText(*service)) ? TRUE : FALSE;
}

SC_HANDLE OpenServiceW(SC_HANDLE managerHandle, const char16_t* name, DWORD) {
  auto* manager = As<Manager>(managerHandle);
  if (manager == nullptr || name == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  auto* service = new Service(manager, posix::ToUtf8(name));
  struct stat st;
  if (::lstat(UnitPath(*service).c_str(), &st) != 0) {
    delete service;
    errno = ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
  }
  return service;
}

BOOL ChangeServiceConfigW(SC_HANDLE serviceHandle, DWORD, DWORD, DWORD, const char16_t*,
                          const char16_t*, DWORD*, const char16_t*, const char16_t*,
                          const char16_t*, const char16_t*) {
  if (As<Service>(serviceHandle) == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  return TRUE;
}

BOOL ReadServiceConfig(SC_HANDLE serviceHandle, ServiceConfig* config) {
  if (As<Service>(serviceHandle) == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  *config = {};
  return TRUE;
}

BOOL DeleteService(SC_HANDLE serviceHandle) {
  auto* service = As<Service>(serviceHandle);
  if (service == nullptr) return FALSE;
  ::unlink(LinkPath(*service).c_str());
  bool ok = ::unlink(UnitPath(*service).c_str()) == 0;
  service->manager->changed = true;
  return ok ? TRUE : FALSE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (handle == nullptr) return FALSE;
  delete static_cast<ScObject*>(handle);
  return TRUE;
}

DWORD GetModuleFileNameW(void* module, char16_t* out, DWORD size) {
  if (module != nullptr || out == nullptr || size == 0) {
    errno = ERROR_INVALID_PARAMETER;
    return 0;
  }
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) return 0;
  std::u16string wide = posix::FromUtf8(std::string(path, static_cast<size_t>(n)));
  DWORD count = static_cast<DWORD>(std::min<size_t>(wide.size(), size - 1));
  wide.copy(out, count);
  out[count] = 0;
  return count;
}

std::u16string GetServiceDataFolder(const char16_t* name) {
  const char* state = ::getenv("STATE_DIRECTORY");
  std::string folder;
  if (state != nullptr && *state != '\0') {
    folder = state;
    folder = folder.substr(0, folder.find(':'));  // systemd lists several with ':'
  } else {
    folder = "/var/lib/" + posix::ToUtf8(name);
  }
  // Resolved once, here, for all that follows: under DynamicUser systemd hands over
  // /var/lib/QOR as a symlink to private/QOR, and the database is opened refusing
  // any symlink in its path. The path comes from systemd or from root (the
  // environment of the unit or of whoever runs the program), never from a client,
  // so following its links is safe; links inside the folder are still refused.
  // A folder that does not exist is kept as given: start-up then fails on it.
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return posix::FromUtf8(folder);
}

BOOL CreateServiceDataFolder(const std::u16string& folder, const char16_t* sddl,
                             std::u16string* failed, DataFolderReport*) {
  DWORD fault;
  if (TakeDataFolderFault(&fault)) {
    *failed = folder;
    errno = static_cast<int>(fault);
    return FALSE;
  }
  // systemd makes and hands over the folder itself (StateDirectory=, DynamicUser=,
  // StateDirectoryMode=0700 and UMask=0077 of the unit): only noted here.
  NoteSecurity(folder, sddl);
  return TRUE;
}

std::vector<std::u16string> GetProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(posix::FromUtf8(argv[i]));
  return arguments;
}

void RaiseOpenFileLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}
