#include "service/service_host.h"

#include "db/database.h"
#include "db/schema.h"
#include "http/http_listener.h"
#include "platform/backup_channel.h"
#include "platform/file.h"
#include "platform/winsock.h"
#include "service/backup_service.h"
#include "service/network_thread.h"
#include "service/service_log.h"

const char16_t kServiceName[] = u"vezevuraduvi";
const char16_t kServiceDisplayName[] = u"Rozeva QOR Config Service";
const char16_t kDataFolderName[] = u"QOR";
const char16_t kDatabaseFileName[] = u"vovEdavidu.db";

std::u16string g_serviceDataFolder;
SERVICE_STATUS g_serviceStatus;
SERVICE_STATUS_HANDLE g_serviceStatusHandle = nullptr;
// Null means not started, or already joined by a stop; the waits test it for that.
HANDLE g_networkThread = nullptr;
DWORD g_networkThreadId = 0;

namespace {

void CloseLog() {
  delete g_log;
  g_log = nullptr;
}

// Sends the whole status block, so the other fields must be set before the call. Until the handler
// is registered only the block changes.
void ReportStatus(DWORD state) {
  g_serviceStatus.dwCurrentState = state;
  if (g_serviceStatusHandle) SetServiceStatus(g_serviceStatusHandle, &g_serviceStatus);
}

// Closes the log, so a caller must log its reason first.
void FailStartup() {
  CloseLog();
  ReportStatus(SERVICE_STOPPED);
}

void StopService() {
  WaitForNetworkThreadReady();
  // Counted before the quit message, because the network thread deletes the listener as it ends.
  int zombies = g_listener ? g_listener->GetConnectionCount() : 0;
  if (g_networkThread) {
    PostThreadMessageW(g_networkThreadId, WM_QUIT, 0, 0);
    // The network thread uses the database connection until it ends, so the connection may be
    // closed only after this wait.
    WaitForSingleObject(g_networkThread, INFINITE);
    CloseHandle(g_networkThread);
    g_networkThread = nullptr;
  }
  // A refused close leaves the database open; the process ends with it.
  g_connection.Close();
  g_log->Log(u"Zombie connections: %d", zombies);
  g_log->Log(u"Shutdown");
  CloseLog();
  g_serviceStatus.dwWin32ExitCode = 0;
  g_serviceStatus.dwCheckPoint = 0;
  g_serviceStatus.dwWaitHint = 0;
  ReportStatus(SERVICE_STOPPED);
}

}  // namespace

std::u16string DataFilePath(const char16_t* name) { return g_serviceDataFolder + name; }

void ServiceMain(DWORD, char16_t**) {
  g_serviceDataFolder = GetServiceDataFolder(kDataFolderName);
  g_log = new CServiceLog();
  g_log->Open(DataFilePath(u"ServiceLog.txt").c_str());
  g_log->Log(u"Startup");
  g_log->Log(u"Data dir: %s", g_serviceDataFolder.c_str());

  g_serviceStatus = SERVICE_STATUS{};
  g_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_serviceStatus.dwCurrentState = SERVICE_START_PENDING;
  g_serviceStatus.dwControlsAccepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;

  g_serviceStatusHandle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
  if (g_serviceStatusHandle == nullptr) {
    g_log->Log(u"Service control error: %d", static_cast<int>(GetLastError()));
    FailStartup();
    return;
  }

  if (FAILED(g_connection.Open(DataFilePath(kDatabaseFileName).c_str()))) {
    g_log->Log(u"DATABASE ERROR: %d", static_cast<int>(GetLastError()));
    FailStartup();
    return;
  }
  g_log->Log(u"Database opened");
  qor::db::CreateSchema(g_connection);

  WSADATA data;
  int result = WSAStartup(0x0202, &data);
  if (result != 0) {
    g_log->Log(u"Winsock init error: %d,%d", result, static_cast<int>(GetLastError()));
    FailStartup();
    return;
  }

  // Comes last because the new thread relies on the open database and on Winsock. A stop that
  // arrives before its message queue exists waits in StopService.
  g_networkThread = CreateThread(nullptr, 0, NetworkThreadProc, nullptr, 0, &g_networkThreadId);
  ReportStatus(SERVICE_RUNNING);
}

DWORD ServiceControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      StopService();
      break;
    case SERVICE_CONTROL_BACKUP:
      NotifyBackupRequest();
      break;
    default:
      SetServiceStatus(g_serviceStatusHandle, &g_serviceStatus);
      break;
  }
  return NO_ERROR;
}
