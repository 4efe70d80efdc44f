// The process heap's large blocks: where the allocator would make them anew for every
// request, they are kept while the service is busy and given back once it is quiet.
#pragma once

#ifndef _WIN32
// Call once at start, before large blocks are made. Where fresh memory is dear (a
// page fault of a virtual machine can cost some microseconds, a 30 MiB block a
// hundred milliseconds), a large block freed and made again would cost more than the
// work done with it.
void KeepLargeBlocks();
// Gives the heap's free memory back to the system. Slow next to an allocation: call
// it when nothing has been done for a while.
void ReleaseFreeMemory();
#else
// Windows' heap maps blocks of megabytes and gives them back when freed; there is
// nothing to set or give back.
inline void KeepLargeBlocks() {}
inline void ReleaseFreeMemory() {}
#endif
