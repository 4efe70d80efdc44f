/*
 * Creates a service, changes its settings, reads its registration back and splits the program's
 * command line. Creations and changes are noted in the fault injection state before they go to the
 * system, and a change can be made to fail there. Reads go through Ask, which finds the buffer
 * size, and Ask2, which adds one optional level; ReadServiceConfig gathers their answers in one
 * ServiceConfig.
 */
#include "platform/service.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// shellapi.h needs windows.h before it.
#include <shellapi.h>

#include "platform/fault_injection_state.h"

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t* binaryPath, const char16_t* loadOrderGroup, DWORD* tagId,
                         const char16_t* dependencies, const char16_t* account,
                         const char16_t* password) {
  // Noted before the call, so a creation that the system refuses is noted too.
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
  // An injected fault ends the call here: the system does not see the change, and the caller finds
  // the error in GetLastError as after a real failure.
  if (TakeServiceConfigFault(infoLevel, &fault)) {
    SetLastError(fault);
    return FALSE;
  }
  // `info` is a void*, which does not convert to the record pointers of the typed overloads, so
  // this reaches the system's function and not them.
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

namespace {

// The query calls say how much room they want when given none. Empty on failure,
// with the reason in GetLastError.
template <typename Query>
std::vector<BYTE> Ask(Query query) {
  DWORD needed = 0;
  // The sizing call is expected to fail for want of room; success or another error gives an empty
  // result.
  if (query(nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
  std::vector<BYTE> buffer(needed);
  // If the configuration has grown since the sizing call, this one fails as well and the result is
  // empty.
  if (!query(buffer.data(), needed, &needed)) return {};
  return buffer;
}

// Null becomes nullopt, so a text that is absent stays distinct from an empty one.
std::optional<std::u16string> Text(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// A level of QueryServiceConfig2W into `record`; false when the manager does not know
// the level (ERROR_INVALID_LEVEL), with *failed set when the call failed otherwise.
template <typename Record, typename Use>
bool Ask2(SC_HANDLE service, DWORD level, bool* failed, Use use) {
  std::vector<BYTE> buffer = Ask([&](BYTE* out, DWORD size, DWORD* needed) {
    return ::QueryServiceConfig2W(service, level, out, size, needed);
  });
  if (buffer.empty()) {
    // The flag is set but not cleared here, so one flag can collect the failures of several
    // levels.
    if (GetLastError() != ERROR_INVALID_LEVEL) *failed = true;
    return false;
  }
  // Pointers in the record may lead into `buffer`, which is gone when this returns, so `use` must
  // copy what it keeps.
  use(*reinterpret_cast<const Record*>(buffer.data()));
  return true;
}

}  // namespace

BOOL ReadServiceConfig(SC_HANDLE service, ServiceConfig* config) {
  std::vector<BYTE> buffer = Ask([&](BYTE* out, DWORD size, DWORD* needed) {
    return ::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(out), size,
                                 needed);
  });
  if (buffer.empty()) return FALSE;
  const auto& base = *reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  *config = {};
  config->serviceType = base.dwServiceType;
  config->startType = base.dwStartType;
  config->errorControl = base.dwErrorControl;
  config->binaryPath = Text(base.lpBinaryPathName);
  config->account = Text(base.lpServiceStartName);
  config->displayName = Text(base.lpDisplayName);

  bool failed = false;
  Ask2<SERVICE_FAILURE_ACTIONSW>(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failed,
                                 [&](const SERVICE_FAILURE_ACTIONSW& record) {
                                   config->failureActions = FailureActionsOf(record);
                                 });
  Ask2<SERVICE_SID_INFO>(
      service, SERVICE_CONFIG_SERVICE_SID_INFO, &failed,
      [&](const SERVICE_SID_INFO& record) { config->sidType = record.dwServiceSidType; });
  Ask2<SystemSERVICE_REQUIRED_PRIVILEGES_INFOW>(
      service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &failed,
      [&](const SystemSERVICE_REQUIRED_PRIVILEGES_INFOW& record) {
        std::vector<std::u16string> names;
        // Each step passes a name and its zero: for "AB" and "C" the names start at 0 and 3, and
        // the zero at 5 ends the list. A null list gives an empty vector, not an unset field.
        for (const wchar_t* name = record.pmszRequiredPrivileges; name != nullptr && *name;
             name += names.back().size() + 1) {
          names.push_back(*Text(name));
        }
        config->requiredPrivileges = std::move(names);
      });
  // A level the manager does not know leaves its field unset and is no failure. After a real
  // failure the fields already read stay filled.
  return failed ? FALSE : TRUE;
}

// The parameters are ignored; the arguments come from the system's UTF-16 command line instead.
std::vector<std::u16string> GetProgramArguments(int, char**) {
  std::vector<std::u16string> arguments;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  // Index 0 is the program's name and is left out. The strings are copied because `list` is freed
  // next.
  for (int i = 1; i < count; ++i) arguments.emplace_back(reinterpret_cast<char16_t*>(list[i]));
  LocalFree(list);
  return arguments;
}
