#include <malloc.h>

#include "platform/service.h"

void ReturnLargeBlocksToSystem() {
  // glibc raises its threshold for mapping a block to the size of the largest mapped
  // block freed so far, so after one large reply, blocks of megabytes come from the
  // heap and stay there when freed. A fixed threshold keeps them mapped. It is high
  // enough that an ordinary list reply (a few hundred KiB) stays in the heap: mapping
  // and faulting it in anew for every request cost more than the request.
  constexpr int kMappedFrom = 4 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kMappedFrom);
}
