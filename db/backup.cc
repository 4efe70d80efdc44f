#include "db/backup.h"

#include <sqlite3.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/utf.h"
#include "db/database.h"
#include "platform/backup_channel.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace qor::db {

namespace {

// Pages a step copies at first: 256 KiB of the default 4 KiB pages, well under a
// millisecond from the page cache. A writer that meets the step's lock waits that long.
constexpr int kFirstStepPages = 64;
// The source stays unlocked this long between two steps, so that a writer who waits
// for the lock gets it.
constexpr int kPauseMs = 5;

std::string Utf8(const std::u16string& text) { return WideToUtf8String(text.c_str()); }

bool Fail(std::string& error, std::string reason) {
  error = std::move(reason);
  return false;
}

// Owns one connection. sqlite3_close of null does nothing.
struct CFile {
  CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  ~CFile() { sqlite3_close(handle); }
  sqlite3* handle = nullptr;
};

std::string Reason(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

std::string LockedTooLong() {
  return "the database stayed locked by another program for " +
         std::to_string(CDatabaseCopy::kLockedLimitMs / 1000) + " s";
}

// Opens the file `path` for a copy, with `flags` beside read and write. The copy
// counts only once renamed into place, so it needs no journal, and it is synced once,
// at the end, by its reader: a sync in the last step would hold the source's lock.
bool OpenCopyFile(const std::u16string& path, int flags, sqlite3** handle) {
  if (sqlite3_open_v2(Utf8(path).c_str(), handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | flags,
                      nullptr) != SQLITE_OK)
    return false;
  sqlite3_exec(*handle, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr,
               nullptr);
  return true;
}

// A name beside `target` that no other backup takes.
std::u16string StagingPath(const std::u16string& target) {
  uint64_t random;
  sqlite3_randomness(sizeof random, &random);
  std::u16string path = target + u".partial-";
  for (int i = 0; i < 16; ++i, random >>= 4) path += u"0123456789abcdef"[random & 15];
  return path;
}

// SQLite's result for the whole copy.
int CopyInSteps(sqlite3_backup* backup) {
  int pages = kFirstStepPages;
  int copied = 0;  // by the current pass
  // Others may keep the source locked (a commit, another program's transaction) this
  // long before the backup gives up.
  CLockWait lockWait(CDatabaseCopy::kLockedLimitMs);
  for (;;) {
    int rc = sqlite3_backup_step(backup, pages);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      if (!lockWait.TryAgain(GetTickCount64())) return rc;
      // No back-off: a try that meets the lock costs nothing, and the gap between
      // two commits of a busy writer is short, so the copy looks for it often.
      sqlite3_sleep(kPauseMs);
      continue;
    }
    if (rc != SQLITE_OK) return rc;
    lockWait.Reset();
    int done = sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup);
    // A write by another connection between two steps starts the copy again from the
    // first page. Under a steady stream of writes no pass of short steps would end, so
    // each new pass takes steps twice as long as the last: at worst the last one
    // copies the whole file in one step.
    if (done < copied + pages) pages = pages > INT_MAX / 2 ? -1 : pages * 2;
    copied = done;
    sqlite3_sleep(kPauseMs);
  }
}

// Writes the copy of `source` to the new file `staging`, and to disk.
bool WriteCopy(sqlite3* source, const std::u16string& sourcePath, const std::u16string& staging,
               const std::u16string& target, std::string& error) {
  CFile copy;
  if (!OpenCopyFile(staging, 0, &copy.handle))
    return Fail(error, "cannot write " + Utf8(target) + ": " + Reason(copy.handle));
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle, "main", source, "main");
  if (backup == nullptr)
    return Fail(error, "cannot write " + Utf8(target) + ": " + Reason(copy.handle));
  int rc = CopyInSteps(backup);
  int finished = sqlite3_backup_finish(backup);
  if (rc == SQLITE_OK) rc = finished;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return Fail(error, LockedTooLong());
  if (rc != SQLITE_OK)
    return Fail(error, "cannot copy " + Utf8(sourcePath) + ": " + sqlite3_errstr(rc));

  // SQLite's own file methods sync on every system.
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(copy.handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xSync(file, SQLITE_SYNC_FULL) != SQLITE_OK) {
    return Fail(error, "cannot write " + Utf8(target) + ": the copy did not reach the disk");
  }
  return true;
}

}  // namespace

bool BackupDatabase(const char16_t* source, const char16_t* target, const char16_t* copySecurity,
                    std::string& error, const std::u16string& serviceFolder,
                    const char16_t* serviceName) {
  const std::u16string sourcePath = source, targetPath = target;
  switch (GetPathKind(target)) {
    case PathKind::kNothing:
      break;
    case PathKind::kFile: {
      // Renamed onto, the service's file would lose every note the service writes
      // after it, into the file it still holds open.
      FileIdentity a, b;
      if (GetFileIdentity(source, &a) && GetFileIdentity(target, &b) && a == b)
        return Fail(error, Utf8(targetPath) + " is the live database");
      break;
    }
    case PathKind::kFolder:
      return Fail(error, Utf8(targetPath) + " is a folder: name the file to write");
    case PathKind::kOther:
      return Fail(error, Utf8(targetPath) + " is not a regular file");
    case PathKind::kUnreadable:
      return Fail(error, "cannot write " + Utf8(targetPath) + " (error " +
                             std::to_string(GetLastError()) + ")");
  }
  if (GetPathKind(source) == PathKind::kNothing)
    return Fail(error, "no database at " + Utf8(sourcePath));

  std::u16string staging = StagingPath(targetPath);
  // Made here, not by SQLite, which would make it as the umask or the folder lets it.
  if (!CreatePrivateFile(staging.c_str(), copySecurity)) {
    return Fail(error, "cannot write " + Utf8(targetPath) + " (error " +
                           std::to_string(GetLastError()) + ")");
  }
  BackupAnswer answer = BackupAnswer::kNoService;
  if (!serviceFolder.empty()) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    std::string reason;
    answer = RequestBackupFromService(serviceFolder, serviceName, &copy, &reason);
    if (answer == BackupAnswer::kFailed) {
      DeleteFileW(staging.c_str());
      return Fail(error, "the service made no copy: " + reason);
    }
    if (answer == BackupAnswer::kCopy) {
      // Written by this program, so the copy goes only where its caller may write.
      BOOL written = CopyIntoFile(copy, staging.c_str());
      DWORD code = GetLastError();
      CloseHandle(copy);
      if (!written) {
        DeleteFileW(staging.c_str());
        return Fail(error,
                    "cannot write " + Utf8(targetPath) + " (error " + std::to_string(code) + ")");
      }
    }
  }
  if (answer == BackupAnswer::kNoService) {
    CFile from;
    if (sqlite3_open_v2(Utf8(sourcePath).c_str(), &from.handle,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      DeleteFileW(staging.c_str());
      return Fail(error, "cannot read " + Utf8(sourcePath) + ": " + Reason(from.handle));
    }
    if (!WriteCopy(from.handle, sourcePath, staging, targetPath, error)) {
      DeleteFileW(staging.c_str());
      return false;
    }
  }
  if (!MoveFileExW(staging.c_str(), target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(staging.c_str());
    return Fail(error,
                "cannot write " + Utf8(targetPath) + " (error " + std::to_string(code) + ")");
  }
  return true;
}

namespace {

// Pages of one call of sqlite3_backup_step: 64 KiB of the default 4 KiB pages, a few
// tens of microseconds from the page cache, so that a step ends near its time.
constexpr int kPagesPerCall = 16;

}  // namespace

CDatabaseCopy::CDatabaseCopy(CConnection& connection, const std::u16string& path) {
  if (OpenCopyFile(path, SQLITE_OPEN_CREATE, &file))
    backup = sqlite3_backup_init(file, "main", connection.handle, "main");
  if (backup == nullptr) error = "cannot make the copy: " + Reason(file);
}

CDatabaseCopy::~CDatabaseCopy() {
  if (backup != nullptr) sqlite3_backup_finish(backup);
  sqlite3_close(file);
}

CDatabaseCopy::Progress CDatabaseCopy::Fail(int rc) {
  if (error.empty()) {
    error = rc == SQLITE_BUSY || rc == SQLITE_LOCKED
                ? LockedTooLong()
                : std::string("cannot copy the database: ") + sqlite3_errstr(rc);
  }
  sqlite3_backup_finish(backup);
  backup = nullptr;
  return Progress::kFailed;
}

CDatabaseCopy::Progress CDatabaseCopy::Step(uint64_t nowMs, int budgetMicroseconds) {
  // Ended, well or not.
  if (backup == nullptr) return error.empty() ? Progress::kDone : Progress::kFailed;
  const uint64_t start = MonotonicMicroseconds();
  do {
    int rc = sqlite3_backup_step(backup, kPagesPerCall);
    if (rc == SQLITE_DONE) {
      rc = sqlite3_backup_finish(backup);
      backup = nullptr;
      if (rc != SQLITE_OK) return Fail(rc);
      rc = sqlite3_close(file);
      if (rc != SQLITE_OK) return Fail(rc);
      file = nullptr;
      return Progress::kDone;
    }
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
      return lockWait.TryAgain(nowMs) ? Progress::kLocked : Fail(rc);
    if (rc != SQLITE_OK) return Fail(rc);
    lockWait.Reset();
  } while (MonotonicMicroseconds() - start < static_cast<uint64_t>(budgetMicroseconds));
  return Progress::kMore;
}

}  // namespace qor::db
