// Critical sections: recursive locks that a thread may enter again and must leave
// as often as it entered; and Sleep.
#pragma once

#ifdef _WIN32
#include "platform/win32/sync.h"
#else

#include <mutex>

#include "platform/win_types.h"

struct CRITICAL_SECTION {
  std::recursive_mutex mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Suspends the calling thread for about `milliseconds`.
void Sleep(DWORD milliseconds);

#endif  // _WIN32
