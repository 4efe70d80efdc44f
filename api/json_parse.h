// Request JSON, read with Jansson: the reference the streaming notes body parser is
// held to. Replies are written as text (http/json_reply.h).
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class CAsyncHttpSocket;

// Parses a UTF-8 document whose top level is an object or an array, with nothing
// but white space after it; invalid UTF-8 and "\u0000" in strings are refused. Null
// on any failure, and for a null `text`. The caller releases the result.
json_t* ParseJson(const char* text);
// The same over exactly `length` bytes, so that a zero byte inside them is an error
// rather than the end of the document.
json_t* ParseJson(const char* text, size_t length);

struct JsonReleaser {
  void operator()(json_t* value) const { json_decref(value); }
};
// Owns one reference to a document.
using JsonPtr = std::unique_ptr<json_t, JsonReleaser>;

// What parsing a body of `length` bytes may take. A string needs up to three times
// its length while it is read: the parser's buffer doubles past it, then the string
// is copied out. The slack covers a small body's fixed costs.
constexpr uint64_t kJsonSlackBytes = 1024 * 1024;
constexpr uint64_t JsonMemoryCap(size_t length) { return 3 * uint64_t{length} + kJsonSlackBytes; }
// Values cost about 0.25 to 0.5 us each to build and free; under the memory cap alone
// a body of small ones could take half a second of the network thread. A body the
// service stores needs a few dozen.
constexpr uint32_t kMaxJsonAllocations = 128 * 1024;

// Counts what Jansson allocates on this thread while it lives, and refuses what
// would pass its limits: from the first refusal on every allocation fails and
// ParseJson stops reading, so an oversized document is given up at once, not read
// to its end. The bytes held are also held on `connection`, in its memory budget,
// until the object ends. Lives on the stack of the thread that parses; a later one
// on the same thread takes over until it ends.
class CJsonMemoryLimit {
 public:
  enum class Refusal {
    None,
    TooLarge,  // past the bytes or the allocations allowed
    NoRoom,    // the connection's budget could not take more
  };

  CJsonMemoryLimit(uint64_t maxBytes, uint32_t maxAllocations,
                   CAsyncHttpSocket* connection = nullptr);
  ~CJsonMemoryLimit();
  CJsonMemoryLimit(const CJsonMemoryLimit&) = delete;
  CJsonMemoryLimit& operator=(const CJsonMemoryLimit&) = delete;

  Refusal GetRefusal() const { return refusal; }
  uint64_t GetPeakBytes() const { return peak; }
  uint32_t GetAllocations() const { return allocations; }

  // The limit of the calling thread, or null.
  static CJsonMemoryLimit* Current();

 private:
  // Jansson's allocation functions, for every thread: each block carries its size,
  // so that a free can be counted. So a text from json_dumps goes back through
  // Jansson's free function (json_get_alloc_funcs), never to free().
  static void* Allocate(size_t size);
  static void Free(void* block);
  static const bool installed;

  bool Admit(uint64_t bytes);
  void Release(uint64_t bytes);

  uint64_t maxBytes;
  uint32_t maxAllocations;
  CAsyncHttpSocket* connection;
  CJsonMemoryLimit* outer;  // the thread's limit before this one
  Refusal refusal = Refusal::None;
  uint64_t live = 0;
  uint64_t peak = 0;
  uint64_t held = 0;  // what the connection holds for us
  uint32_t allocations = 0;
};
