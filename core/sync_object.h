// The lock family: CSyncObject (abstract), CCriticalSection (recursive) and
// CSingleLock, a scoped holder that remembers whether it holds the lock.
#pragma once

#include "core/base_object.h"
#include "platform/sync.h"
#include "platform/win_types.h"

namespace qor {

class CSyncObject : public CBaseObject {
 public:
  virtual HRESULT Lock(DWORD timeout) = 0;
  virtual HRESULT Unlock() = 0;
  virtual ~CSyncObject() = default;
};

// May be locked from any thread; the holding thread may lock it again and must
// unlock it as often. The time-out is not used: Lock waits as long as it takes.
class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection();
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  HRESULT Lock(DWORD timeout) override;
  HRESULT Unlock() override;
  ~CCriticalSection() override;

 private:
  CRITICAL_SECTION* section;
};

// Belongs to one thread and one scope. A second Lock on the same holder is refused
// (ERROR_INVALID_STATE), not nested; the destructor releases a held lock.
class CSingleLock {
 public:
  explicit CSingleLock(CSyncObject* object) : object(object) {}
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;
  virtual ~CSingleLock();
  virtual HRESULT Lock(DWORD timeout);
  virtual HRESULT Unlock();

  bool IsLocked() const { return acquired == 1; }

 private:
  CSyncObject* object;
  int32_t acquired = 0;
};

}  // namespace qor
