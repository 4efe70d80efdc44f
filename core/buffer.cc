/*
 * Manages a heap block whose bytes past the content are kept zero, and builds UTF-16 text on it.
 * Growing, replacing and consuming each clear the tail out to the capacity, which lets the append
 * methods add content without writing a terminator. Reserve keeps the content and grows the block,
 * while SetData drops the old content and takes a fresh block when the present one is too small.
 */
#include "core/buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qor {

void CBaseObject::Release() { ::operator delete(static_cast<void*>(this)); }

// Smallest multiple of 256 above `need`.
uint32_t CBuffer::CapacityFor(uint32_t need) { return need - need % 256 + 256; }

CBuffer::CBuffer(const CBuffer& other) : CBaseObject() {
  if (other.data) SetData(other.data, other.length);
}

CBuffer& CBuffer::operator=(const CBuffer& other) {
  if (this != &other) {
    if (other.data)
      SetData(other.data, other.length);
    else
      Empty();
  }
  return *this;
}

CBuffer::CBuffer(CBuffer&& other) noexcept
    : CBaseObject(), data(other.data), capacity(other.capacity), length(other.length) {
  other.data = nullptr;
  other.capacity = other.length = 0;
}

CBuffer& CBuffer::operator=(CBuffer&& other) noexcept {
  if (this != &other) {
    Empty();
    data = other.data;
    capacity = other.capacity;
    length = other.length;
    other.data = nullptr;
    other.capacity = other.length = 0;
  }
  return *this;
}

CBuffer::~CBuffer() { free(data); }

void CBuffer::Reserve(uint32_t need) {
  if (capacity >= need) return;
  uint32_t size = CapacityFor(need);
  auto* block = static_cast<uint8_t*>(realloc(data, size));
  // On failure realloc leaves the old block alone, and data still points to it, so the buffer
  // stays as it was.
  if (block == nullptr) throw std::bad_alloc();
  memset(block + length, 0, size - length);
  data = block;
  capacity = size;
}

uint32_t CBuffer::SetData(const void* source, uint32_t size) {
  if (source == nullptr) {
    Empty();
    return 0;
  }
  // The two extra bytes are the terminator: 10 bytes of content need 12 and get a block of 256,
  // while 254 need 256 and get 512.
  uint32_t need = size + 2;
  if (capacity >= need) {
    memmove(data, source, size);
    length = size;
    memset(data + size, 0, capacity - size);
    return size;
  }
  uint32_t blockSize = CapacityFor(need);
  auto* block = static_cast<uint8_t*>(calloc(blockSize, 1));
  if (block == nullptr) throw std::bad_alloc();
  // Copying comes before the free, so the source may lie inside the old block.
  memcpy(block, source, size);
  free(data);
  data = block;
  capacity = blockSize;
  length = size;
  return size;
}

uint32_t CBuffer::Append(const void* source, uint32_t size) {
  Reserve(length + size + 2);
  if (size) memmove(data + length, source, size);
  length += size;
  return length;
}

void CBuffer::AppendByte(const uint8_t* byte) {
  Reserve(length + 3);
  data[length++] = *byte;
}

uint32_t CBuffer::Consume(uint32_t count) {
  if (count >= length) {
    Empty();
    return 0;
  }
  length -= count;
  memmove(data, data + count, length);
  // Clears what the move left behind: consuming 3 of 10 bytes leaves 7, and the old bytes 7 to 9
  // would otherwise follow the content.
  memset(data + length, 0, capacity - length);
  return length;
}

void CBuffer::Empty() {
  free(data);
  data = nullptr;
  capacity = length = 0;
}

uint8_t* CBuffer::Detach() {
  uint8_t* block = data;
  data = nullptr;
  capacity = length = 0;
  return block;
}

uint32_t WideLength(const char16_t* text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

void CString::Set(const char16_t* text) {
  if (text == nullptr) text = u"";
  SetData(text, WideLength(text) * 2);
}

void CString::AppendText(const char16_t* text) { Append(text, WideLength(text) * 2); }

const char16_t* CString::GetText() const {
  return data ? reinterpret_cast<const char16_t*>(data) : u"";
}

}  // namespace qor
