#include "failing_vfs.h"

#include <sqlite3.h>

#include <atomic>

namespace {

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs shimVfs;
std::atomic<int> grantsLeft{-1};
std::atomic<int> syncs{0};
std::atomic<bool> failSyncs{false};

// The real file lives right behind the shim's own record.
struct ShimFile {
  // Must stay the first member: SQLite hands back a pointer to it, and Real casts that pointer to
  // the whole record.
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* data, int size, sqlite3_int64 offset) {
  return Real(f)->pMethods->xRead(Real(f), data, size, offset);
}
int Write(sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
  return Real(f)->pMethods->xWrite(Real(f), data, size, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  ++syncs;
  if (failSyncs) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) {
  if (level == SQLITE_LOCK_SHARED) {
    int left = grantsLeft.load();
    if (left == 0) return SQLITE_BUSY;
    if (left > 0) grantsLeft.store(left - 1);
  }
  return Real(f)->pMethods->xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* result) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), result);
}
int FileControl(sqlite3_file* f, int op, void* argument) {
  return Real(f)->pMethods->xFileControl(Real(f), op, argument);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// Version 1: no shared memory or memory mapping, which the default journal mode
// does not need.
const sqlite3_io_methods kShimMethods = {1,
                                         Close,
                                         Read,
                                         Write,
                                         Truncate,
                                         Sync,
                                         FileSize,
                                         Lock,
                                         Unlock,
                                         CheckReservedLock,
                                         FileControl,
                                         SectorSize,
                                         DeviceCharacteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  int result = realVfs->xOpen(realVfs, name, shim->real, flags, outFlags);
  // SQLite calls xClose after a failed open too when pMethods is set, so the shim shows methods
  // just when the real file has them.
  shim->base.pMethods = shim->real->pMethods ? &kShimMethods : nullptr;
  return result;
}

}  // namespace

LockFailingVfs::LockFailingVfs() {
  realVfs = sqlite3_vfs_find(nullptr);
  shimVfs = *realVfs;
  shimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
  shimVfs.zName = "qor-lock-failing";
  shimVfs.pNext = nullptr;
  shimVfs.xOpen = Open;
  grantsLeft.store(-1);
  syncs.store(0);
  failSyncs.store(false);
  sqlite3_vfs_register(&shimVfs, 1);
}

LockFailingVfs::~LockFailingVfs() {
  sqlite3_vfs_unregister(&shimVfs);
  sqlite3_vfs_register(realVfs, 1);
}

void LockFailingVfs::RefuseSharedLocksAfter(int granted) { grantsLeft.store(granted); }
int LockFailingVfs::Syncs() const { return syncs.load(); }
void LockFailingVfs::FailSyncs(bool fail) { failSyncs.store(fail); }

namespace {

std::atomic<int64_t> steps{0};
std::atomic<int64_t> interruptAt{0};

// A nonzero return interrupts. The first count is 1, so a target of 0 is never met, and once past
// the target the count no longer matches.
int CountStep(void*) { return ++steps == interruptAt.load() ? 1 : 0; }

int InstallStepCounter(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_progress_handler(db, 1, CountStep, nullptr);
  return SQLITE_OK;
}

// SQLite takes the entry point as a plain function pointer but calls it with the three arguments
// above.
void (*const kInstall)() = reinterpret_cast<void (*)()>(InstallStepCounter);

}  // namespace

StepInterrupter::StepInterrupter() {
  InterruptAt(0);
  sqlite3_auto_extension(kInstall);
}

StepInterrupter::~StepInterrupter() { sqlite3_cancel_auto_extension(kInstall); }

void StepInterrupter::InterruptAt(int64_t step) {
  steps.store(0);
  interruptAt.store(step);
}

int64_t StepInterrupter::Steps() const { return steps.load(); }
