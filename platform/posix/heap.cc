#include "platform/heap.h"

#include <malloc.h>

#include <climits>

void KeepLargeBlocks() {
  // glibc maps a block above a threshold of its own and unmaps it when freed, so a
  // block of megabytes made again is faulted in anew, page by page; and it trims the
  // heap's top whenever that much is free. The mapping threshold at the largest glibc
  // takes, and trimming left to ReleaseFreeMemory, keep such blocks for the next one.
  // A thread's own arena is a chain of 64 MiB heaps, each unmapped as soon as it is
  // free whatever the thresholds, so every thread takes from the one main heap: only
  // the network thread allocates much.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_ARENA_MAX, 1);
}

void ReleaseFreeMemory() { malloc_trim(0); }
