// CHttpRequestReader: one HTTP/1.1 request, read from bytes handed in chunk by chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.h"
#include "http/http_limits.h"
#include "http/http_message.h"

// What a parsed message takes of the heap: the blocks of its texts that outgrew their
// inline room, and a node for each field.
uint64_t HeapBytes(const HttpMessage& message);

// Takes a request's body piece by piece as it arrives, in place of the reader keeping
// it whole: a handler that reads its body as a stream (a parser) needs none of it
// kept.
class CBodyReader {
 public:
  virtual ~CBodyReader() = default;
  virtual void Take(const char* data, size_t size) = 0;
};

// What a reader asks before it takes memory for the bytes it is given.
class CReaderRoom {
 public:
  // Whether it may hold `bytes` more.
  virtual bool MayHold(uint64_t bytes) = 0;

 protected:
  ~CReaderRoom() = default;
};

// Owns the parsed request, its body and the bytes it still needs of what it was
// given. It does no I/O and knows no clock and no memory budget: the connection
// hands it bytes with the room they may take, and acts on what it says. The same
// bytes give the same outcome however they are split. One thread at a time.
class CHttpRequestReader {
 public:
  enum class Status {
    NeedMore,     // every byte offered was taken and the request goes on
    HeadersDone,  // the header block is parsed; the body, if any, comes next
    Complete,     // the request is whole: Request() and Body()
    Refused,      // answer RefusalStatus() and RefusalText(); no answer for status 0
    NoRoom,       // nothing was taken: the room refused the memory the bytes need
  };

  // `maxBody` bounds a body, declared or chunked: past it the request gets 413.
  explicit CHttpRequestReader(uint32_t maxBody = kMaxBodyLength) : maxBody(maxBody) {}

  // Takes bytes from the front of `data` up to the request's next step and sets
  // `used` to their number; the bytes behind a complete request are not taken.
  // Before it grows, it asks `room` (when given) once for all the memory taking them
  // may allocate: its byte block's growth, and when they end the header block, the
  // most its parse can take. HeadersDone is said once; after Complete or Refused
  // nothing more is taken and the same is said again. Throws std::bad_alloc when
  // memory runs out.
  Status Take(const char* data, size_t size, size_t& used, CReaderRoom* room = nullptr);

  // What the reader holds: its byte block and the parsed request.
  uint64_t HeldBytes() const { return buffer.GetCapacity() + requestBytes; }
  uint32_t BufferCapacity() const { return buffer.GetCapacity(); }

  HttpMessage& Request() { return request; }
  const HttpMessage& Request() const { return request; }
  // Once the header block is done: whether the client waits for "100 Continue"
  // before it sends a body that is still to come.
  bool ExpectsContinue() const { return expectContinue; }
  // Once the header block is done: the body goes to `sink` as it arrives (decoded,
  // when chunked) instead of being kept; Body() is then empty. Not owned.
  void SendBodyTo(CBodyReader* sink) { bodySink = sink; }
  // Once Complete: null when empty, else followed by two zero bytes.
  const char* Body() const;
  uint32_t BodyLength() const { return stage == Stage::Complete ? buffer.GetLength() : 0; }
  int RefusalStatus() const { return refusalStatus; }
  const char16_t* RefusalText() const { return refusalText; }

  // Frees the request and every byte held, and forgets the body's sink; the outcome
  // stays.
  void Release();

 private:
  enum class Stage {
    Headers,
    Body,            // `remaining` bytes of a declared length
    ChunkSize,       // hexadecimal digits of a chunk's size
    ChunkExtension,  // the rest of the size line, ignored
    ChunkSizeEnd,    // a CR was seen: the line feed must follow
    ChunkData,       // `remaining` bytes of the chunk
    ChunkDataEnd,    // the line end after a chunk's data
    ChunkDataEndLf,  // its CR was seen
    TrailerStart,    // the start of a trailer line, or of the empty last line
    Trailer,         // a trailer field, ignored
    TrailerLf,       // a trailer line's CR was seen
    TrailerEndLf,    // the last line's CR was seen
    Complete,
    Refused,
  };

  // Where the header block stands: offsets into the block while it arrives.
  struct HeaderState {
    uint32_t blockStart = 0;   // where it starts, past empty lines
    uint32_t lineStart = 0;    // where the line being read starts
    uint32_t fields = 0;       // lines after the request line
    uint32_t requestLine = 0;  // bytes of the request line, once it has ended
  };
  // How far bytes handed in take the header block, worked out before they are taken.
  struct HeaderScan {
    enum class End { None, Block, TooLarge, TooManyFields };
    HeaderState state;
    size_t taken = 0;  // bytes of the data up to the end, or all of them
    End end = End::None;
  };
  HeaderScan ScanHeaderBlock(const char* data, size_t size) const;
  Status TakeHeaderBlock(const HeaderScan& scan, const char* data, size_t& used);
  Status EndHeaderBlock();
  Status TakeChunked(const char* data, size_t size, size_t& used);
  Status Refuse(int status, const char16_t* text);
  // The body block's room for `size` more bytes, reserved at once, so that appends
  // within one Take never move the block again.
  uint32_t ReserveTarget(size_t size) const;
  // Body bytes: to the sink, or onto the block.
  void TakeBody(const char* data, size_t size);
  // Body bytes taken so far.
  uint64_t BodyTaken() const { return bodySink ? sentToSink : buffer.GetLength(); }

  uint32_t maxBody;
  Stage stage = Stage::Headers;
  qor::CBuffer buffer;  // the header block while it arrives, then the body
  HttpMessage request;
  uint64_t requestBytes = 0;  // what the parsed request takes in memory
  HeaderState header;
  uint64_t remaining = 0;    // body: bytes still to come of the length or chunk
  uint32_t lineBytes = 0;    // chunked: bytes of the size line or of the trailers
  uint64_t framingLeft = 0;  // chunked: bytes of framing still allowed
  bool sizeDigits = false;   // chunked: the size line has its first digit
  bool expectContinue = false;
  CBodyReader* bodySink = nullptr;
  uint64_t sentToSink = 0;
  int refusalStatus = 0;
  const char16_t* refusalText = nullptr;
};
