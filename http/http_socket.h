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
// One request per connection, and the server ends every connection: once the reply
// has left, the sending side is shut down, whatever the client still sends is read
// and dropped, and the socket closes when the client closes or after a linger. Time
// limits (HttpLimits) end a request that is too slow and a reply no one reads.
//
// Every path that ends the connection closes the socket and removes the object as
// its very last action: the caller must not touch the object after a notification
// (OnReceive, OnSend, OnClose) or Expire returns. A handler inside OnRequest never
// ends it directly: EndConnection there only asks for the end once it returns.
class CAsyncHttpSocket : public CAsyncSocketEx {
 public:
  enum class Phase {
    Headers,      // reading the header block
    Body,         // reading the declared body
    Dispatching,  // inside OnRequest, or writing an answer of this class's own
    Answering,    // the reply is leaving
    Lingering,    // reply gone, sending side shut down, waiting for the client's close
  };

  explicit CAsyncHttpSocket(CAsyncHttpListener* listener);
  ~CAsyncHttpSocket() override;

  void OnClose(int error) override;
  void OnReceive(int error) override;
  // Offers the waiting output to the socket; once the reply has left, the
  // connection goes on to its close.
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
  // added so far, with "Connection: Close" first when none was added: the server
  // keeps no connection open, so every reply says so. Returns the number of lines.
  int SendResponseHeaders(int status, const char16_t* statusText);
  int SendBody(const void* data, int32_t length);
  // The JSON envelope (status and error text) as a whole reply.
  void SendJsonReply(int status, const char16_t* text);

  // Called by the listener's sweep once `now` has reached GetDeadline(): the phase's
  // time limit has passed. A request that has arrived whole is still answered.
  void Expire();
  // When the current phase's limit runs out (GetTickCount64 time); 0 for none.
  ULONGLONG GetDeadline() const { return deadline; }
  Phase GetPhase() const { return phase; }
  // What the connection counts in its listener's memory budget.
  uint64_t GetHeldBytes() const { return heldBytes; }

 protected:
  // UTF-8 of the formatted text onto the output; 1, or -1 when it is empty.
  int SendFormatted(const char16_t* format, ...);
  // One non-blocking send of all waiting output; never ends the connection, so a
  // writer can call it between lines.
  void SendPending();
  // Close(1) and RemoveConnection(this): the last action on the object. Inside
  // OnRequest it only marks the connection, which ends once the handler returns.
  void EndConnection();
  // The default answer: 404 with a UTF-16 page echoing the request.
  void DebugPage(const HttpMessage& message);
  // Bytes written and not yet taken by the socket.
  uint32_t PendingOutput() const { return outBuffer.GetLength() - outSent; }

  HttpMessage request;
  HttpMessage response;    // only its headers are used
  CInputBuffer inBuffer;   // the header block while reading it, then the body
  qor::CBuffer outBuffer;  // accepted for sending; the socket has taken outSent bytes
  int32_t headersDone = 0;
  int32_t contentLength = 0;
  CAsyncHttpListener* listener;

 private:
  // Whether a step left the connection alive or wants it ended.
  enum class Step { Continue, End };

  // MSG_MORE_W while a reply is written or leaving, else 0.
  int ReplyFlags() const;
  // Reads what the socket holds and acts on it as the phase says: input of the
  // request is taken, later input dropped; End at the client's close unless a
  // reply is still leaving.
  Step Pump();
  // Appends one received chunk and parses what it completes; End when the input
  // breaks a limit or is refused.
  Step TakeInput(const void* chunk, int size);
  // After the header block: 413, 503 or "100 Continue" as the request asks.
  Step AfterHeaders();
  // Hands a complete request to OnRequest (or answers 503), then frees the request.
  Step Dispatch();
  // Answers with the JSON envelope from this class itself, the body left unread.
  Step AnswerEarly(int status, const char16_t* text);
  // The answer is written (or the writer asked for the end): the request and its
  // input are freed, and the reply leaves.
  Step Answered();
  // Output drained while answering: shut down sending and linger, or end.
  Step ReplyLeft();
  // What this connection holds of the listener's memory budget, brought up to date.
  void Account();

  Phase phase = Phase::Headers;
  ULONGLONG deadline = 0;
  uint32_t outSent = 0;
  uint64_t heldBytes = 0;     // counted in the listener's budget
  uint64_t requestBytes = 0;  // estimate of the parsed request's memory
  bool peerClosed = false;    // the client's end of stream has arrived
  bool endRequested = false;  // EndConnection was called inside OnRequest
};
