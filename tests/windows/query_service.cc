// Reads the registration of the installed service back through the service
// manager's own query calls, prints it, one field a line, and checks what
// installation promises. Exits 0 when all holds, else says what differs and exits
// 1. Two registrations made in different ways are the same when their printouts
// are.
// With "-running": waits until the service reports SERVICE_RUNNING, for at most
// 60 s, and exits 0 once it does; 1, with the state it saw, when it stopped or the
// time ran out. A service that has not reported yet refuses a stop.
// With "-hold TEXT": opens the service, as a services console or a monitoring agent
// does, sets its description to TEXT (which no installation sets), prints "held",
// and keeps the handle open until its standard input ends. While a handle is open,
// Windows only marks a deleted service for deletion, and refuses to register that
// name again until the handle is closed.
// With "-description": prints the service's description, as a fresh handle reads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/service.h"

namespace {

// The query calls say how much room they want when given none. Empty on failure,
// with the reason in `error`.
template <typename Query>
std::vector<BYTE> Ask(Query query, DWORD* error) {
  DWORD needed = 0;
  query(nullptr, 0, &needed);
  *error = GetLastError();
  std::vector<BYTE> buffer(needed);
  if (needed == 0 || !query(buffer.data(), needed, &needed)) {
    if (needed != 0) *error = GetLastError();
    buffer.clear();
  }
  return buffer;
}

const wchar_t* Text(const wchar_t* text) { return text ? text : L"(none)"; }

// The service, opened with `access`, and its manager in *manager; null, said, when
// it is not registered.
SC_HANDLE OpenTheService(DWORD access, SC_HANDLE* manager) {
  *manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = *manager ? ::OpenServiceW(*manager, L"vezevuraduvi", access) : nullptr;
  if (service == nullptr) std::printf("service not found (%lu)\n", GetLastError());
  return service;
}

int WaitUntilRunning() {
  SC_HANDLE manager;
  SC_HANDLE service = OpenTheService(SERVICE_QUERY_STATUS, &manager);
  if (service == nullptr) return 1;
  SERVICE_STATUS status = {};
  bool read = false;
  // Polled, as the service manager notifies no one of a status change.
  for (int i = 0; i < 600; ++i) {
    read = QueryServiceStatus(service, &status);
    if (!read || status.dwCurrentState == SERVICE_RUNNING ||
        status.dwCurrentState == SERVICE_STOPPED) {
      break;
    }
    Sleep(100);
  }
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!read) {
    std::printf("status unreadable (%lu)\n", error);
    return 1;
  }
  std::printf("state: %lu\n", status.dwCurrentState);
  return status.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
}

int Hold(const char* text) {
  SC_HANDLE manager;
  SC_HANDLE service = OpenTheService(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG, &manager);
  if (service == nullptr) return 1;
  std::vector<wchar_t> wide(std::strlen(text) + 1);
  std::mbstowcs(wide.data(), text, wide.size());
  SERVICE_DESCRIPTIONW description = {wide.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    std::printf("description not set (%lu)\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char byte;
  DWORD read;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read == 1) {
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}

int PrintDescription() {
  SC_HANDLE manager;
  SC_HANDLE service = OpenTheService(SERVICE_QUERY_CONFIG, &manager);
  if (service == nullptr) return 1;
  DWORD error = 0;
  std::vector<BYTE> buffer = Ask(
      [&](BYTE* out, DWORD size, DWORD* needed) {
        return QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, out, size, needed);
      },
      &error);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (buffer.empty()) {
    std::printf("description unreadable (%lu)\n", error);
    return 1;
  }
  std::printf("description: %ls\n",
              Text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-running") == 0) return WaitUntilRunning();
  if (argc > 2 && std::strcmp(argv[1], "-hold") == 0) return Hold(argv[2]);
  if (argc > 1 && std::strcmp(argv[1], "-description") == 0) return PrintDescription();
  SC_HANDLE manager;
  SC_HANDLE service = OpenTheService(SERVICE_QUERY_CONFIG, &manager);
  if (service == nullptr) return 1;
  DWORD configError = 0;
  DWORD actionsError = 0;
  std::vector<BYTE> configBuffer = Ask(
      [&](BYTE* out, DWORD size, DWORD* needed) {
        return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(out), size,
                                   needed);
      },
      &configError);
  std::vector<BYTE> actionsBuffer = Ask(
      [&](BYTE* out, DWORD size, DWORD* needed) {
        return QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, out, size, needed);
      },
      &actionsError);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (configBuffer.empty()) {
    std::printf("query failed (%lu)\n", configError);
    return 1;
  }
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(configBuffer.data());
  std::printf("type: %lu\nstart: %lu\nerror control: %lu\n", config->dwServiceType,
              config->dwStartType, config->dwErrorControl);
  std::printf("account: %ls\ndisplay name: %ls\nprogram: %ls\n", Text(config->lpServiceStartName),
              Text(config->lpDisplayName), Text(config->lpBinaryPathName));
  // Wine's service manager does not report failure actions (ERROR_INVALID_LEVEL);
  // Windows does, and then they are checked.
  const SERVICE_FAILURE_ACTIONSW* actions = nullptr;
  if (actionsBuffer.empty()) {
    std::printf("failure actions: unreadable (%lu)\n", actionsError);
  } else {
    actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(actionsBuffer.data());
    std::printf("failure actions: reset after %lu s, reboot message %ls, command %ls\n",
                actions->dwResetPeriod, Text(actions->lpRebootMsg), Text(actions->lpCommand));
    for (DWORD i = 0; i < actions->cActions; ++i) {
      std::printf("failure action %lu: type %d after %lu ms\n", i + 1,
                  static_cast<int>(actions->lpsaActions[i].Type), actions->lpsaActions[i].Delay);
    }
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
  if (actions == nullptr) {
    check(actionsError == ERROR_INVALID_LEVEL, "failure actions readable");
  } else {
    bool restarts = actions->dwResetPeriod == 10 && actions->cActions == 3;
    for (DWORD i = 0; restarts && i < actions->cActions; ++i) {
      restarts = actions->lpsaActions[i].Type == SC_ACTION_RESTART &&
                 actions->lpsaActions[i].Delay == 10000;
    }
    check(restarts, "three restarts after 10 s, reset after 10 s");
  }
  return failures == 0 ? 0 : 1;
}
