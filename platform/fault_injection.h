// Test hooks of the platform layer: making chosen socket calls fail, counting what is
// still open so a test can end by checking that nothing leaked, and noting what the
// service manager was asked to keep.
//
// An injected failure returns what the system would have: the call's failure value,
// with the error in WSAGetLastError. On Linux the layer's own event rules react to it
// as to a real one (an accept that fails with WSAEMFILE stops watching the listener
// until a socket is closed); on Windows the system's event rules never see it. The
// hooks are process-wide and may be armed from any thread.
#pragma once

#include <cstddef>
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
// Disarms everything not yet fired, and forgets the noted failure actions.
void ClearInjectedFaults();

// Sockets made by the layer and not yet closed.
size_t OpenSocketCount();
// Windows not yet destroyed.
size_t WindowCount();
// Threads made by CreateThread that have not ended.
size_t RunningThreadCount();

// The failure actions a ChangeServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS was
// given, noted on their way to the service manager: neither systemd nor Wine keeps
// them whole to be read back.
struct GivenFailureActions {
  DWORD resetPeriod = 0;       // seconds
  bool rebootMessage = false;  // a text rather than null
  bool command = false;
  std::vector<SC_ACTION> actions;
};
// The last ones given since ClearInjectedFaults; false when none were.
bool LastGivenFailureActions(GivenFailureActions* given);
