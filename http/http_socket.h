// CAsyncHttpSocket: one accepted HTTP connection, which reads one request, hands it
// to OnRequest and sends the reply the handler makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/intrusive_list.h"
#include "http/client_shares.h"
#include "http/fair_queue.h"
#include "http/http_limits.h"
#include "http/http_message.h"
#include "http/reply.h"
#include "http/request_reader.h"
#include "net/async_socket.h"

class CAsyncHttpSocket;

// What a request's handler leaves to do after its call: work that grows with the data
// (a long list, say) runs in slices, each a millisecond or so of the network thread,
// with the other clients' events and slices in between. Owned by its connection.
class CRequestWork {
 public:
  enum class Next {
    Done,    // the answer is written (or the connection ended)
    More,    // the slice is over: go on when the address's next turn comes
    Retry,   // the database was busy: try again a little later
    Joined,  // another request's work does it along with its own: wait, in no queue,
             // until that one resumes it (ResumeWork)
  };
  virtual ~CRequestWork() = default;
  // Works until the connection's SliceOver() or the end.
  virtual Next Step(CAsyncHttpSocket& connection) = 0;
  // After Retry: how long to wait before the next Step.
  virtual uint32_t RetryAfterMs() const { return kRetryMs; }
};

// What a connection needs of the listener that accepted it, and all it knows of it:
// the limits and the clock, the budgets it holds memory and reply files in, the
// thread's queue, and the registry it leaves at its end. The listener implements it.
class CConnectionHost {
 public:
  virtual const HttpLimits& GetLimits() const = 0;
  // Microseconds that only move forward.
  virtual uint64_t NowUs() const = 0;

  // The connection holds `bytes` of `pool` now.
  virtual void Hold(CAsyncHttpSocket& connection, Pool pool, uint64_t bytes) = 0;
  // It now stands there.
  virtual void Stand(CAsyncHttpSocket& connection, Standing standing) = 0;
  // Whether it may hold `more` bytes more of `pool`, and `reserve` beyond the budget.
  // When the budget is short and its address holds less than an even share, room is
  // made by ending connections of the address that holds the most: a client is never
  // refused or cut off for an address that holds more.
  virtual bool MayGrow(CAsyncHttpSocket& connection, Pool pool, uint64_t more,
                       uint64_t reserve) = 0;
  // Whether a new request of its may be served.
  virtual bool MayServe(CAsyncHttpSocket& connection) = 0;
  // Whether it may make a reply file of `size` bytes.
  virtual bool MayOpenReplyFile(CAsyncHttpSocket& connection, uint64_t size) = 0;
  // Where reply files go (ending in a separator); empty: replies stay in memory.
  virtual const std::u16string& GetSpoolFolder() const = 0;

  // Its request has bytes to read: read now, or in its turn (RunTurn) when its address
  // owes the others, so that every address's reading goes in the same fair order.
  virtual void Readable(CAsyncHttpSocket& connection) = 0;
  // Its next turn of work waits for the thread.
  virtual void Ready(CAsyncHttpSocket& connection) = 0;
  // Its work tries again after `ms` (the database was busy).
  virtual void RetryLater(CAsyncHttpSocket& connection, uint32_t ms) = 0;
  // Its reply goes on leaving after the events that came meanwhile.
  virtual void SendLater(CAsyncHttpSocket& connection) = 0;
  // Out of the queues: its work is done, or it ended.
  virtual void Unqueue(CAsyncHttpSocket& connection) = 0;
  // Whether the slice under way has had its share of the thread.
  virtual bool SliceOver() const = 0;
  // Runs now, within the turn of `caller`, the turns of work that would come next, in
  // the fair queue's order, of up to `most` connections that `wanted` accepts: work
  // that is best done together. Each is charged what its turn took.
  virtual void RunAlong(CAsyncHttpSocket& caller,
                        const std::function<bool(CAsyncHttpSocket&)>& wanted, size_t most) = 0;
  // The thread's time in microseconds, as turns are charged by it; and `us` of the
  // turn under way charged to `other`, whose work it did.
  virtual uint64_t ThreadNowUs() const = 0;
  virtual void ChargeAlong(CAsyncHttpSocket& other, uint64_t us) = 0;

  // Takes the ended connection out of the registry; it is deleted once the call under
  // way has returned.
  virtual void RemoveConnection(CAsyncHttpSocket* connection) = 0;

 protected:
  ~CConnectionHost() = default;
};

// Owns its request reader, its reply and its work; the listener that accepted it
// owns the object itself. Network thread only, like its socket.
//
// One request per connection, and the server ends every connection: once the reply
// has left, the sending side is shut down, whatever the client still sends is read
// and dropped, and the socket closes when the client closes or after a linger. Time
// limits (HttpLimits) end a request that is too slow and a reply no one reads. A
// whole request is handled in slices that the listener hands out fairly between
// client addresses. A client that closes its sending side after its request is still
// answered; only a reset, a failed send or a time limit drops the work.
//
// A path that ends the connection closes its socket and hands the object back to the
// listener, which deletes it once the notification under way has returned; so the
// object stays valid to the end of any call, and a handler may end it at any point.
class CAsyncHttpSocket : public CAsyncSocketEx, public CShareMember, public FairWork {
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

  // `listener` may be null: the connection then runs its work to the end at once and
  // counts in no budget.
  explicit CAsyncHttpSocket(CConnectionHost* listener);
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

  // A reader for the body of `request`, whose header block has just been read; null,
  // as here, keeps the body whole for OnRequest.
  virtual std::unique_ptr<CBodyReader> ReadBodyWith(const HttpMessage& request);
  // The reader that took the body; null when it was kept whole.
  CBodyReader* GetBodyReader() const { return bodyReader.get(); }

  // Leaves `work` to finish the answer in slices after the handler has returned.
  void Continue(std::unique_ptr<CRequestWork> work);
  // Whether the slice under way has had its share of the thread.
  bool SliceOver() const;
  // The listener hands the connection the thread for one turn: a read of its request,
  // or a slice of its work.
  void RunTurn();
  // Reads its request, `most` bytes at most; true when it stopped there with more of
  // the request perhaps to come.
  bool ReadRequest(size_t most);
  // The listener's clock, in milliseconds.
  ULONGLONG Now() const;

  // Work done together with other connections' (see CConnectionHost::RunAlong); a
  // connection without a listener has none.
  void RunAlong(const std::function<bool(CAsyncHttpSocket&)>& wanted, size_t most);
  uint64_t ThreadNowUs() const;
  void ChargeAlong(CAsyncHttpSocket& other, uint64_t us);
  // The work that Joined another's goes on: now, or in its turn.
  void ResumeWork();
  void ResumeWorkLater();
  // The request, once its header block is parsed, until it is answered.
  const HttpMessage& GetRequest() const { return reader.Request(); }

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
  uint64_t BodySize() const { return reply.BodySize(); }
  // Room for a body of `size` bytes made with AppendBody, taken now (room may be made
  // for it) and held until its head is written; false when there is none, so that a
  // reply that cannot have it is not made only to be dropped.
  bool ReserveBody(uint64_t size);
  // Drops what AppendBody made.
  void DropBody();
  // The JSON envelope (status and error text) as a whole reply.
  void SendJsonReply(int status, const char16_t* text);

  // Called by the listener's sweep once `now` has reached GetDeadline(), and for a
  // reply that is leaving: unless what is still unread moves the connection on, its
  // phase's time limit has passed; a reply whose socket has taken nothing for
  // kReaderStoppedMs, and takes nothing now, or that leaves slower than a body may
  // come, has stalled.
  void Swept(ULONGLONG now);
  // When the current phase's limit runs out (the listener's clock); 0 for none.
  ULONGLONG GetDeadline() const { return deadline; }
  Phase GetPhase() const { return phase; }
  // What the connection counts in its listener's memory budget.
  uint64_t GetHeldBytes() const { return HeldIn(Pool::Memory); }
  // Memory that the request's handler holds for it (a parsed body, say), counted with
  // the request until the handler sets it back or the request is answered. False, and
  // nothing changed, when growing to `bytes` would pass the budget.
  bool HoldRequestMemory(uint64_t bytes);
  // Closes the socket and hands the object back to the listener; what follows within
  // the current call finds the phase Ended and does nothing.
  void EndConnection();
  // The same when the service must end the connection before its time (for room, or
  // for a newcomer): a client whose reply has not begun is told 503 "Server busy"
  // first, as far as the socket takes it at once.
  void EndEarly();

  // The listener starts the time of its first phase at the accept.
  void Accepted() { Enter(Phase::Headers); }

  // Its place in the listener's registry.
  qor::CListLink<CAsyncHttpSocket> registryLink;

 protected:
  // UTF-8 of the formatted text onto the output; 1, or -1 when it is empty.
  int SendFormatted(const char16_t* format, ...);
  // One non-blocking send of all waiting output. A send that fails other than for a
  // full socket ends the connection; the writers then write nothing more.
  void SendPending();
  // The default answer: 404 with a UTF-16 page echoing the request.
  void DebugPage(const HttpMessage& message);
  // Bytes written and not yet taken by the socket.
  uint64_t PendingOutput() const { return reply.Pending(); }

  CHttpRequestReader reader;  // the request, its body and the bytes it still needs
  CHttpReply reply;           // the answer, as it is made and as it leaves
  CConnectionHost* listener;

 private:
  class ReplyRoom;  // the reply's room, from the listener's budgets
  class InputRoom;  // the request's

  // MSG_MORE_W while a reply is written or leaving, else 0.
  int ReplyFlags() const;
  // Sets the phase and its deadline, from the table of phases.
  void Enter(Phase next);
  // Restarts the deadline where the phase's limit counts time without progress.
  void Progressed(bool input);
  // The socket took `bytes` of the reply.
  void Took(uint64_t bytes);
  // Reads what the socket holds, `most` bytes at most: input of the request is taken,
  // later input dropped. `streamEnded`: the client's end of stream waits behind it.
  // True when it stopped at `most` with the request still arriving.
  bool ReadInput(bool streamEnded, size_t most);
  // Runs a slice of the request's work, its first the handler's call.
  void RunSlice();
  // Reads more of the request: through the listener, which may leave it for the
  // connection's turn, or all there is without one.
  void ReadMore();
  // Whether the request is whole and its answer still to leave: the client's end of
  // stream ends nothing then.
  bool Answers() const {
    return phase == Phase::Waiting || phase == Phase::Dispatching || phase == Phase::Answering;
  }
  // Marks the reply stalled when its reader has stopped (see Swept).
  void CheckReader(ULONGLONG now);
  // Whether any of the reply has left.
  bool ReplyBegun() const { return replySent > 0 || reply.OutputBegun(); }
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
  // What this connection holds of the listener's budgets, brought up to date.
  void Account();

  Phase phase = Phase::Headers;
  ULONGLONG deadline = 0;
  ULONGLONG bodyStart = 0;  // when its body began to arrive, and how much of it has
  uint64_t bodyBytes = 0;
  std::unique_ptr<CRequestWork> work;       // what the handler left to do
  std::unique_ptr<CBodyReader> bodyReader;  // what takes the body, if anything
  uint64_t handlerBytes = 0;                // HoldRequestMemory's, in the memory held
  uint64_t replySent = 0;                   // bytes of the reply the socket has taken
  uint64_t droppedInput = 0;                // read after the request, before the linger
  uint64_t lingerInput = 0;                 // read while lingering
  ULONGLONG answeredAt = 0;                 // when the reply began to leave
  ULONGLONG lastSent = 0;                   // when the socket last took some of the reply
  bool stalled = false;                     // the reply's reader has stopped
  bool closeSeen = false;                   // the system has reported the client's close
  bool peerClosed = false;                  // the client's end of stream has been read
};
