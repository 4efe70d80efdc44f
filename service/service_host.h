// The life of the running service: ServiceMain (start-up, on the dispatcher's
// service thread) and ServiceControlHandler (stop and status requests, on the
// dispatcher's main thread).
#pragma once

#include <string>

#include "platform/messages.h"
#include "platform/service.h"

extern const char16_t kServiceName[];
extern const char16_t kServiceDisplayName[];
// The data folder's name in the machine-wide application-data folder.
extern const char16_t kDataFolderName[];
// The notes database's file name in the data folder.
extern const char16_t kDatabaseFileName[];

extern std::u16string g_serviceDataFolder;
extern SERVICE_STATUS g_serviceStatus;
extern SERVICE_STATUS_HANDLE g_serviceStatusHandle;
extern HANDLE g_networkThread;
extern DWORD g_networkThreadId;

// The data folder followed by `name`.
std::u16string DataFilePath(const char16_t* name);

void ServiceMain(DWORD argc, char16_t** argv);
DWORD ServiceControlHandler(DWORD control, DWORD eventType, void* eventData, void* context);
