// CHttpReply: one response as it is made and as it leaves: its headers, the bytes
// that wait for the socket, and a body made before its head, which stays in memory up
// to kSpoolThreshold and goes on in a temporary file beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/buffer.h"
#include "http/http_message.h"
#include "platform/win_types.h"

class CAsyncSocketEx;

// Where a reply's body may grow; its connection answers from its listener's budgets.
class CReplyRoom {
 public:
  // The folder for reply files (ending in a separator); empty: a body stays in memory.
  virtual const char16_t* Folder() = 0;
  // `more` bytes of memory.
  virtual bool MoreMemory(uint64_t more) = 0;
  // A new reply file of `size` bytes, or `more` bytes onto the one there is.
  virtual bool NewFile(uint64_t size) = 0;
  virtual bool MoreFile(uint64_t more) = 0;

 protected:
  ~CReplyRoom() = default;
};

// Owns its buffers and its file, which vanishes when it is closed. The output leaves
// first, then the file, once the head that announces it has been written: the same
// chain whichever part the body is in. Network thread only.
class CHttpReply {
 public:
  // What a Send left to do.
  enum class Sent {
    Blocked,  // the socket is full, or nothing waits: a send notification follows
    Later,    // it took as much as one call gives it; the rest after other events
    Failed,   // the client is gone: nothing more can leave
  };

  CHttpReply() = default;
  CHttpReply(const CHttpReply&) = delete;
  CHttpReply& operator=(const CHttpReply&) = delete;
  ~CHttpReply() { CloseFile(); }

  std::deque<HttpField>& Headers() { return headers; }

  // Bytes onto the output, behind those that wait.
  void Write(const void* data, size_t size) { output.Append(data, static_cast<uint32_t>(size)); }
  // The head is written: a body made before it follows it from here on.
  void EndHead();

  // A body made piece by piece before its head, in memory and past kSpoolThreshold
  // (when `room` gives a folder) in a file. False when it finds no room: the body
  // made so far is then dropped.
  bool AppendBody(const void* data, size_t size, CReplyRoom& room);
  // `size` bytes onto the body's file, which is made for them if there is none.
  bool AppendToFile(const void* data, size_t size, CReplyRoom& room);
  uint64_t BodySize() const { return body.GetLength() + fileSize; }
  void DropBody();
  // Room for a file body of `size` bytes, granted in advance: it counts as held until
  // the head is written, and the file grows within it without asking again.
  void Reserve(uint64_t size) { reserved = size; }

  // Offers what waits to `socket`, output first, then (`withFile`) the file: as much
  // as it takes, the file at most kFileSentPerCall. `taken` adds up what it took.
  Sent SendTo(CAsyncSocketEx& socket, int flags, bool withFile, uint64_t& taken);
  // Bytes written and not yet taken by the socket.
  uint64_t Pending() const { return output.GetLength() - outputSent + (fileSize - fileSent); }
  // Whether some of the output has left and is not yet dropped from it.
  bool OutputBegun() const { return outputSent > 0; }

  // Memory held: the output's block and the body's.
  uint64_t MemoryHeld() const { return uint64_t{output.GetCapacity()} + body.GetCapacity(); }
  // Bytes held in the file, or reserved for it.
  uint64_t FileHeld() const { return fileSize > reserved ? fileSize : reserved; }
  // Drops the output (and the count of it sent).
  void DropOutput();
  // Drops everything: headers, output, body.
  void Clear();

 private:
  void CloseFile();
  bool WriteFileBytes(const char16_t* folder, const void* data, uint32_t size);

  std::deque<HttpField> headers;
  qor::CBuffer output;  // waiting for the socket, which has taken outputSent bytes
  uint32_t outputSent = 0;
  qor::CBuffer body;  // made before the head; joins the output behind it
  bool headWritten = false;
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t fileSize = 0;
  uint64_t fileSent = 0;
  uint64_t reserved = 0;  // for the file, until the head is written
};
