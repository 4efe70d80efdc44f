// Test hooks of the platform layer: making chosen socket calls fail, and counting what
// is still open so a test can end by checking that nothing leaked.
//
// An injected failure behaves exactly as if the system had reported it: the call
// returns its failure value with the error in WSAGetLastError, and the event rules
// react to it (an accept that fails with WSAEMFILE stops watching the listener until a
// socket is closed). The hooks are process-wide and may be armed from any thread.
#pragma once

#include <cstddef>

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
// socket error `error` without reaching the system.
void InjectSocketError(SocketCall call, int nth, int error);
// The `nth` send from now on hands at most `maxBytes` to the system, as a send into an
// almost full buffer does (a short send).
void InjectShortSend(int nth, int maxBytes);
// Disarms everything not yet fired.
void ClearInjectedFaults();

// Sockets made by the layer and not yet closed.
size_t OpenSocketCount();
// Windows not yet destroyed.
size_t WindowCount();
// Threads made by CreateThread that have not ended.
size_t RunningThreadCount();
