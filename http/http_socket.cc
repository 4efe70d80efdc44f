#include "http/http_socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "core/format.h"
#include "core/utf.h"
#include "http/http_parse.h"
#include "http/json_reply.h"
#include "platform/clock.h"

namespace {

constexpr int kReceiveChunksPerNotification = kReceivedPerNotification / kReceiveChunk;
// From this size on a body is offered to the socket without a copy.
constexpr int32_t kDirectSendSize = 16384;

using Phase = CAsyncHttpSocket::Phase;

// What each phase means for the connection's time and place.
struct PhaseRule {
  Phase phase;
  uint32_t HttpLimits::*limit;  // its time limit; null: none
  bool restartedByInput;        // the limit counts from the last read of the request
  bool restartedByOutput;       // the limit counts from the last send the socket took
  Standing standing;            // where it stands for choosing one to end
};
constexpr PhaseRule kPhases[] = {
    // From the accept to the end of the header block, however it trickles.
    {Phase::Headers, &HttpLimits::headerTimeMs, false, false, Standing::Reading},
    // Between two reads of the body.
    {Phase::Body, &HttpLimits::bodyIdleMs, true, false, Standing::Reading},
    // Between two slices of its work, or for a retry.
    {Phase::Waiting, &HttpLimits::waitMs, false, false, Standing::Working},
    // Within one call.
    {Phase::Dispatching, nullptr, false, false, Standing::Working},
    // Between two sends that the socket takes.
    {Phase::Answering, &HttpLimits::sendIdleMs, false, true, Standing::Answering},
    // From the shutdown of the sending side to the client's close.
    {Phase::Lingering, &HttpLimits::lingerMs, false, false, Standing::Lingering},
    {Phase::Ended, nullptr, false, false, Standing::None},
};
constexpr bool PhasesInOrder() {
  for (size_t i = 0; i < std::size(kPhases); ++i)
    if (static_cast<size_t>(kPhases[i].phase) != i) return false;
  return std::size(kPhases) == static_cast<size_t>(Phase::Ended) + 1;
}
static_assert(PhasesInOrder(), "kPhases holds each phase once, in the order of Phase");

const PhaseRule& RuleOf(Phase phase) { return kPhases[static_cast<int>(phase)]; }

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

// The reply's room is the listener's budgets, as this connection's address may use
// them; without a listener there is no limit and no reply file.
class CAsyncHttpSocket::ReplyRoom : public CReplyRoom {
 public:
  explicit ReplyRoom(CAsyncHttpSocket& connection) : connection(connection) {}
  const char16_t* Folder() override {
    return connection.listener ? connection.listener->GetSpoolFolder().c_str() : u"";
  }
  bool MoreMemory(uint64_t more) override {
    return !connection.listener || connection.listener->MayGrow(connection, Pool::Memory, more, 0);
  }
  bool NewFile(uint64_t size) override {
    return connection.listener->MayOpenReplyFile(connection, size);
  }
  bool MoreFile(uint64_t more) override {
    return connection.listener->MayGrow(connection, Pool::Spool, more, 0);
  }

 private:
  CAsyncHttpSocket& connection;
};

// The request's room in the listener's memory budget. The header block may use a
// reserve beyond it, so that a request can still be read, and told 503, while replies
// have spent the budget.
class CAsyncHttpSocket::InputRoom : public CReaderRoom {
 public:
  explicit InputRoom(CAsyncHttpSocket& connection) : connection(connection) {}
  bool MayHold(uint64_t bytes) override {
    uint64_t reserve = connection.phase == Phase::Headers ? kHeaderBlockReserve : 0;
    return connection.listener->MayGrow(connection, Pool::Memory, bytes, reserve);
  }

 private:
  CAsyncHttpSocket& connection;
};

CAsyncHttpSocket::CAsyncHttpSocket(CConnectionHost* listener) : listener(listener) {
  Enter(Phase::Headers);
}

CAsyncHttpSocket::~CAsyncHttpSocket() = default;

ULONGLONG CAsyncHttpSocket::Now() const {
  return listener ? listener->NowUs() / 1000 : GetTickCount64();
}

void CAsyncHttpSocket::Enter(Phase next) {
  if (next == Phase::Body && phase != Phase::Body) {
    bodyStart = Now();
    bodyBytes = 0;
  }
  if (next != phase) stalled = false;
  phase = next;
  const PhaseRule& rule = RuleOf(next);
  deadline = rule.limit && listener ? Now() + listener->GetLimits().*rule.limit : 0;
  if (next == Phase::Body && listener) {
    const HttpLimits& limits = listener->GetLimits();
    deadline = std::min<ULONGLONG>(
        deadline, bodyStart + limits.bodyGraceMs + bodyBytes * 1000 / limits.bodyBytesPerSecond);
  }
  if (listener) listener->Stand(*this, stalled ? Standing::Stalled : rule.standing);
}

void CAsyncHttpSocket::Progressed(bool input) {
  const PhaseRule& rule = RuleOf(phase);
  if (input ? rule.restartedByInput : rule.restartedByOutput) Enter(phase);
}

void CAsyncHttpSocket::EndConnection() {
  if (phase == Phase::Ended) return;
  Enter(Phase::Ended);
  Close(1);
  AbandonWork();
  reader.Release();
  reply.DropOutput();
  handlerBytes = 0;
  Account();
  if (listener) listener->RemoveConnection(this);
}

void CAsyncHttpSocket::EndEarly() {
  if (phase != Phase::Ended && phase != Phase::Lingering && !ReplyBegun()) {
    AbandonWork();
    reply.Clear();
    AnswerEarly(503, u"Server busy");
    // Unread input at the close would reset the connection, and the reset could
    // destroy the answer on its way: what has arrived is read and dropped first.
    if (phase == Phase::Answering) ShutDown(SD_SEND);
    char chunk[kReceiveChunk];
    for (int pieces = 0; phase != Phase::Ended && pieces < kReceiveChunksPerNotification; ++pieces)
      if (Receive(chunk, kReceiveChunk, 0) <= 0) break;
  }
  EndConnection();
}

void CAsyncHttpSocket::CheckReader(ULONGLONG now) {
  if (phase != Phase::Answering || listener == nullptr) return;
  // A reply must leave, after its first bodyGraceMs, at the least rate a body must
  // come at: a reader that takes a byte now and then cannot hold its room for ever.
  const HttpLimits& limits = listener->GetLimits();
  uint64_t since = now - answeredAt;
  bool stopped =
      since >= limits.bodyGraceMs && replySent * 1000 < since * limits.bodyBytesPerSecond;
  if (!stopped && now - lastSent >= kReaderStoppedMs) {
    // The system may have room that it has not yet reported.
    SendPending();
    stopped = phase == Phase::Answering && now - lastSent >= kReaderStoppedMs;
  }
  if (phase != Phase::Answering || stopped == stalled) return;
  stalled = stopped;
  listener->Stand(*this, stalled ? Standing::Stalled : Standing::Answering);
}

void CAsyncHttpSocket::AbandonWork() {
  if (listener) listener->Unqueue(*this);
  work.reset();
  bodyReader.reset();
  reply.Headers().clear();
  DropBody();
}

void CAsyncHttpSocket::Account() {
  if (listener == nullptr) return;
  listener->Hold(*this, Pool::Memory, reader.HeldBytes() + reply.MemoryHeld() + handlerBytes);
  listener->Hold(*this, Pool::Spool, reply.FileHeld());
}

bool CAsyncHttpSocket::HoldRequestMemory(uint64_t bytes) {
  // An ended connection is out of the budget already.
  if (phase == Phase::Ended) return bytes <= handlerBytes;
  if (bytes > handlerBytes && listener &&
      !listener->MayGrow(*this, Pool::Memory, bytes - handlerBytes, 0))
    return false;
  handlerBytes = bytes;
  Account();
  return true;
}

bool CAsyncHttpSocket::ReadRequest(size_t most) { return ReadInput(closeSeen, most); }

bool CAsyncHttpSocket::ReadInput(bool streamEnded, size_t most) {
  // Each chunk is handed on as it arrives, so a client that keeps the socket readable
  // cannot grow the input past a limit before the read ends. Input after the request
  // is dropped.
  char chunk[kReceiveChunk];
  bool bodyArrived = false;
  size_t read = 0;
  while (phase != Phase::Ended && read < most) {
    bool request = phase == Phase::Headers || phase == Phase::Body;
    // Past kMaxInputAfterRequest the socket is not read until the reply has left: no
    // receive, so no read notification either. After the client's end of stream only
    // what its buffer holds is left, and it must be read for the close to come.
    if (!request && phase != Phase::Lingering && !streamEnded &&
        droppedInput >= kMaxInputAfterRequest)
      break;
    int received =
        Receive(chunk, static_cast<int>(std::min<size_t>(kReceiveChunk, most - read)), 0);
    // Once the system has reported the close, nothing more comes after what is there.
    if (received < 0 && closeSeen && WSAGetLastError() == WSAEWOULDBLOCK) received = 0;
    if (received < 0) break;
    if (received == 0) {
      peerClosed = true;
      break;
    }
    read += static_cast<size_t>(received);
    if (request) {
      TakeInput(chunk, static_cast<size_t>(received));
      bodyArrived = bodyArrived || phase == Phase::Body;
    } else if (phase != Phase::Lingering) {
      droppedInput += static_cast<uint64_t>(received);
    } else if ((lingerInput += static_cast<uint64_t>(received)) > kMaxLingerInput) {
      EndConnection();
      return false;
    }
  }
  if (bodyArrived && phase == Phase::Body) Progressed(true);
  // Before the whole request there is nothing to answer, and after the reply nothing
  // to wait for. A client may close its sending side once it has sent its request and
  // still read the answer, so a whole request is served as if it had not.
  if (peerClosed && !Answers()) EndConnection();
  return read >= most && (phase == Phase::Headers || phase == Phase::Body);
}

void CAsyncHttpSocket::TakeInput(const char* data, size_t size) {
  using Status = CHttpRequestReader::Status;
  try {
    InputRoom room(*this);
    for (;;) {
      size_t used = 0;
      Status status = reader.Take(data, size, used, listener ? &room : nullptr);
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
          bodyReader = ReadBodyWith(reader.Request());
          reader.SendBodyTo(bodyReader.get());
          // The client waits for this before it sends a large body; a body that has
          // begun to arrive needs no invitation.
          if (reader.ExpectsContinue() && size == 0) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            reply.Write(kContinue, sizeof kContinue - 1);
            SendPending();
            if (phase == Phase::Ended) return;
          }
          break;
        case Status::Complete:
          return Dispatch();
        case Status::Refused:
          if (reader.RefusalStatus() == 0) return EndConnection();
          return AnswerEarly(reader.RefusalStatus(), reader.RefusalText());
        case Status::NoRoom:
          return AnswerEarly(503, u"Server busy");
      }
    }
  } catch (const std::bad_alloc&) {
    EndConnection();
  }
}

bool CAsyncHttpSocket::MayServe() { return listener == nullptr || listener->MayServe(*this); }

void CAsyncHttpSocket::Dispatch() {
  Enter(Phase::Waiting);
  if (listener == nullptr) return RunSlice();
  listener->Ready(*this);
}

std::unique_ptr<CBodyReader> CAsyncHttpSocket::ReadBodyWith(const HttpMessage& /*request*/) {
  return nullptr;
}

void CAsyncHttpSocket::Continue(std::unique_ptr<CRequestWork> next) { work = std::move(next); }

bool CAsyncHttpSocket::SliceOver() const { return listener && listener->SliceOver(); }

void CAsyncHttpSocket::RunTurn() {
  if (phase == Phase::Headers || phase == Phase::Body) {
    if (ReadRequest(kReceivedPerNotification)) listener->Ready(*this);
    return;
  }
  RunSlice();
}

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
      return listener->Ready(*this);
    case CRequestWork::Next::Retry:
      Enter(Phase::Waiting);
      return listener->RetryLater(*this, work->RetryAfterMs());
    case CRequestWork::Next::Joined:
      return Enter(Phase::Waiting);
  }
}

void CAsyncHttpSocket::RunAlong(const std::function<bool(CAsyncHttpSocket&)>& wanted, size_t most) {
  if (listener) listener->RunAlong(*this, wanted, most);
}

uint64_t CAsyncHttpSocket::ThreadNowUs() const {
  return listener ? listener->ThreadNowUs() : ThreadMicroseconds();
}

void CAsyncHttpSocket::ChargeAlong(CAsyncHttpSocket& other, uint64_t us) {
  if (listener) listener->ChargeAlong(other, us);
}

void CAsyncHttpSocket::ResumeWork() {
  if (phase == Phase::Waiting && work && !queueLink.Linked()) RunSlice();
}

void CAsyncHttpSocket::ResumeWorkLater() {
  if (phase != Phase::Waiting || !work || queueLink.Linked()) return;
  if (listener == nullptr) return RunSlice();
  listener->Ready(*this);
}

void CAsyncHttpSocket::AnswerEarly(int status, const char16_t* text) {
  // A request cut off before its version is known is answered in the usual one.
  HttpMessage& request = reader.Request();
  if (ClassifyVersion(request.version) != HttpVersion::Http1) request.version = u"HTTP/1.1";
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
  reply.Headers().clear();
  handlerBytes = 0;
  Enter(Phase::Answering);
  lastSent = answeredAt = Now();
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
  if (droppedInput >= kMaxInputAfterRequest) ReadInput(false, kReceivedPerNotification);
}

void CAsyncHttpSocket::ReadMore() {
  if (listener) return listener->Readable(*this);
  while (ReadRequest(kReceivedPerNotification)) {
  }
}

// WSAESHUTDOWN: the client's close waits behind the bytes still unread.
void CAsyncHttpSocket::OnReceive(int error) {
  if (phase == Phase::Headers || phase == Phase::Body) return ReadMore();
  ReadInput(error == WSAESHUTDOWN, kReceivedPerNotification);
}

void CAsyncHttpSocket::OnClose(int error) {
  if (error != 0) return EndConnection();
  // The close may be reported while bytes are still unread. The rest of a request is
  // read before its end counts: after the client's half-close a whole request is
  // still answered, and its reply leaves.
  closeSeen = true;
  if (phase == Phase::Headers || phase == Phase::Body) return ReadMore();
  ReadInput(true, kReceivedPerNotification);
  peerClosed = true;
  if (!Answers()) EndConnection();
}

void CAsyncHttpSocket::Swept(ULONGLONG now) {
  CheckReader(now);
  // What arrived meanwhile may complete the request or restart its limit; a read
  // that waits for its turn is the service's wait, not the client's.
  if ((phase == Phase::Headers || phase == Phase::Body) && !queueLink.Linked()) ReadMore();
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
  uint64_t taken = 0;
  // A file part that has had its share of this message waits for its turn.
  bool queuedToSend = queueLink.Linked();
  CHttpReply::Sent sent = reply.SendTo(*this, ReplyFlags(), !queuedToSend, taken);
  if (taken > 0) Took(taken);
  if (sent == CHttpReply::Sent::Failed) return EndConnection();
  if (sent == CHttpReply::Sent::Later && listener) listener->SendLater(*this);
  Account();
}

void CAsyncHttpSocket::Took(uint64_t bytes) {
  if (phase == Phase::Dispatching || phase == Phase::Answering) replySent += bytes;
  lastSent = Now();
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
  reply.Headers().push_back({std::u16string(name), std::u16string(value)});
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
  reply.Write(bytes, strlen(bytes));
  delete[] bytes;
  // No send per line: the header block leaves whole (SendResponseHeaders).
  return 1;
}

int CAsyncHttpSocket::SendResponseHeaders(int status, const char16_t* statusText) {
  std::deque<HttpField>& headers = reply.Headers();
  std::u16string connection;
  if (FAILED(FindField(headers, u"Connection", connection)))
    headers.push_front({u"Connection", u"Close"});
  int lines = SendFormatted(u"%s %d %s\r\n", reader.Request().version.c_str(), status,
                            statusText ? statusText : u"");
  for (const HttpField& header : headers)
    lines += SendFormatted(u"%s: %s\r\n", header.name.c_str(), header.value.c_str());
  reply.Write("\r\n", 2);
  reply.EndHead();
  // Every send crosses the whole TCP stack, so a reply leaves in one: a block that
  // announces a body still to come waits for SendBody to take it along.
  if (reply.FileHeld() > 0 || !AnnouncesBody(headers)) OnSend(0);
  return lines + 1;
}

int CAsyncHttpSocket::SendBody(const void* data, int32_t length) {
  if (phase == Phase::Ended) return 1;
  if (data != nullptr && length > kSpoolThreshold && listener &&
      !listener->GetSpoolFolder().empty()) {
    ReplyRoom room(*this);
    bool spooled = reply.AppendToFile(data, static_cast<size_t>(length), room);
    Account();
    if (!spooled) return RefuseSpooledBody();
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
          Took(static_cast<uint64_t>(sent));
        }
      }
    }
    if (length > 0) reply.Write(bytes, static_cast<size_t>(length));
  }
  OnSend(0);
  return 1;
}

int CAsyncHttpSocket::RefuseSpooledBody() {
  DropBody();
  // Nothing of the reply has left yet (a header block that announces a body waits
  // for it), so a refusal takes its place; otherwise the reply cannot be finished.
  if (ReplyBegun()) {
    EndConnection();
    return 1;
  }
  reply.Clear();
  SendJsonReply(503, u"Server busy");
  return 1;
}

bool CAsyncHttpSocket::AppendBody(const void* data, size_t size) {
  if (phase == Phase::Ended) return false;
  ReplyRoom room(*this);
  bool taken = reply.AppendBody(data, size, room);
  Account();
  return taken;
}

bool CAsyncHttpSocket::ReserveBody(uint64_t size) {
  if (listener == nullptr || size <= kSpoolThreshold || listener->GetSpoolFolder().empty())
    return true;
  uint64_t held = reply.FileHeld();
  if (held >= size) return true;
  ReplyRoom room(*this);
  if (held > 0 ? !room.MoreFile(size - held) : !room.NewFile(size)) return false;
  reply.Reserve(size);
  Account();
  return true;
}

void CAsyncHttpSocket::DropBody() {
  reply.DropBody();
  Account();
}

void CAsyncHttpSocket::SendJsonReply(int status, const char16_t* text) {
  if (text == nullptr) text = u"";
  std::string body;
  try {
    body = "{\"status\":";
    AppendJsonInteger(body, status);
    body += ",\"error\":";
    AppendJsonString(body, text);
    body += '}';
  } catch (const std::bad_alloc&) {
    body.clear();  // the reply still goes, without its body
  }
  AddResponseHeader(u"Connection", u"Close");
  AddResponseHeader(u"Content-Type", u"application/json");
  AddResponseHeaderNumber(u"Content-Length", static_cast<int64_t>(body.size()));
  SendResponseHeaders(status, text);
  if (!body.empty()) SendBody(body.data(), static_cast<int32_t>(body.size()));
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
  reply.Write(bytes.data(), bytes.size());
  SendPending();
}
