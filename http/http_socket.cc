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

namespace {

constexpr int kReceiveChunksPerNotification = kReceivedPerNotification / kReceiveChunk;

// A phase's time limit, and what restarts it; every other progress leaves it.
struct PhaseLimit {
  uint32_t HttpLimits::*limit;  // null: none
  bool restartedByInput;
  bool restartedByOutput;
};
// Where a connection in each phase stands for choosing one to end; indexed by Phase.
constexpr Standing kStandingOf[] = {
    Standing::Reading,    // Headers
    Standing::Reading,    // Body
    Standing::Working,    // Waiting
    Standing::Working,    // Dispatching
    Standing::Answering,  // Answering
    Standing::Lingering,  // Lingering
    Standing::None,       // Ended
};
// Indexed by Phase.
constexpr PhaseLimit kPhaseLimits[] = {
    // Headers: from the accept to the end of the header block, however it trickles.
    {&HttpLimits::headerTimeMs, false, false},
    // Body: between two reads of it.
    {&HttpLimits::bodyIdleMs, true, false},
    // Waiting: between two slices of its work, or for a retry.
    {&HttpLimits::waitMs, false, false},
    // Dispatching: within one call.
    {nullptr, false, false},
    // Answering: between two sends that the socket takes.
    {&HttpLimits::sendIdleMs, false, true},
    // Lingering: from the shutdown of the sending side to the client's close.
    {&HttpLimits::lingerMs, false, false},
    // Ended.
    {nullptr, false, false},
};
// A spooled reply is offered to the socket at most this much at a time.
constexpr int kSpoolSendMost = 256 * 1024;
// A reply file gives the socket at most this much per call: a reader that keeps up
// over loopback would otherwise have hundreds of megabytes copied to it in one call.
// The rest leaves when the socket has room again, or after the events that came
// meanwhile (CAsyncHttpListener::SendLater).
constexpr uint64_t kSpoolSentPerCall = 4 * 1024 * 1024;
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
  Enter(Phase::Headers);
}

CAsyncHttpSocket::~CAsyncHttpSocket() = default;

ULONGLONG CAsyncHttpSocket::Now() const { return listener ? listener->Now() : GetTickCount64(); }

void CAsyncHttpSocket::Enter(Phase next) {
  if (next == Phase::Body && phase != Phase::Body) {
    bodyStart = Now();
    bodyBytes = 0;
  }
  phase = next;
  const PhaseLimit& rule = kPhaseLimits[static_cast<int>(next)];
  deadline = rule.limit && listener ? Now() + listener->GetLimits().*rule.limit : 0;
  if (next == Phase::Body && listener) {
    const HttpLimits& limits = listener->GetLimits();
    deadline = std::min<ULONGLONG>(
        deadline, bodyStart + limits.bodyGraceMs + bodyBytes * 1000 / limits.bodyBytesPerSecond);
  }
  if (listener) listener->Stand(this, kStandingOf[static_cast<int>(next)]);
}

void CAsyncHttpSocket::Progressed(bool input) {
  const PhaseLimit& rule = kPhaseLimits[static_cast<int>(phase)];
  if (input ? rule.restartedByInput : rule.restartedByOutput) Enter(phase);
}

void CAsyncHttpSocket::EndConnection() {
  if (phase == Phase::Ended) return;
  Enter(Phase::Ended);
  Close(1);
  AbandonWork();
  reader.Release();
  outBuffer.Empty();
  outSent = 0;
  handlerBytes = 0;
  Account();
  if (listener) listener->RemoveConnection(this);
}

void CAsyncHttpSocket::AbandonWork() {
  if (listener && queued != Queue::None) listener->Unqueue(this);
  work.reset();
  bodyReader.reset();
  response = HttpMessage();
  DropBody();
}

void CAsyncHttpSocket::Account() {
  uint64_t memory =
      reader.HeldBytes() + outBuffer.GetCapacity() + bodyMemory.GetCapacity() + handlerBytes;
  if (listener && memory != heldBytes)
    listener->Hold(this, Pool::Memory, static_cast<int64_t>(memory - heldBytes));
  heldBytes = memory;
  if (listener && spool.Size() != heldSpool) {
    listener->Hold(this, Pool::Spool, static_cast<int64_t>(spool.Size() - heldSpool));
    listener->HoldsSpool(this, spool.Size() > 0);
  }
  heldSpool = spool.Size();
}

bool CAsyncHttpSocket::HoldRequestMemory(uint64_t bytes) {
  // An ended connection is out of the budget already.
  if (phase == Phase::Ended) return bytes <= handlerBytes;
  if (bytes > handlerBytes && listener &&
      !listener->MayGrow(this, Pool::Memory, bytes - handlerBytes))
    return false;
  handlerBytes = bytes;
  Account();
  return true;
}

void CAsyncHttpSocket::ReadInput(bool streamEnded) {
  // Each chunk is handed on as it arrives, so a client that keeps the socket readable
  // cannot grow the input past a limit before the read ends. Input after the request
  // is dropped.
  char chunk[kReceiveChunk];
  bool bodyArrived = false;
  for (int pieces = 0; phase != Phase::Ended && pieces < kReceiveChunksPerNotification; ++pieces) {
    bool request = phase == Phase::Headers || phase == Phase::Body;
    // Past kMaxInputAfterRequest the socket is not read until the reply has left: no
    // receive, so no read notification either. After the client's end of stream only
    // what its buffer holds is left, and it must be read for the close to come.
    if (!request && phase != Phase::Lingering && !streamEnded &&
        droppedInput >= kMaxInputAfterRequest)
      break;
    int received = Receive(chunk, kReceiveChunk, 0);
    if (received < 0) break;
    if (received == 0) {
      peerClosed = true;
      break;
    }
    if (request) {
      TakeInput(chunk, static_cast<size_t>(std::min(received, kReceiveChunk)));
      bodyArrived = bodyArrived || phase == Phase::Body;
    } else if (phase != Phase::Lingering) {
      droppedInput += static_cast<uint64_t>(received);
    }
  }
  if (bodyArrived && phase == Phase::Body) Progressed(true);
  // Before the whole request there is nothing to answer, and after the reply nothing
  // to wait for; a request whose answer is still to be made is dropped with its
  // work, since nobody may be left to read it. A reply on its way still leaves.
  if (peerClosed && phase != Phase::Answering) EndConnection();
}

void CAsyncHttpSocket::TakeInput(const char* data, size_t size) {
  using Status = CHttpRequestReader::Status;
  try {
    for (;;) {
      // The header block may use a reserve beyond the budget, so that a request can
      // still be read, and told 503, while replies have spent it.
      uint64_t growth = reader.GrowthFor(data, size);
      if (growth && listener &&
          !listener->MayGrow(this, Pool::Memory, growth,
                             phase == Phase::Headers ? kHeaderBlockReserve : 0)) {
        EndConnection();
        return;
      }
      size_t used = 0;
      Status status = reader.Take(data, size, used);
      if (phase == Phase::Body) bodyBytes += used;
      data += used;
      size -= used;
      Account();
      switch (status) {
        case Status::NeedMore:
          return;
        case Status::HeadersDone:
          if (!MayServe()) return AnswerEarly(503, u"Server busy");
          Enter(Phase::Body);
          bodyReader = ReadBodyWith(reader.Request(), reader.DeclaredLength());
          reader.SendBodyTo(bodyReader.get());
          // The client waits for this before it sends a large body; a body that has
          // begun to arrive needs no invitation.
          if (reader.ExpectsContinue() && size == 0) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            outBuffer.Append(kContinue, sizeof kContinue - 1);
            SendPending();
            if (phase == Phase::Ended) return;
          }
          break;
        case Status::Complete:
          return Dispatch();
        case Status::Refused:
          if (reader.RefusalStatus() == 0) return EndConnection();
          return AnswerEarly(reader.RefusalStatus(), reader.RefusalText());
      }
    }
  } catch (const std::bad_alloc&) {
    EndConnection();
  }
}

bool CAsyncHttpSocket::MayServe() {
  // A request needs some memory left; an address whose large replies hold more than
  // its share of the spool is told so before another one is made.
  return listener == nullptr ||
         (!listener->OverAQuarter(this, Pool::Spool) && listener->MayServe(this, Pool::Memory, 1));
}

void CAsyncHttpSocket::Dispatch() {
  Enter(Phase::Waiting);
  if (listener == nullptr) return RunSlice();
  if (!listener->MayWait(this)) return AnswerEarly(503, u"Server busy");
  listener->Ready(this);
}

std::unique_ptr<CBodyReader> CAsyncHttpSocket::ReadBodyWith(const HttpMessage& /*request*/,
                                                            uint64_t /*declaredLength*/) {
  return nullptr;
}

void CAsyncHttpSocket::Continue(std::unique_ptr<CRequestWork> next) { work = std::move(next); }

bool CAsyncHttpSocket::SliceOver() const { return listener && listener->SliceOver(); }

void CAsyncHttpSocket::RunSlice() {
  if (phase != Phase::Waiting) return;
  Enter(Phase::Dispatching);
  if (work == nullptr) {
    // The budget is looked at once more: other connections may have spent it while
    // this body arrived, or while the request waited.
    if (!MayServe()) return AnswerEarly(503, u"Server busy");
    OnRequest(&reader.Request(), reader.Body(), reader.BodyLength());
    if (phase == Phase::Ended) return;
    if (work == nullptr) return Answered();
  }
  StepWork();
}

void CAsyncHttpSocket::StepWork() {
  CRequestWork::Next next = SliceOver() ? CRequestWork::Next::More : work->Step(*this);
  // Without a listener to hand out slices and retries, the work runs to its end.
  while (listener == nullptr && phase != Phase::Ended && next != CRequestWork::Next::Done)
    next = work->Step(*this);
  if (phase == Phase::Ended) return;
  switch (next) {
    case CRequestWork::Next::Done:
      work.reset();
      return Answered();
    case CRequestWork::Next::More:
      Enter(Phase::Waiting);
      return listener->Ready(this);
    case CRequestWork::Next::Retry:
      Enter(Phase::Waiting);
      return listener->RetryLater(this);
  }
}

void CAsyncHttpSocket::AnswerEarly(int status, const char16_t* text) {
  Enter(Phase::Dispatching);
  try {
    SendJsonReply(status, text);
  } catch (const std::bad_alloc&) {
    return EndConnection();
  }
  if (phase != Phase::Ended) Answered();
}

void CAsyncHttpSocket::Answered() {
  // An answered connection holds no more than its unsent output.
  reader.Release();
  bodyReader.reset();
  response = HttpMessage();
  handlerBytes = 0;
  Enter(Phase::Answering);
  SendPending();
  if (phase == Phase::Answering && PendingOutput() == 0) ReplyLeft();
}

void CAsyncHttpSocket::ReplyLeft() {
  if (peerClosed) return EndConnection();
  // Closing with the client's bytes unread would reset the connection and could
  // destroy the reply in the client's buffers; so the sending side goes first, and
  // the socket closes when the client has seen the end.
  ShutDown(SD_SEND);
  Enter(Phase::Lingering);
  // Input left unread while the reply left: only a receive brings its notification.
  if (droppedInput >= kMaxInputAfterRequest) ReadInput(false);
}

// WSAESHUTDOWN: the client's close waits behind the bytes still unread.
void CAsyncHttpSocket::OnReceive(int error) { ReadInput(error == WSAESHUTDOWN); }

void CAsyncHttpSocket::OnClose(int error) {
  // The close may be reported while bytes are still unread; a reply on its way still
  // leaves after the client's half-close.
  if (error == 0) {
    ReadInput(true);
    peerClosed = true;
    if (phase == Phase::Answering) return;
  }
  EndConnection();
}

void CAsyncHttpSocket::Expire(ULONGLONG now) {
  // What arrived meanwhile may complete the request or restart its limit.
  if (phase == Phase::Headers || phase == Phase::Body) ReadInput(false);
  if (phase == Phase::Ended || deadline == 0 || deadline > now) return;
  // Nothing of an answer has left while its work waits, so the client is told.
  if (phase == Phase::Waiting) {
    AbandonWork();
    return AnswerEarly(503, u"Server busy");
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
  if (phase == Phase::Ended) return;
  uint32_t waiting = outBuffer.GetLength() - outSent;
  if (waiting != 0) {
    int offered = waiting > static_cast<uint32_t>(std::numeric_limits<int>::max())
                      ? std::numeric_limits<int>::max()
                      : static_cast<int>(waiting);
    int sent = Send(outBuffer.GetBuffer() + outSent, offered, ReplyFlags());
    if (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return EndConnection();
    if (sent > 0) {
      outSent += static_cast<uint32_t>(sent);
      Sent(sent);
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
  // A body made before its header block waits for the block; one that has had its
  // part of this message waits for its turn.
  for (uint64_t taken = 0;
       headWritten && outBuffer.GetLength() == 0 && spool.Left() > 0 && queued != Queue::Send;) {
    if (taken >= kSpoolSentPerCall) {
      if (listener) listener->SendLater(this);
      break;
    }
    int offered = static_cast<int>(std::min<uint64_t>(spool.Left(), kSpoolSendMost));
    int sent = SendFile(spool.File(), spool.Sent(), offered);
    // The client is gone, or the file gave less than it holds: no later send
    // notification would finish the reply.
    if (sent == 0 || (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) return EndConnection();
    if (sent > 0) {
      spool.Advance(static_cast<uint64_t>(sent));
      Sent(sent);
      taken += static_cast<uint64_t>(sent);
    }
    // A send that took less than it was offered found the socket full; the next send
    // notification says when it takes more. One that took all (a window of the file,
    // say) may leave room, and no notification would come.
    if (sent < offered) break;
  }
  // The file vanishes once all of it has left.
  if (spool.Size() > 0 && spool.Left() == 0) spool.Close();
  Account();
}

void CAsyncHttpSocket::Sent(int count) {
  if (phase == Phase::Dispatching || phase == Phase::Answering) replySent += count;
  Progressed(false);
}

void CAsyncHttpSocket::OnSend(int /*error*/) {
  if (phase == Phase::Ended) return;
  SendPending();
  if (phase == Phase::Answering && PendingOutput() == 0) ReplyLeft();
}

HRESULT CAsyncHttpSocket::GetParameter(std::u16string_view name, std::u16string& value) const {
  return FindField(reader.Request().params, name, value);
}

HRESULT CAsyncHttpSocket::GetHeader(std::u16string_view name, std::u16string& value) const {
  return FindField(reader.Request().headers, name, value);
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
  if (phase == Phase::Ended) return -1;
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
  int lines = SendFormatted(u"%s %d %s\r\n", reader.Request().version.c_str(), status,
                            statusText ? statusText : u"");
  for (const HttpField& header : response.headers)
    lines += SendFormatted(u"%s: %s\r\n", header.name.c_str(), header.value.c_str());
  outBuffer.Append("\r\n", 2);
  headWritten = true;
  // A body that AppendBody made follows the block; a small one in the same send.
  if (bodyMemory.GetLength() > 0) {
    outBuffer.Append(bodyMemory.GetBuffer(), bodyMemory.GetLength());
    bodyMemory.Empty();
  }
  // Every send crosses the whole TCP stack, so a reply leaves in one: a block that
  // announces a body still to come waits for SendBody to take it along.
  if (spool.Size() > 0 || !AnnouncesBody(response.headers)) OnSend(0);
  return lines + 1;
}

int CAsyncHttpSocket::SendBody(const void* data, int32_t length) {
  if (phase == Phase::Ended) return 1;
  if (data != nullptr && length > kSpoolThreshold && listener &&
      !listener->GetSpoolFolder().empty()) {
    if (!SpoolBody(data, static_cast<size_t>(length))) return RefuseSpooledBody();
  } else if (data != nullptr && length > 0) {
    auto* bytes = static_cast<const uint8_t*>(data);
    // A large body leaves from the caller's memory once nothing waits before it;
    // only what the socket does not take is copied. A small one joins the header
    // block, so that the reply goes in one send.
    if (length >= kDirectSendSize) {
      SendPending();
      if (phase == Phase::Ended) return 1;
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

int CAsyncHttpSocket::RefuseSpooledBody() {
  DropBody();
  // Nothing of the reply has left yet (a header block that announces a body waits
  // for it), so a refusal takes its place; otherwise the reply cannot be finished.
  if (replySent > 0 || outSent > 0) {
    EndConnection();
    return 1;
  }
  outBuffer.Empty();
  response = HttpMessage();
  SendJsonReply(503, u"Server busy");
  return 1;
}

bool CAsyncHttpSocket::AppendBody(const void* data, size_t size) {
  if (phase == Phase::Ended) return false;
  bool spooling = listener && !listener->GetSpoolFolder().empty();
  if (spool.Size() > 0 || (spooling && bodyMemory.GetLength() + size > kSpoolThreshold)) {
    if (SpoolBody(data, size)) return true;
    DropBody();
    return false;
  }
  uint64_t need = uint64_t{bodyMemory.GetLength()} + size + 2;
  if (need > UINT32_MAX) {
    DropBody();
    return false;
  }
  if (need > bodyMemory.GetCapacity()) {
    // Doubling keeps the copies of a body made in many pieces linear.
    uint64_t target = std::max(need, uint64_t{bodyMemory.GetCapacity()} * 2);
    if (spooling)
      target = std::min<uint64_t>(target, std::max<uint64_t>(need, kSpoolThreshold + 2));
    target = std::min<uint64_t>(target, UINT32_MAX - 256);
    uint64_t growth =
        qor::CBuffer::CapacityFor(static_cast<uint32_t>(target)) - bodyMemory.GetCapacity();
    if (listener && !listener->MayGrow(this, Pool::Memory, growth)) {
      DropBody();
      return false;
    }
    bodyMemory.Reserve(static_cast<uint32_t>(target));
  }
  bodyMemory.Append(data, static_cast<uint32_t>(size));
  Account();
  return true;
}

bool CAsyncHttpSocket::SpoolBody(const void* data, size_t size) {
  uint64_t more = uint64_t{bodyMemory.GetLength()} + size;
  // A new reply file is refused to an address over a quarter of the files' budget, as
  // a new request is, and when as many are open as descriptors allow; one under way
  // only has to find room.
  bool admitted = spool.Size() > 0
                      ? listener->MayGrow(this, Pool::Spool, more)
                      : listener->MayOpenReplyFile() && listener->MayServe(this, Pool::Spool, more);
  const char16_t* folder = listener->GetSpoolFolder().c_str();
  if (!admitted ||
      (bodyMemory.GetLength() > 0 &&
       !spool.Append(folder, bodyMemory.GetBuffer(), bodyMemory.GetLength())) ||
      !spool.Append(folder, data, static_cast<uint32_t>(size))) {
    Account();
    return false;
  }
  bodyMemory.Empty();
  Account();
  return true;
}

void CAsyncHttpSocket::DropBody() {
  bodyMemory.Empty();
  spool.Close();
  Account();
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
