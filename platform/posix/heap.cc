#include "platform/heap.h"

#include <malloc.h>

void KeepLargeBlocks() {
  // glibc maps a block above a threshold of its own and unmaps it when freed, so a
  // block of megabytes made again is faulted in anew, page by page; and it trims the
  // heap's top whenever that much is free. Both at the largest threshold it takes
  // keep such blocks in the heap for the next one; ReleaseFreeMemory gives them back.
  constexpr int kKeptUpTo = 32 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kKeptUpTo);
  mallopt(M_TRIM_THRESHOLD, kKeptUpTo);
}

void ReleaseFreeMemory() { malloc_trim(0); }
