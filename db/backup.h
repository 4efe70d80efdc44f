// A copy of the notes database while the service may be writing it.
#pragma once

#include <string>

namespace qor::db {

// Copies the database file `source` to `target`, consistent as of one moment, with
// SQLite's online backup: the source is read in short steps, locked only during each
// step, so that a writer waits at most a step. The source is opened read-only and
// never created. `target` may be missing or a regular file, which is replaced; a
// folder, a link, anything else, or the source itself (by file identity, whatever
// the name) is refused. The copy is written beside `target` and renamed onto it once
// it is complete and on disk, so a failure never leaves a partial file at `target`.
// The copy is private from its first byte (see CreatePrivateFile): its owner's alone
// on Linux, with the descriptor `copySecurity` on Windows.
// False on failure, with a one-line reason in `error` (UTF-8).
bool BackupDatabase(const char16_t* source, const char16_t* target, const char16_t* copySecurity,
                    std::string& error);

}  // namespace qor::db
