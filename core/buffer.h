// CBuffer, a growable byte block, and CString, UTF-16 text kept in one.
#pragma once

#include <cstdint>

#include "core/base_object.h"

namespace qor {

// Owns one block from the C heap (realloc/free). The content is always followed by
// at least two zero bytes inside the block, so it reads in place as a terminated
// narrow or UTF-16 string. Not thread-safe.
class CBuffer : public CBaseObject {
 public:
  CBuffer() = default;
  CBuffer(const CBuffer& other);
  CBuffer& operator=(const CBuffer& other);
  CBuffer(CBuffer&& other) noexcept;
  CBuffer& operator=(CBuffer&& other) noexcept;
  virtual ~CBuffer();

  // Replaces the content with a copy of `size` bytes; a null source frees the block.
  uint32_t SetData(const void* source, uint32_t size);
  uint32_t Append(const void* source, uint32_t size);
  void AppendByte(const uint8_t* byte);
  // Removes the first `count` bytes; removing everything frees the block.
  uint32_t Consume(uint32_t count);
  void Empty();

  uint8_t* GetBuffer() const { return data; }
  uint32_t GetLength() const { return length; }
  uint32_t GetCapacity() const { return capacity; }

  // Hands the block to the caller, who frees it with free(); the buffer is empty after.
  uint8_t* Detach();

  // Makes room for `need` bytes; the new space is zero-filled. A plain append grows
  // the block to just above its content, so an owner that appends piece by piece
  // reserves ahead, lest the block be copied once per piece.
  void Reserve(uint32_t need);
  // The capacity that Reserve(need) gives a smaller block.
  static uint32_t CapacityFor(uint32_t need);

 protected:
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t length = 0;
};

// UTF-16 text in a CBuffer; `length` counts bytes, the terminator is not content.
class CString : public CBuffer {
 public:
  CString() = default;
  explicit CString(const char16_t* text) { Set(text); }

  // Null is taken as the empty text, which (unlike Empty) keeps a block.
  void Set(const char16_t* text);
  void AppendText(const char16_t* text);

  // The text; u"" when there is no block.
  const char16_t* GetText() const;
  uint32_t GetTextLength() const { return length / 2; }
};

// Number of UTF-16 units before the terminator.
uint32_t WideLength(const char16_t* text);

}  // namespace qor
