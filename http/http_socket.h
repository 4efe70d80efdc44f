// CAsyncHttpSocket: one accepted HTTP connection, which reads one request, hands it
// to OnRequest and writes the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/buffer.h"
#include "http/client_shares.h"
#include "http/http_message.h"
#include "http/reply_spool.h"
#include "http/request_reader.h"
#include "net/async_socket.h"

class CAsyncHttpListener;
class CAsyncHttpSocket;

// What a request's handler leaves to do after its call: work that grows with the data
// (a long list, say) runs in slices, each a millisecond or so of the network thread,
// with the other clients' events and slices in between. Owned by its connection.
class CRequestWork {
 public:
  enum class Next {
    Done,   // the answer is written (or the connection ended)
    More,   // the slice is over: go on when the address's next turn comes
    Retry,  // the database was busy: try again a little later
  };
  virtual ~CRequestWork() = default;
  // Works until the connection's SliceOver() or the end.
  virtual Next Step(CAsyncHttpSocket& connection) = 0;
};

// Owns its request reader, its response headers and its output; the listener that
// accepted it owns the object itself. Network thread only, like its socket.
//
// One request per connection, and the server ends every connection: once the reply
// has left, the sending side is shut down, whatever the client still sends is read
// and dropped, and the socket closes when the client closes or after a linger. Time
// limits (HttpLimits) end a request that is too slow and a reply no one reads. A
// whole request is handled in slices that the listener hands out fairly between
// client addresses; a client that closes before its answer is made has its request
// and its work dropped.
//
// A path that ends the connection closes its socket and hands the object back to the
// listener, which deletes it once the notification under way has returned; so the
// object stays valid to the end of any call, and a handler may end it at any point.
class CAsyncHttpSocket : public CAsyncSocketEx {
 public:
  enum class Phase {
    Headers,      // reading the header block
    Body,         // reading the body
    Waiting,      // whole, its next slice of work waiting for the thread (or for a retry)
    Dispatching,  // running a slice: OnRequest, its work, or an answer of this class's own
    Answering,    // the reply is leaving
    Lingering,    // reply gone, sending side shut down, waiting for the client's close
    Ended,        // socket closed, object handed back to the listener
  };

  explicit CAsyncHttpSocket(CAsyncHttpListener* listener);
  ~CAsyncHttpSocket() override;

  void OnClose(int error) override;
  void OnReceive(int error) override;
  // Offers the waiting output to the socket; once the reply has left, the
  // connection goes on to its close.
  void OnSend(int error) override;

  // The handler of a complete request; `body` is null when empty, else followed by
  // two zero bytes, and stays valid until the handler returns. This class answers
  // with a debug page.
  virtual void OnRequest(HttpMessage* message, const char* body, uint32_t length);

  // A reader for the body of `request`, whose header block has just been read
  // (`declaredLength` 0 when it is unknown); null, as here, keeps the body whole for
  // OnRequest.
  virtual std::unique_ptr<CBodyReader> ReadBodyWith(const HttpMessage& request,
                                                    uint64_t declaredLength);
  // The reader that took the body; null when it was kept whole.
  CBodyReader* GetBodyReader() const { return bodyReader.get(); }

  // Leaves `work` to finish the answer in slices after the handler has returned.
  void Continue(std::unique_ptr<CRequestWork> work);
  // Whether the slice under way has had its share of the thread.
  bool SliceOver() const;
  // The listener hands the connection the thread for one slice of its request.
  void RunSlice();
  // The listener's clock, in milliseconds.
  ULONGLONG Now() const;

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
  // A body made piece by piece before its header block, when its size is not known
  // in advance: held in memory up to kSpoolThreshold, beyond that in a reply file,
  // and counted in the client's shares as it grows. False when it finds no room:
  // then the body is dropped and the handler answers 503. SendResponseHeaders sends
  // it after the header block; BodySize() is its Content-Length.
  bool AppendBody(const void* data, size_t size);
  uint64_t BodySize() const { return bodyMemory.GetLength() + spool.Size(); }
  // Drops what AppendBody made.
  void DropBody();
  // The JSON envelope (status and error text) as a whole reply.
  void SendJsonReply(int status, const char16_t* text);

  // Called by the listener's sweep once `now` has reached GetDeadline(): unless
  // what is still unread moves the connection on, its phase's time limit has passed.
  void Expire(ULONGLONG now);
  // When the current phase's limit runs out (the listener's clock); 0 for none.
  ULONGLONG GetDeadline() const { return deadline; }
  Phase GetPhase() const { return phase; }
  // What the connection counts in its listener's memory budget.
  uint64_t GetHeldBytes() const { return heldBytes; }
  uint64_t HeldIn(Pool pool) const { return pool == Pool::Memory ? heldBytes : heldSpool; }
  // Its place in the order of accepts: lower is older.
  uint64_t AcceptOrder() const { return acceptOrder; }
  // Memory that the request's handler holds for it (a parsed body, say), counted with
  // the request until the handler sets it back or the request is answered. False, and
  // nothing changed, when growing to `bytes` would pass the budget.
  bool HoldRequestMemory(uint64_t bytes);

 protected:
  // UTF-8 of the formatted text onto the output; 1, or -1 when it is empty.
  int SendFormatted(const char16_t* format, ...);
  // One non-blocking send of all waiting output. A send that fails other than for a
  // full socket ends the connection; the writers then write nothing more.
  void SendPending();
  // Closes the socket and hands the object back to the listener; what follows
  // within the current call finds the phase Ended and does nothing.
  void EndConnection();
  // The default answer: 404 with a UTF-16 page echoing the request.
  void DebugPage(const HttpMessage& message);
  // Bytes written and not yet taken by the socket.
  uint64_t PendingOutput() const { return outBuffer.GetLength() - outSent + spool.Left(); }

  CHttpRequestReader reader;  // the request, its body and the bytes it still needs
  HttpMessage response;       // only its headers are used
  qor::CBuffer outBuffer;     // accepted for sending; the socket has taken outSent bytes
  CReplySpool spool;          // a large body, behind outBuffer
  CAsyncHttpListener* listener;

 private:
  friend class CAsyncHttpListener;  // keeps the registry's links
  friend class CClientShares;       // keeps the links of its address's lists

  // MSG_MORE_W while a reply is written or leaving, else 0.
  int ReplyFlags() const;
  // Sets the phase and its deadline, from the table of phases and their limits.
  void Enter(Phase next);
  // Restarts the deadline where the phase's limit counts time without progress.
  void Progressed(bool input);
  // Reads what the socket holds, a bounded amount: input of the request is taken,
  // later input dropped. `streamEnded`: the client's end of stream waits behind it.
  void ReadInput(bool streamEnded);
  // Hands one received chunk to the reader and acts on what it says.
  void TakeInput(const char* data, size_t size);
  // Whether the listener's budget lets a request of this client's be served.
  bool MayServe();
  // The request is whole: its first slice waits for the thread.
  void Dispatch();
  // Runs a slice of the work and queues the next one, or answers.
  void StepWork();
  // Drops the work, its queue entry and what it made of an answer.
  void AbandonWork();
  // 503 in place of a reply whose body found no room in a reply file.
  int RefuseSpooledBody();
  // Answers with the JSON envelope from this class itself.
  void AnswerEarly(int status, const char16_t* text);
  // The answer is written: the request is freed and the reply leaves.
  void Answered();
  // Output drained while answering: shut down sending and linger, or end.
  void ReplyLeft();
  // The body made so far into the reply file, with `size` bytes more; false when
  // they find no room there.
  bool SpoolBody(const void* data, size_t size);
  // What this connection holds of the listener's budgets, brought up to date.
  void Account();
  // The socket took `count` bytes of output.
  void Sent(int count);

  Phase phase = Phase::Headers;
  ULONGLONG deadline = 0;
  ULONGLONG bodyStart = 0;  // when its body began to arrive, and how much of it has
  uint64_t bodyBytes = 0;
  std::unique_ptr<CRequestWork> work;       // what the handler left to do
  std::unique_ptr<CBodyReader> bodyReader;  // what takes the body, if anything
  qor::CBuffer bodyMemory;                  // AppendBody's, until its header block goes
  uint32_t outSent = 0;
  uint64_t heldBytes = 0;                // counted in the listener's memory budget
  uint64_t heldSpool = 0;                // counted in its spool budget
  uint64_t handlerBytes = 0;             // HoldRequestMemory's, part of heldBytes
  uint64_t replySent = 0;                // bytes of the reply the socket has taken
  uint64_t droppedInput = 0;             // read after the request, before the linger
  bool headWritten = false;              // a body in the reply file may follow it
  bool peerClosed = false;               // the client's end of stream has arrived
  ClientShare* share = nullptr;          // its client address's, kept by the listener
  CAsyncHttpSocket* previous = nullptr;  // the registry's neighbours, in accept order
  CAsyncHttpSocket* next = nullptr;
  // Its address's lists (CClientShares): where it stands, and whether it holds a
  // reply file.
  Standing standing = Standing::None;
  CAsyncHttpSocket* standingPrevious = nullptr;
  CAsyncHttpSocket* standingNext = nullptr;
  bool holdsSpool = false;
  CAsyncHttpSocket* spoolPrevious = nullptr;
  CAsyncHttpSocket* spoolNext = nullptr;
  uint64_t acceptOrder = 0;
  // The listener's queues: its address's ready list, the retry list, or the list of
  // replies that go on leaving after other events.
  enum class Queue { None, Ready, Retry, Send } queued = Queue::None;
  CAsyncHttpSocket* queuePrevious = nullptr;
  CAsyncHttpSocket* queueNext = nullptr;
  uint64_t retryAt = 0;  // Retry: when to try again (the listener's microseconds)
};
