// Handles given out by the layer (files, threads) point at one of these; CloseHandle
// destroys it, and the destructor releases what the handle holds.
#pragma once

#include <unistd.h>

struct KernelObject {
  virtual ~KernelObject() = default;
};

// A file handle's object: it owns the descriptor.
struct FileObject : KernelObject {
  explicit FileObject(int d) : fd(d) {}
  ~FileObject() override { ::close(fd); }
  int fd;
};

// The descriptor of a file handle; -1 for anything else.
inline int FileDescriptorOf(void* handle) {
  auto* object = dynamic_cast<FileObject*>(static_cast<KernelObject*>(handle));
  return object ? object->fd : -1;
}
