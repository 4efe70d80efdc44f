/*
 * Puts the platform's critical section behind the CSyncObject interface and lets a scoped holder
 * lock such an object. The holder decides by its own acquired flag, so an Unlock without a Lock is
 * refused before it reaches the object.
 */
#include "core/sync_object.h"

#include "platform/sync.h"

namespace qor {

CCriticalSection::CCriticalSection() : section(new CRITICAL_SECTION()) {
  InitializeCriticalSection(section);
}

CCriticalSection::~CCriticalSection() {
  DeleteCriticalSection(section);
  delete section;
}

HRESULT CCriticalSection::Lock(DWORD) {
  EnterCriticalSection(section);
  return S_OK;
}

HRESULT CCriticalSection::Unlock() {
  LeaveCriticalSection(section);
  return S_OK;
}

// The object must outlive a holder that still has it locked.
CSingleLock::~CSingleLock() {
  if (acquired == 1) {
    acquired = 0;
    object->Unlock();
  }
}

HRESULT CSingleLock::Lock(DWORD timeout) {
  if (acquired != 0) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  acquired = 1;
  object->Lock(timeout);
  return S_OK;
}

HRESULT CSingleLock::Unlock() {
  if (acquired != 1) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  acquired = 0;
  object->Unlock();
  return S_OK;
}

}  // namespace qor
