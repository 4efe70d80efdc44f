#include "api/json_parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/http_socket.h"

namespace {

// Keeps the block behind it aligned as malloc's own.
constexpr size_t kSizeHeader = alignof(std::max_align_t);
static_assert(kSizeHeader >= sizeof(size_t));
// The connection is told of the bytes held in steps of this, not at every value.
constexpr uint64_t kHoldStep = 64 * 1024;

thread_local CJsonMemoryLimit* current = nullptr;

uint64_t RoundUpToStep(uint64_t bytes) { return (bytes + kHoldStep - 1) / kHoldStep * kHoldStep; }

struct Input {
  const char* next;
  size_t left;
  const CJsonMemoryLimit* limit;
};

// Hands Jansson the text piece by piece; an error once the limit has refused, so
// that the rest is not read. Jansson goes on reading a string whose buffer could
// not grow.
size_t FeedParser(void* buffer, size_t size, void* data) {
  auto* input = static_cast<Input*>(data);
  if (input->limit && input->limit->GetRefusal() != CJsonMemoryLimit::Refusal::None)
    return static_cast<size_t>(-1);
  size_t n = input->left < size ? input->left : size;
  memcpy(buffer, input->next, n);
  input->next += n;
  input->left -= n;
  return n;
}

}  // namespace

// Jansson must allocate with these from its first value on, before main.
const bool CJsonMemoryLimit::installed = (json_set_alloc_funcs(Allocate, Free), true);

CJsonMemoryLimit::CJsonMemoryLimit(uint64_t maxBytes, uint32_t maxAllocations,
                                   CAsyncHttpSocket* connection)
    : maxBytes(maxBytes), maxAllocations(maxAllocations), connection(connection), outer(current) {
  current = this;
}

CJsonMemoryLimit::~CJsonMemoryLimit() {
  current = outer;
  if (connection && held) connection->HoldRequestMemory(0);
}

CJsonMemoryLimit* CJsonMemoryLimit::Current() { return current; }

bool CJsonMemoryLimit::Admit(uint64_t bytes) {
  if (refusal != Refusal::None) return false;
  if (allocations == maxAllocations || live + bytes > maxBytes) {
    refusal = Refusal::TooLarge;
    return false;
  }
  if (connection && live + bytes > held) {
    uint64_t more = RoundUpToStep(live + bytes);
    if (!connection->HoldRequestMemory(more)) {
      refusal = Refusal::NoRoom;
      return false;
    }
    held = more;
  }
  ++allocations;
  live += bytes;
  if (live > peak) peak = live;
  return true;
}

void CJsonMemoryLimit::Release(uint64_t bytes) {
  // A block from before this limit may be freed under it.
  live = bytes < live ? live - bytes : 0;
  // Given back once a few steps are free, so that a value freed and made again does
  // not call the connection each time.
  if (connection && held > RoundUpToStep(live) + 2 * kHoldStep) {
    held = RoundUpToStep(live);
    connection->HoldRequestMemory(held);
  }
}

void* CJsonMemoryLimit::Allocate(size_t size) {
  if (size > SIZE_MAX - kSizeHeader) return nullptr;
  const size_t total = size + kSizeHeader;
  if (current && !current->Admit(total)) return nullptr;
  auto* block = static_cast<unsigned char*>(malloc(total));
  if (!block) {
    if (current) current->Release(total);
    return nullptr;
  }
  memcpy(block, &size, sizeof size);
  return block + kSizeHeader;
}

void CJsonMemoryLimit::Free(void* pointer) {
  if (!pointer) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kSizeHeader;
  size_t size;
  memcpy(&size, block, sizeof size);
  if (current) current->Release(size + kSizeHeader);
  free(block);
}

json_t* ParseJson(const char* text) { return text ? ParseJson(text, strlen(text)) : nullptr; }

json_t* ParseJson(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  const CJsonMemoryLimit* limit = CJsonMemoryLimit::Current();
  Input input{text, length, limit};
  json_error_t error;
  json_t* document = json_load_callback(FeedParser, &input, 0, &error);
  // A document built around a refused allocation may lack a part of it.
  if (document && limit && limit->GetRefusal() != CJsonMemoryLimit::Refusal::None) {
    json_decref(document);
    return nullptr;
  }
  return document;
}
