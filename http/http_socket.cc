#include "http/http_socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/format.h"
#include "core/utf.h"
#include "http/http_limits.h"
#include "http/http_listener.h"
#include "http/http_parse.h"
#include "platform/clock.h"

namespace {

// The socket is drained in pieces of this size.
constexpr int kReceiveChunk = 1024;
// From this size on a body is offered to the socket without a copy.
constexpr int32_t kDirectSendSize = 16384;

HRESULT FindField(const std::deque<HttpField>& fields, std::u16string_view name,
                  std::u16string& value) {
  value.clear();
  for (const HttpField& field : fields) {
    if (EqualsAsciiNoCase(field.name, name)) {
      value = field.value;
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// One "\t%s: %s\r\n" line per field, each cut at the bounded formatter's limit.
void AppendDebugLines(qor::CString& text, const std::deque<HttpField>& fields) {
  char16_t line[qor::kWsprintfLimit];
  for (const HttpField& field : fields) {
    line[0] = 0;
    qor::wsprintfW(line, u"\t%s: %s\r\n", field.name.c_str(), field.value.c_str());
    text.AppendText(line);
  }
}

// A "Content-Length" above 0 among the response headers.
bool AnnouncesBody(const std::deque<HttpField>& headers) {
  std::u16string value;
  if (FAILED(FindField(headers, u"Content-Length", value))) return false;
  for (char16_t c : value) {
    if (c >= u'1' && c <= u'9') return true;
    if (c != u'0') return false;
  }
  return false;
}

}  // namespace

CAsyncHttpSocket::CAsyncHttpSocket(CAsyncHttpListener* listener) : listener(listener) {
  if (listener) deadline = GetTickCount64() + listener->GetLimits().headerTimeMs;
}

CAsyncHttpSocket::~CAsyncHttpSocket() = default;

void CAsyncHttpSocket::EndConnection() {
  if (phase == Phase::Dispatching) {
    endRequested = true;
    return;
  }
  Close(1);
  if (listener) listener->RemoveConnection(this);
}

void CAsyncHttpSocket::Account() {
  uint64_t now = uint64_t{inBuffer.GetCapacity()} + outBuffer.GetCapacity() + requestBytes;
  if (listener)
    listener->AdjustHeldBytes(static_cast<int64_t>(now) - static_cast<int64_t>(heldBytes));
  heldBytes = now;
}

CAsyncHttpSocket::Step CAsyncHttpSocket::TakeInput(const void* chunk, int size) {
  try {
    // Doubling keeps reading linear; the cap keeps the block within what the current
    // stage may hold, so a declared length alone reserves nothing.
    uint64_t need = uint64_t{inBuffer.GetLength()} + static_cast<uint32_t>(size) + 2;
    if (need > inBuffer.GetCapacity()) {
      uint64_t cap = headersDone ? uint64_t(std::max(contentLength, 0)) + 2
                                 : uint64_t{kMaxHeaderBlock} + kReceiveChunk + 2;
      uint64_t target = std::max(need, std::min(uint64_t{inBuffer.GetCapacity()} * 2, cap));
      uint64_t reserve = headersDone ? 0 : kHeaderBlockReserve;
      if (listener && !listener->HasRoomFor(target - inBuffer.GetCapacity(), reserve))
        return Step::End;
      inBuffer.Reserve(static_cast<uint32_t>(target));
    }
    inBuffer.Append(chunk, static_cast<uint32_t>(size));
    Account();
    if (!headersDone) {
      int64_t end = FindHeaderEnd(inBuffer.GetBuffer(), inBuffer.GetLength());
      if (end < 0) return inBuffer.GetLength() <= kMaxHeaderBlock ? Step::Continue : Step::End;
      if (!ParseHeaderBlock(inBuffer.GetBuffer(), static_cast<size_t>(end), request,
                            contentLength))
        return Step::End;
      inBuffer.Consume(static_cast<uint32_t>(end + 4));
      headersDone = 1;
      // Every field costs about its text twice over (UTF-16) and a node; counted, so
      // that parsed requests waiting for their bodies stay within the budget too.
      requestBytes = uint64_t(end) * 2 + (request.headers.size() + request.params.size()) * 96;
      Account();
      phase = Phase::Body;
      Step step = AfterHeaders();
      if (phase != Phase::Body) return step;
    }
  } catch (const std::bad_alloc&) {
    return Step::End;
  }
  // Compared in 64 bits: the buffer may pass the largest 32-bit length by one chunk.
  int64_t buffered = inBuffer.GetLength();
  if (buffered > contentLength) return Step::End;
  if (buffered < contentLength) return Step::Continue;
  return Dispatch();
}

CAsyncHttpSocket::Step CAsyncHttpSocket::AfterHeaders() {
  if (contentLength > kMaxBodyLength) return AnswerEarly(413, u"Content too large");
  if (listener && listener->BudgetSpent()) return AnswerEarly(503, u"Server busy");
  std::u16string expect;
  if (contentLength > 0 && inBuffer.GetLength() == 0 &&
      SUCCEEDED(FindField(request.headers, u"Expect", expect)) &&
      EqualsAsciiNoCase(expect, u"100-continue")) {
    // The client waits for this before it sends a large body.
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    outBuffer.Append(kContinue, sizeof kContinue - 1);
    SendPending();
  }
  return Step::Continue;
}

CAsyncHttpSocket::Step CAsyncHttpSocket::AnswerEarly(int status, const char16_t* text) {
  phase = Phase::Dispatching;
  try {
    SendJsonReply(status, text);
  } catch (const std::bad_alloc&) {
    endRequested = true;
  }
  return Answered();
}

CAsyncHttpSocket::Step CAsyncHttpSocket::Dispatch() {
  // The budget is looked at once more: other connections may have spent it while
  // this body arrived.
  if (listener && listener->BudgetSpent()) return AnswerEarly(503, u"Server busy");
  phase = Phase::Dispatching;
  uint32_t size = inBuffer.GetLength();
  const char* body = size ? reinterpret_cast<const char*>(inBuffer.GetBuffer()) : nullptr;
  OnRequest(&request, body, size);
  return Answered();
}

CAsyncHttpSocket::Step CAsyncHttpSocket::Answered() {
  phase = Phase::Answering;
  if (endRequested) return Step::End;
  // An answered connection holds no more than its unsent output.
  request = HttpMessage();
  response = HttpMessage();
  inBuffer.Empty();
  requestBytes = 0;
  if (listener) deadline = GetTickCount64() + listener->GetLimits().sendIdleMs;
  SendPending();
  if (PendingOutput() == 0) return ReplyLeft();
  return Step::Continue;
}

CAsyncHttpSocket::Step CAsyncHttpSocket::ReplyLeft() {
  if (peerClosed) return Step::End;
  // Closing with the client's bytes unread would reset the connection and could
  // destroy the reply in the client's buffers; so the sending side goes first, and
  // the socket closes when the client has seen the end.
  ShutDown(SD_SEND);
  phase = Phase::Lingering;
  if (listener) deadline = GetTickCount64() + listener->GetLimits().lingerMs;
  return Pump();
}

CAsyncHttpSocket::Step CAsyncHttpSocket::Pump() {
  // Each chunk is checked as it arrives, so a client that keeps the socket readable
  // cannot grow the buffer past a limit before the drain ends.
  char chunk[kReceiveChunk];
  bool arrived = false;
  for (;;) {
    int received = Receive(chunk, kReceiveChunk, 0);
    if (received < 0) break;
    if (received == 0) {
      // Before the whole request there is nothing to answer; a reply on its way
      // still leaves.
      peerClosed = true;
      return phase == Phase::Answering ? Step::Continue : Step::End;
    }
    // Once the request is answered, whatever else comes is dropped.
    if (phase != Phase::Headers && phase != Phase::Body) continue;
    if (received > kReceiveChunk) received = kReceiveChunk;
    arrived = true;
    if (TakeInput(chunk, received) == Step::End) return Step::End;
  }
  if (arrived && phase == Phase::Body && listener)
    deadline = GetTickCount64() + listener->GetLimits().bodyIdleMs;
  return Step::Continue;
}

void CAsyncHttpSocket::OnReceive(int /*error*/) {
  if (Pump() == Step::End) EndConnection();
}

void CAsyncHttpSocket::OnClose(int error) {
  // The close may be reported while bytes are still unread: a request that arrived
  // whole before the client's half-close is still read and answered.
  if (error == 0 && Pump() == Step::Continue && phase == Phase::Answering) {
    peerClosed = true;
    return;
  }
  EndConnection();
}

void CAsyncHttpSocket::Expire() {
  // A request that arrived whole in the meantime is answered, not cut off.
  if ((phase == Phase::Headers || phase == Phase::Body) && Pump() == Step::Continue &&
      phase != Phase::Headers && phase != Phase::Body) {
    return;
  }
  EndConnection();
}

int CAsyncHttpSocket::ReplyFlags() const {
  // A reply is always followed at once by more of it, the shutdown or the close, so
  // its end and the FIN can leave in one packet. The interim 100 Continue must not
  // wait.
  return phase == Phase::Dispatching || phase == Phase::Answering ? MSG_MORE_W : 0;
}

void CAsyncHttpSocket::SendPending() {
  uint32_t waiting = PendingOutput();
  if (waiting != 0) {
    int offered = waiting > static_cast<uint32_t>(std::numeric_limits<int>::max())
                      ? std::numeric_limits<int>::max()
                      : static_cast<int>(waiting);
    int sent = Send(outBuffer.GetBuffer() + outSent, offered, ReplyFlags());
    if (sent > 0) {
      outSent += static_cast<uint32_t>(sent);
      if (phase == Phase::Answering && listener)
        deadline = GetTickCount64() + listener->GetLimits().sendIdleMs;
      // Sent bytes are dropped from the front only once they are the larger part, so
      // a large reply is moved a bounded number of times, not once per send.
      if (outSent == outBuffer.GetLength()) {
        outBuffer.Empty();
        outSent = 0;
      } else if (outSent >= outBuffer.GetLength() / 2) {
        outBuffer.Consume(outSent);
        outSent = 0;
      }
    }
  }
  Account();
}

void CAsyncHttpSocket::OnSend(int /*error*/) {
  SendPending();
  if (phase == Phase::Answering && PendingOutput() == 0 && ReplyLeft() == Step::End)
    EndConnection();
}

HRESULT CAsyncHttpSocket::GetParameter(std::u16string_view name, std::u16string& value) const {
  return FindField(request.params, name, value);
}

HRESULT CAsyncHttpSocket::GetHeader(std::u16string_view name, std::u16string& value) const {
  return FindField(request.headers, name, value);
}

void CAsyncHttpSocket::AddResponseHeader(std::u16string_view name, std::u16string_view value) {
  response.headers.push_back({std::u16string(name), std::u16string(value)});
}

void CAsyncHttpSocket::AddResponseHeaderNumber(std::u16string_view name, int64_t value) {
  char16_t text[128];
  qor::Format(text, 128, u"%lld", static_cast<long long>(value));
  AddResponseHeader(name, text);
}

int CAsyncHttpSocket::SendFormatted(const char16_t* format, ...) {
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  int length = qor::FormatLengthV(format, args);
  va_end(args);
  if (length <= 0) {
    va_end(copy);
    return -1;
  }
  std::u16string text(static_cast<size_t>(length) + 3, u'\0');
  qor::FormatV(text.data(), text.size(), format, copy);
  va_end(copy);
  char* bytes = qor::WideToUtf8(text.c_str());
  outBuffer.Append(bytes, static_cast<uint32_t>(strlen(bytes)));
  delete[] bytes;
  // No send per line: the header block leaves whole (SendResponseHeaders).
  return 1;
}

int CAsyncHttpSocket::SendResponseHeaders(int status, const char16_t* statusText) {
  std::u16string connection;
  if (FAILED(FindField(response.headers, u"Connection", connection)))
    response.headers.push_front({u"Connection", u"Close"});
  int lines = SendFormatted(u"%s %d %s\r\n", request.version.c_str(), status,
                            statusText ? statusText : u"");
  for (const HttpField& header : response.headers)
    lines += SendFormatted(u"%s: %s\r\n", header.name.c_str(), header.value.c_str());
  outBuffer.Append("\r\n", 2);
  // Every send crosses the whole TCP stack, so a reply leaves in one: a block that
  // announces a body waits for SendBody to take it along.
  if (!AnnouncesBody(response.headers)) OnSend(0);
  return lines + 1;
}

int CAsyncHttpSocket::SendBody(const void* data, int32_t length) {
  if (data != nullptr && length > 0) {
    auto* bytes = static_cast<const uint8_t*>(data);
    // A large body leaves from the caller's memory once nothing waits before it;
    // only what the socket does not take is copied. A small one joins the header
    // block, so that the reply goes in one send.
    if (length >= kDirectSendSize) {
      SendPending();
      if (PendingOutput() == 0) {
        int sent = Send(bytes, length, ReplyFlags());
        if (sent > 0) {
          bytes += sent;
          length -= sent;
        }
      }
    }
    if (length > 0) outBuffer.Append(bytes, static_cast<uint32_t>(length));
  }
  OnSend(0);
  return 1;
}

void CAsyncHttpSocket::OnRequest(HttpMessage* message, const char* /*body*/, uint32_t /*length*/) {
  // Out of memory part-way: the client gets a closed connection, the service goes on.
  try {
    DebugPage(*message);
  } catch (const std::bad_alloc&) {
    EndConnection();
  }
}

void CAsyncHttpSocket::DebugPage(const HttpMessage& message) {
  qor::CString text(u"Debug page (404 -> '");
  text.AppendText(message.path.c_str());
  text.AppendText(u"')\r\n\r\nHeaders:\r\n\r\n");
  AppendDebugLines(text, message.headers);
  text.AppendText(u"\r\n\r\nParams:\r\n\r\n");
  AppendDebugLines(text, message.params);

  AddResponseHeader(u"Connection", u"Close");
  AddResponseHeader(u"Content-Type", u"text/plain; charset=utf-16");
  AddResponseHeaderNumber(u"Content-Length", int64_t{text.GetTextLength()} * 2);
  SendResponseHeaders(404, u"Not Found");

  // UTF-16LE whatever the byte order of the host.
  const char16_t* units = text.GetText();
  std::string bytes(size_t{text.GetTextLength()} * 2, '\0');
  for (size_t i = 0; i < text.GetTextLength(); ++i) {
    bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  outBuffer.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  SendPending();
}
