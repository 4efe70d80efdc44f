// CAsyncHttpSocket: one accepted HTTP connection, which reads one request, hands it
// to OnRequest and writes the response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/buffer.h"
#include "http/http_message.h"
#include "net/async_socket.h"

class CAsyncHttpListener;

// A CBuffer whose owner may reserve ahead. A plain CBuffer grows to just above its
// content on every append, so reading a body chunk by chunk would copy it once per
// chunk wherever the allocator cannot grow the block in place.
class CInputBuffer : public qor::CBuffer {
 public:
  using qor::CBuffer::Reserve;
};

// Owns its request, its response headers and both byte buffers; the listener that
// accepted it owns the object itself, and the object ends its own life through
// CAsyncHttpListener::RemoveConnection. Network thread only, like its socket.
//
// Every path that ends the connection (input over a limit, the peer's close, the
// last byte sent with closeWhenSent set, the debug page sent at once) closes the
// socket and removes the object as its very last action: the caller must not touch
// the object after such a call returns.
class CAsyncHttpSocket : public CAsyncSocketEx {
 public:
  explicit CAsyncHttpSocket(CAsyncHttpListener* listener);
  ~CAsyncHttpSocket() override;

  void OnClose(int error) override;
  void OnReceive(int error) override;
  // Offers the waiting output to the socket; once it is all gone and closeWhenSent
  // is set, the connection ends.
  void OnSend(int error) override;

  // The handler of a complete request; `body` points into inBuffer (null when
  // empty, else followed by two zero bytes). This class answers with a debug page.
  virtual void OnRequest(HttpMessage* message, const char* body, uint32_t length);

  // First match by name, ignoring the case of ASCII letters; `value` is emptied
  // first. 0, or HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
  HRESULT GetParameter(std::u16string_view name, std::u16string& value) const;
  HRESULT GetHeader(std::u16string_view name, std::u16string& value) const;

  void AddResponseHeader(std::u16string_view name, std::u16string_view value);
  void AddResponseHeaderNumber(std::u16string_view name, int64_t value);
  // Writes the status line (with the request's version) and every response header
  // added so far; returns the number of lines written.
  int SendResponseHeaders(int status, const char16_t* statusText);
  // With closeWhenSent set, a call that empties the output ends the connection.
  int SendBody(const void* data, int32_t length);
  // The JSON envelope (status and error text) as a whole reply; defined with the
  // JSON helpers of the API.
  void SendJsonReply(int status, const char16_t* text);

 protected:
  // UTF-8 of the formatted text onto the output; 1, or -1 when it is empty.
  int SendFormatted(const char16_t* format, ...);
  // One non-blocking send of all waiting output; never ends the connection, so a
  // writer can call it between lines.
  void SendPending();
  // Close(1) and RemoveConnection(this): the last action on the object.
  void EndConnection();
  // The default answer: 404 with a UTF-16 page echoing the request.
  void DebugPage(const HttpMessage& message);

  HttpMessage request;
  HttpMessage response;    // only its headers are used
  CInputBuffer inBuffer;   // the header block while reading it, then the body
  qor::CBuffer outBuffer;  // accepted for sending, not yet taken by the socket
  int32_t headersDone = 0;
  int32_t contentLength = 0;
  int32_t closeWhenSent = 0;
  CAsyncHttpListener* listener;
  // The dispatch test runs after every read notification; this keeps a request from
  // being handed over twice when a later notification brings nothing new.
  bool requestDispatched = false;

 private:
  // Appends one received chunk and parses what it completes; false when the input
  // breaks a limit or is refused, after which the connection must end.
  bool TakeInput(const void* chunk, int size);
};
