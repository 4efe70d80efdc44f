// Test hooks of the platform layer: making chosen socket calls fail, counting what is
// still open so a test can end by checking that nothing leaked, and noting what
// installation asked of the service manager and of the data folder.
//
// An injected failure returns what the system would have: the call's failure value,
// with the error in WSAGetLastError. On Linux the layer's own event rules react to it
// as to a real one (an accept that fails with WSAEMFILE stops watching the listener
// until a socket is closed); on Windows the system's event rules never see it. The
// hooks are process-wide and may be armed from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/service.h"

enum class SocketCall {
  Socket,
  Bind,
  Listen,
  Accept,
  Connect,
  Recv,
  Send,
  Shutdown,
  IoctlSocket,
};

// The `nth` call of `call` from now on (1 is the next one) fails with the Windows
// socket error `error` without reaching the system. A send counts once for each time
// it hands data to the system: on Windows one send may do that more than once.
void InjectSocketError(SocketCall call, int nth, int error);
// The `nth` send from now on hands at most `maxBytes` to the system, as a send into an
// almost full buffer does (a short send).
void InjectShortSend(int nth, int maxBytes);
// Disarms everything not yet fired, and forgets what installation was noted asking.
void ClearInjectedFaults();

// Sockets made by the layer and not yet closed.
size_t OpenSocketCount();
// Windows not yet destroyed.
size_t WindowCount();
// Threads made by CreateThread that have not ended.
size_t RunningThreadCount();

// The next ChangeServiceConfig2W of `infoLevel` fails with `error` in GetLastError,
// without reaching the service manager.
void InjectServiceConfigError(DWORD infoLevel, DWORD error);
// The next CreateServiceDataFolder fails with `error`, at the folder, touching nothing.
void InjectDataFolderError(DWORD error);
// The next CreateServiceDataFolder that finds the folder there sees it with the owner
// and DACL of the descriptor `sddl` (in the Windows text form) and, when `link`, as a
// link. Wine reports every file as owned by the user who runs the program, with a DACL
// made up from its Unix mode, and makes no junction.
void InjectDataFolderLooks(const std::u16string& sddl, bool link);
// Until ClearInjectedFaults, the object at `path` (the data folder as
// GetServiceDataFolder gives it, or one of its entries) keeps the administrators out,
// as one whose DACL denies them all access does, which Wine cannot show: until its
// owner is set, it opens only for WRITE_OWNER, and that only while
// SeTakeOwnershipPrivilege is enabled (and never unless `ownershipTakeable`); then, until
// its DACL is set, only for what its owner may (READ_CONTROL, WRITE_DAC).
void InjectDeniedToAdministrators(const std::u16string& path, bool ownershipTakeable = true);
// Runs `action` once, when the next CreateServiceDataFolder has made the folder
// private and has not yet looked at its entries: where a test takes the folder's name
// away from it.
void WhenDataFolderSecured(std::function<void()> action);

// What installation asked of the system since ClearInjectedFaults, noted on its way
// there: neither systemd nor Wine keeps a service's settings whole to be read back,
// and Wine keeps no folder's DACL.
using GivenFailureActions = FailureActions;
struct GivenSecurity {
  std::u16string path;
  std::u16string sddl;
};
struct GivenInstallation {
  // The last CreateServiceW: its account (none: null, which is LocalSystem) and
  // whether a password was given.
  bool createServiceCalled = false;
  std::optional<std::u16string> account;
  bool password = false;
  // The last ChangeServiceConfig2W of each info level.
  std::optional<GivenFailureActions> failureActions;
  std::optional<DWORD> sidType;
  std::optional<std::vector<std::u16string>> requiredPrivileges;
  // Each CreateServiceDataFolder's folder with the descriptor it was given and, where
  // the layer secures the entries itself (Windows), each entry with the one it got;
  // on Windows also each file CreatePrivateFile made, with its descriptor.
  std::vector<GivenSecurity> security;
};
GivenInstallation GivenToInstall();
