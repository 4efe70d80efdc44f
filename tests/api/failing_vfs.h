// Fault injection for the database: a VFS over SQLite's default one that can refuse
// shared locks, which makes a chosen statement run fail with SQLITE_BUSY.
#pragma once

// Becomes SQLite's default VFS for its lifetime, so it must exist before the
// connection opens. One at a time.
class LockFailingVfs {
 public:
  LockFailingVfs();
  ~LockFailingVfs();
  LockFailingVfs(const LockFailingVfs&) = delete;
  LockFailingVfs& operator=(const LockFailingVfs&) = delete;

  // Grants `granted` more shared locks, then refuses every one; -1 grants all.
  void RefuseSharedLocksAfter(int granted);
};
