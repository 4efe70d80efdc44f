// CReplySpool: a reply's body in a temporary file, which leaves from there as the
// client reads it, so that a slow reader holds disk space rather than memory.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

// Owns the file, which vanishes when it is closed. Network thread only.
class CReplySpool {
 public:
  CReplySpool() = default;
  CReplySpool(const CReplySpool&) = delete;
  CReplySpool& operator=(const CReplySpool&) = delete;
  ~CReplySpool() { Close(); }

  // Writes `size` more bytes, making the file in `folder` first; false when that
  // fails, and then the spool holds nothing.
  bool Append(const char16_t* folder, const void* data, uint32_t size);
  void Close();

  HANDLE File() const { return file; }
  uint64_t Size() const { return size; }  // bytes in the file
  uint64_t Sent() const { return sent; }
  uint64_t Left() const { return size - sent; }
  void Advance(uint64_t count) { sent += count; }

 private:
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t size = 0;
  uint64_t sent = 0;
};
