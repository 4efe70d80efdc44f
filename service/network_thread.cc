#include "service/network_thread.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "api/api_hooks.h"
#include "db/database.h"
#include "http/http_listener.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/winsock.h"
#include "service/backup_service.h"
#include "service/service_host.h"
#include "service/service_log.h"

CAsyncHttpListener* g_listener = nullptr;
const char16_t kListenAddress[] = u"";

namespace {

std::mutex g_readyMutex;
std::condition_variable g_readyChanged;
bool g_ready = false;

void SetReady() {
  {
    std::lock_guard<std::mutex> lock(g_readyMutex);
    g_ready = true;
  }
  g_readyChanged.notify_all();
}

CAsyncHttpSocket* MakeApiConnection(CAsyncHttpListener* listener) {
  return new CApiHooks(listener);
}

#ifdef QOR_CALL_TIMES
// An instrumented build (-DQOR_CALL_TIMES=ON) measures how long each message held the
// thread and says at the end which kind took longest, and how many took over 20 ms.
class CCallTimes {
 public:
  // A message took `us` (`cpuUs` of them the thread's own), and the loop's sweep after
  // it `sweptUs`.
  void Took(UINT message, uint64_t us, uint64_t cpuUs, uint64_t sweptUs) {
    if (us > 20000) ++over20ms;
    if (sweptUs > 20000) ++over20ms;
    ++calls;
    // The listener's turns and sends (a copy's requests and steps, which the backup
    // window takes under the same numbers, count with them), the timers; every other
    // message is a socket's.
    int kind = message == WM_USER + 1   ? 0
               : message == WM_USER + 2 ? 1
               : message == WM_TIMER    ? 2
                                        : 3;
    if (us > longest[kind]) {
      longest[kind] = us;
      longestCpu[kind] = cpuUs;
    }
    longest[4] = std::max(longest[4], sweptUs);
  }
  ~CCallTimes() {
    // Wall time, and in brackets the thread's CPU time of that call where the system
    // counts it (on Windows the same wall time again): what it did not spend on the
    // CPU it waited for the disk, or for the machine.
    fprintf(stderr,
            "calls: %llu, over 20 ms: %llu; longest: turn %.1f ms (%.1f), send %.1f ms (%.1f), "
            "timer %.1f ms (%.1f), socket event %.1f ms (%.1f), sweep %.1f ms\n",
            static_cast<unsigned long long>(calls), static_cast<unsigned long long>(over20ms),
            longest[0] / 1000.0, longestCpu[0] / 1000.0, longest[1] / 1000.0,
            longestCpu[1] / 1000.0, longest[2] / 1000.0, longestCpu[2] / 1000.0,
            longest[3] / 1000.0, longestCpu[3] / 1000.0, longest[4] / 1000.0);
  }

 private:
  uint64_t longest[5] = {};
  uint64_t longestCpu[4] = {};
  uint64_t calls = 0, over20ms = 0;
};
#endif

}  // namespace

void WaitForNetworkThreadReady() {
  if (g_networkThread == nullptr) return;
  std::unique_lock<std::mutex> lock(g_readyMutex);
  g_readyChanged.wait(lock, [] { return g_ready; });
}

void RunMessageLoop(CAsyncHttpListener* listener) {
#ifdef QOR_CALL_TIMES
  CCallTimes times;
#endif
  MSG message;
  for (;;) {
    BOOL result = GetMessageW(&message, nullptr, 0, 0);
    if (result == 0 || result == -1) break;
    TranslateMessage(&message);
    uint64_t start = MonotonicMicroseconds();
#ifdef QOR_CALL_TIMES
    uint64_t cpuStart = ThreadMicroseconds();
#endif
    DispatchMessageW(&message);
#ifdef QOR_CALL_TIMES
    uint64_t dispatched = MonotonicMicroseconds();
    uint64_t cpu = ThreadMicroseconds() - cpuStart;
#endif
    // The listener's timer alone would let a steady load hold its time limits off.
    listener->SweepIfDue();
    uint64_t took = MonotonicMicroseconds() - start;
    AfterNetworkMessage(static_cast<long long>(took));
#ifdef QOR_CALL_TIMES
    times.Took(message.message, dispatched - start, cpu, start + took - dispatched);
#endif
  }
}

void StartListener(const char16_t* address) {
  g_listener = new CAsyncHttpListener(MakeApiConnection);
  // Large replies wait for their readers in files beside the notes.
  g_listener->SetSpoolFolder(g_serviceDataFolder);
  // Create binds to every IPv4 interface already, so the Bind after it fails and
  // changes nothing; neither result is examined.
  g_listener->Create(kListenPort, SOCK_STREAM_W, FD_ALL_EVENTS, nullptr, AF_INET_W);
  g_listener->Bind(kListenPort, address);
  g_listener->Listen(kListenBacklog);
}

DWORD NetworkThreadProc(void*) {
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  RegisterApiHooks();
  StartListener(kListenAddress);
  if (g_log) g_log->Log(u"Listening at: %s:%d", kListenAddress, static_cast<int>(kListenPort));
  // Without it "-backup" copies the file itself, as when the service is not running.
  StartBackupService(g_serviceDataFolder, kDatabaseFileName, g_connection);
  SetReady();

  RunMessageLoop(g_listener);

  // A copy under way holds the database connection, which the stop closes next.
  StopBackupService();

  g_listener->ShutDown(SD_SEND);
  g_listener->Close(1);
  delete g_listener;
  g_listener = nullptr;
  DestroyApiHooks();
  return 0;
}
