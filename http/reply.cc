#include "http/reply.h"

#include <algorithm>
#include <limits>

#include "http/http_limits.h"
#include "net/async_socket.h"
#include "platform/file.h"

namespace {

// A reply file is offered to the socket at most this much at a time.
constexpr int kFileSendMost = 256 * 1024;
// A reply file gives the socket at most this much per call: a reader that keeps up
// over loopback would otherwise have hundreds of megabytes copied to it in one call.
// The rest leaves when the socket has room again, or after the events that came
// meanwhile.
constexpr uint64_t kFileSentPerCall = 4 * 1024 * 1024;

}  // namespace

void CHttpReply::EndHead() {
  headWritten = true;
  reserved = 0;  // the body is whole: it holds what it is
  // A body made in memory joins the head, so that a small reply leaves in one send.
  if (body.GetLength() > 0) {
    output.Append(body.GetBuffer(), body.GetLength());
    body.Empty();
  }
}

bool CHttpReply::AppendBody(const void* data, size_t size, CReplyRoom& room) {
  const char16_t* folder = room.Folder();
  bool spooling = folder != nullptr && folder[0] != 0;
  if (fileSize > 0 || (spooling && body.GetLength() + size > kSpoolThreshold)) {
    if (AppendToFile(data, size, room)) return true;
    DropBody();
    return false;
  }
  uint64_t need = uint64_t{body.GetLength()} + size + 2;
  if (need > UINT32_MAX) {
    DropBody();
    return false;
  }
  if (need > body.GetCapacity()) {
    // Doubling keeps the copies of a body made in many pieces linear.
    uint64_t target = std::max(need, uint64_t{body.GetCapacity()} * 2);
    if (spooling)
      target = std::min<uint64_t>(target, std::max<uint64_t>(need, kSpoolThreshold + 2));
    target = std::min<uint64_t>(target, UINT32_MAX - 256);
    uint64_t growth = qor::CBuffer::CapacityFor(static_cast<uint32_t>(target)) - body.GetCapacity();
    if (!room.MoreMemory(growth)) {
      DropBody();
      return false;
    }
    body.Reserve(static_cast<uint32_t>(target));
  }
  body.Append(data, static_cast<uint32_t>(size));
  return true;
}

bool CHttpReply::AppendToFile(const void* data, size_t size, CReplyRoom& room) {
  uint64_t more = uint64_t{body.GetLength()} + size;
  // A new file must be admitted, unless room was reserved for it; one under way only
  // has to find room beyond what was reserved.
  uint64_t beyond = fileSize + more > reserved ? fileSize + more - std::max(fileSize, reserved) : 0;
  if (reserved > 0 ? beyond > 0 && !room.MoreFile(beyond)
                   : !(fileSize > 0 ? room.MoreFile(more) : room.NewFile(more)))
    return false;
  const char16_t* folder = room.Folder();
  if ((body.GetLength() > 0 && !WriteFileBytes(folder, body.GetBuffer(), body.GetLength())) ||
      !WriteFileBytes(folder, data, static_cast<uint32_t>(size)))
    return false;
  body.Empty();
  return true;
}

bool CHttpReply::WriteFileBytes(const char16_t* folder, const void* data, uint32_t size) {
  if (file == INVALID_HANDLE_VALUE) file = CreateTemporaryFile(folder);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE || !WriteFile(file, data, size, &written, nullptr) ||
      written != size) {
    CloseFile();
    return false;
  }
  fileSize += size;
  return true;
}

void CHttpReply::CloseFile() {
  // Freeing a large file's blocks is not the network thread's work.
  DiscardTemporaryFile(file);
  file = INVALID_HANDLE_VALUE;
  fileSize = fileSent = 0;
}

void CHttpReply::DropBody() {
  body.Empty();
  CloseFile();
  reserved = 0;
}

void CHttpReply::DropOutput() {
  output.Empty();
  outputSent = 0;
}

void CHttpReply::Clear() {
  headers.clear();
  DropOutput();
  DropBody();
}

CHttpReply::Sent CHttpReply::SendTo(CAsyncSocketEx& socket, int flags, bool withFile,
                                    uint64_t& taken) {
  uint32_t waiting = output.GetLength() - outputSent;
  if (waiting != 0) {
    int offered = waiting > static_cast<uint32_t>(std::numeric_limits<int>::max())
                      ? std::numeric_limits<int>::max()
                      : static_cast<int>(waiting);
    int sent = socket.Send(output.GetBuffer() + outputSent, offered, flags);
    if (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return Sent::Failed;
    if (sent > 0) {
      outputSent += static_cast<uint32_t>(sent);
      taken += static_cast<uint64_t>(sent);
      // Sent bytes are dropped from the front only once they are the larger part, so
      // a large reply is moved a bounded number of times, not once per send.
      if (outputSent == output.GetLength()) {
        DropOutput();
      } else if (outputSent >= output.GetLength() / 2) {
        output.Consume(outputSent);
        outputSent = 0;
      }
    }
  }
  // The file follows the head that announces it, and the output before it.
  Sent result = Sent::Blocked;
  for (uint64_t fromFile = 0;
       withFile && headWritten && output.GetLength() == 0 && fileSent < fileSize;) {
    if (fromFile >= kFileSentPerCall) {
      result = Sent::Later;
      break;
    }
    int offered = static_cast<int>(std::min<uint64_t>(fileSize - fileSent, kFileSendMost));
    int sent = socket.SendFile(file, fileSent, offered);
    // The client is gone, or the file gave less than it holds: no later send
    // notification would finish the reply.
    if (sent == 0 || (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return Sent::Failed;
    if (sent > 0) {
      fileSent += static_cast<uint64_t>(sent);
      taken += static_cast<uint64_t>(sent);
      fromFile += static_cast<uint64_t>(sent);
    }
    // A send that took less than it was offered found the socket full; the next send
    // notification says when it takes more. One that took all (a window of the file,
    // say) may leave room, and no notification would come.
    if (sent < offered) break;
  }
  // The file vanishes once all of it has left.
  if (fileSize > 0 && fileSent == fileSize) CloseFile();
  return result;
}
