#include "http/http_socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/format.h"
#include "core/utf.h"
#include "http/http_listener.h"
#include "http/http_parse.h"

namespace {

// The socket is drained in pieces of this size.
constexpr int kReceiveChunk = 1024;
// From this size on a body is offered to the socket without a copy.
constexpr int32_t kDirectSendSize = 16384;

HRESULT FindField(const std::deque<HttpField>& fields, std::u16string_view name,
                  std::u16string& value) {
  value.clear();
  for (const HttpField& field : fields) {
    if (field.name.size() != name.size()) continue;
    bool equal = true;
    for (size_t i = 0; equal && i < name.size(); ++i) {
      char16_t a = field.name[i], b = name[i];
      if (a >= u'A' && a <= u'Z') a += 32;
      if (b >= u'A' && b <= u'Z') b += 32;
      equal = a == b;
    }
    if (equal) {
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

CAsyncHttpSocket::CAsyncHttpSocket(CAsyncHttpListener* listener) : listener(listener) {}

CAsyncHttpSocket::~CAsyncHttpSocket() = default;

void CAsyncHttpSocket::EndConnection() {
  Close(1);
  if (listener) listener->RemoveConnection(this);
}

bool CAsyncHttpSocket::TakeInput(const void* chunk, int size) {
  try {
    // Doubling keeps reading linear; the cap keeps the block within what the current
    // stage may hold, so a declared length alone reserves nothing.
    uint64_t need = uint64_t{inBuffer.GetLength()} + static_cast<uint32_t>(size) + 2;
    if (need > inBuffer.GetCapacity()) {
      uint64_t cap = headersDone ? uint64_t(std::max(contentLength, 0)) + 2
                                 : uint64_t{kMaxHeaderBlock} + kReceiveChunk + 2;
      uint64_t target = std::max(need, std::min(uint64_t{inBuffer.GetCapacity()} * 2, cap));
      inBuffer.Reserve(static_cast<uint32_t>(target));
    }
    inBuffer.Append(chunk, static_cast<uint32_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!headersDone) {
    int64_t end = FindHeaderEnd(inBuffer.GetBuffer(), inBuffer.GetLength());
    if (end < 0) return inBuffer.GetLength() <= kMaxHeaderBlock;
    if (!ParseHeaderBlock(inBuffer.GetBuffer(), static_cast<size_t>(end), request, contentLength))
      return false;
    inBuffer.Consume(static_cast<uint32_t>(end + 4));
    headersDone = 1;
  }
  // Compared in 64 bits: the buffer may pass the largest 32-bit length by one chunk.
  return int64_t{inBuffer.GetLength()} <= contentLength;
}

void CAsyncHttpSocket::OnReceive(int /*error*/) {
  // Each chunk is checked as it arrives, so a client that keeps the socket readable
  // cannot grow the buffer past a limit before the drain ends.
  char chunk[kReceiveChunk];
  for (;;) {
    int received = Receive(chunk, kReceiveChunk, 0);
    if (received <= 0) break;
    if (received > kReceiveChunk) received = kReceiveChunk;
    if (!TakeInput(chunk, received)) {
      EndConnection();
      return;
    }
  }
  if (!headersDone) return;
  int64_t size = inBuffer.GetLength();
  if (size < contentLength) return;
  if (size > contentLength) {
    EndConnection();
    return;
  }
  if (requestDispatched) return;
  requestDispatched = true;
  const char* body = size ? reinterpret_cast<const char*>(inBuffer.GetBuffer()) : nullptr;
  OnRequest(&request, body, static_cast<uint32_t>(size));
}

void CAsyncHttpSocket::OnClose(int /*error*/) { EndConnection(); }

void CAsyncHttpSocket::SendPending() {
  uint32_t waiting = outBuffer.GetLength();
  if (waiting == 0) return;
  int offered = waiting > static_cast<uint32_t>(std::numeric_limits<int>::max())
                    ? std::numeric_limits<int>::max()
                    : static_cast<int>(waiting);
  int sent = Send(outBuffer.GetBuffer(), offered, 0);
  if (sent > 0) outBuffer.Consume(static_cast<uint32_t>(sent));
}

void CAsyncHttpSocket::OnSend(int /*error*/) {
  SendPending();
  if (outBuffer.GetLength() == 0 && closeWhenSent) EndConnection();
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
      if (outBuffer.GetLength() == 0) {
        int sent = Send(bytes, length, 0);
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
  if (outBuffer.GetLength() != 0)
    closeWhenSent = 1;
  else
    EndConnection();
}
