// Handles given out by the layer (files, threads) point at one of these; CloseHandle
// destroys it, and the destructor releases what the handle holds.
#pragma once

struct KernelObject {
  virtual ~KernelObject() = default;
};
