// The channel through which "qor-service -backup" asks the running service for a
// copy of its database, so that the copy is made by the connection that writes.
//
// Only the superuser (on Windows an administrator) and the service's own account can
// use it, and nothing in a request names a path: the service writes the copy into a
// new file of its data folder, and the caller takes it from there and puts it where
// the caller may write.
// - Linux: a Unix socket "backup.sock" in the data folder (0700, the service's).
//   The service also checks the peer's credentials: root or its own user, else the
//   connection is closed unanswered. A connection is a request; the answer is one
//   line, "ok" with the open copy attached (SCM_RIGHTS, its name already removed), or
//   "failed: REASON".
// - Windows: the caller, an administrator, makes "backup-request-NONCE" in the data
//   folder (whose DACL admits SYSTEM, the Administrators and the service) and sends
//   the service the control code SERVICE_CONTROL_BACKUP. The answer is
//   "backup-NONCE.db", or "backup-NONCE.failed" holding the reason.
#pragma once

#include <string>

#include "platform/file.h"
#include "platform/messages.h"

// The user-defined service control (128..255) that tells the service to look for
// backup requests. Only Windows delivers it.
constexpr DWORD SERVICE_CONTROL_BACKUP = 128;

// One caller's request, owned by the network thread from AcceptBackupRequest until
// it is destroyed. Unanswered, the destructor answers it as failed.
class CBackupRequest {
 public:
  CBackupRequest(std::u16string copyPath, intptr_t peer);
  CBackupRequest(const CBackupRequest&) = delete;
  CBackupRequest& operator=(const CBackupRequest&) = delete;
  ~CBackupRequest();

  // A name in the data folder that nothing has: where the service writes the copy.
  const std::u16string& CopyPath() const { return copyPath; }
  // Hands the finished copy at CopyPath to the caller, or, with a reason, tells the
  // caller why there is none; either way nothing is left at CopyPath. Once only;
  // never blocks.
  void Answer(const std::string& failure);

 private:
  std::u16string copyPath;
  intptr_t peer;  // Linux: the connection's descriptor; Windows: unused
  bool answered = false;
};

// Service side, from the network thread. Starts taking requests for the database of
// the data folder `folder` (ending in a separator): each arrival posts `message` to
// `window` (on Windows the control handler does, see NotifyBackupRequest). Removes
// what an earlier run of the service left: unfinished copies, and on Windows also
// requests and answers. FALSE on failure, with the reason in GetLastError.
BOOL ListenForBackupRequests(const std::u16string& folder, HWND window, UINT message);
// The next request that has arrived, or null. On Linux the requests of anyone but the
// superuser and the service's own account are dropped here; on Windows the data
// folder's DACL lets no one else make one.
CBackupRequest* AcceptBackupRequest();
void StopListeningForBackupRequests();

enum class BackupAnswer {
  kNoService,  // no running service takes requests for that folder
  kCopy,       // *copy: the finished copy, open for reading; it vanishes once closed
  kFailed,     // *reason: why the service made none (UTF-8, one line)
};
// Caller side: asks the service `serviceName` that runs on the data folder `folder`
// for a copy, and waits for it.
BackupAnswer RequestBackupFromService(const std::u16string& folder, const char16_t* serviceName,
                                      HANDLE* copy, std::string* reason);

// Writes every byte of `from`, from its start, into the empty file `path` (as
// CreatePrivateFile made it; a link there is not followed), and to disk. FALSE on
// failure, with the reason in GetLastError.
BOOL CopyIntoFile(HANDLE from, const char16_t* path);
