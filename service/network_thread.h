// The network thread: it owns every socket, connection and API hook of the service
// and runs the message loop that carries all request work.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

class CAsyncHttpListener;

extern CAsyncHttpListener* g_listener;
extern const char16_t kListenAddress[];
constexpr uint16_t kListenPort = 60080;
// Connections the system holds ready for accept. A burst of connections must not
// fill the queue: the system drops what comes then, and a client whose connection
// was dropped tries again only 1, 3 or 7 s later. Linux takes at most its somaxconn,
// 4096 by default.
constexpr int kListenBacklog = 4096;

DWORD NetworkThreadProc(void* argument);
void StartListener(const char16_t* address);
// Runs the calling thread's messages until WM_QUIT (or an error), and sweeps the
// listener's registry whenever a sweep is due.
void RunMessageLoop(CAsyncHttpListener* listener);

// Blocks until the network thread has its queue and its listener (or has ended), so
// that a stop request never races the thread's start. Returns at once when the
// thread was never started.
void WaitForNetworkThreadReady();
