// Fault injection for the database: a VFS over SQLite's default one that can refuse
// shared locks, which makes a chosen statement run fail with SQLITE_BUSY, and that
// counts the syncs of the disk and can fail them; and an interrupt at a chosen point
// of the statements' work.
#pragma once

#include <cstdint>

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
  // Syncs of any file since it was made; whether they fail from now on.
  int Syncs() const;
  void FailSyncs(bool fail);
};

// Counts the virtual machine steps of the connections opened while it exists, and
// interrupts the statement running at a chosen step, once. One at a time.
class StepInterrupter {
 public:
  StepInterrupter();
  ~StepInterrupter();
  StepInterrupter(const StepInterrupter&) = delete;
  StepInterrupter& operator=(const StepInterrupter&) = delete;

  // Restarts the count; the statement running at step `step` (from 1) fails with
  // SQLITE_INTERRUPT. 0: none.
  void InterruptAt(int64_t step);
  int64_t Steps() const;
};
