// Copies of the notes database while the service may be writing it.
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"

struct sqlite3;
struct sqlite3_backup;

namespace qor::db {

class CConnection;

// Copies the database file `source` to `target`, consistent as of one moment. `target`
// may be missing or a regular file, which is replaced; a folder, a link, anything else,
// or the source itself (by file identity, whatever the name) is refused. The copy is
// written beside `target` and renamed onto it once it is complete and on disk, so a
// failure never leaves a partial file at `target`. The copy is private from its
// first byte (see CreatePrivateFile): its owner's alone on Linux, with the descriptor
// `copySecurity` on Windows.
// With `serviceFolder` (the data folder of a service named `serviceName`), the
// running service of that folder makes the copy, with the connection it writes
// through; only when none runs does this copy the file itself, with SQLite's online
// backup from a read-only connection of its own, in short steps. The source is never
// created. False on failure, with a one-line reason in `error` (UTF-8).
bool BackupDatabase(const char16_t* source, const char16_t* target, const char16_t* copySecurity,
                    std::string& error, const std::u16string& serviceFolder = u"",
                    const char16_t* serviceName = u"");

// A copy of a connection's database into a new file, made in short steps on the thread
// that uses the connection, between its other work. The connection stays free between
// steps; what it writes meanwhile goes into the copy as it is written, so the copy
// never starts again and ends as the database is at its last step. Writes by other
// connections make it start again. Owned by that thread; the connection must outlive
// it (SQLite refuses to close a connection while a copy of it is under way).
class CDatabaseCopy {
 public:
  enum class Progress {
    kMore,    // call Step again
    kLocked,  // another program holds the database: call Step again in a few ms
    kDone,    // the copy is complete in its file (not synced: its reader syncs)
    kFailed,  // Error() says why; the file is left for the caller to remove
  };
  // Opens the new file `path` for the copy of the connection's main database.
  CDatabaseCopy(CConnection& connection, const std::u16string& path);
  CDatabaseCopy(const CDatabaseCopy&) = delete;
  CDatabaseCopy& operator=(const CDatabaseCopy&) = delete;
  // An unfinished copy is abandoned.
  ~CDatabaseCopy();

  // Copies pages for about `budgetMicroseconds` (at least one call of SQLite's, a few
  // tens of microseconds), then returns. `nowMs` is a monotonic clock in
  // milliseconds, for how long others have kept the database locked.
  Progress Step(uint64_t nowMs, int budgetMicroseconds);
  const std::string& Error() const { return error; }

  // How long others may keep the database locked before the copy gives up.
  static constexpr uint64_t kLockedLimitMs = 30000;

 private:
  Progress Fail(int rc);
  sqlite3* file = nullptr;
  sqlite3_backup* backup = nullptr;
  CLockWait lockWait{kLockedLimitMs};
  std::string error;
};

}  // namespace qor::db
