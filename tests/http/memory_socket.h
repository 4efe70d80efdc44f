// In-memory stand-ins for the network side of an HTTP connection: the connection
// reads what the test puts into its FakeWire and writes into it, and the test drives
// the notifications by calling them.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "http/http_listener.h"
#include "http/http_socket.h"
#include "platform/file.h"

// Owned by the test, so that it outlives a connection that destroys itself.
struct FakeWire {
  std::string input;  // sent by the client; read up to readPos
  size_t readPos = 0;
  std::string output;      // taken by Send
  int sendLimit = -1;      // bytes one Send takes; -1 all of them, 0 "would block"
  int sendError = 0;       // when set, Send and SendFile fail with it
  int sends = 0;           // Send and SendFile calls
  int receives = 0;        // Receive calls
  size_t fileBytes = 0;    // bytes sent from a file
  bool fileEnded = false;  // SendFile finds nothing more in the file
  bool endless = false;    // the client keeps the socket readable forever
  size_t bytesRead = 0;
  bool closed = false;    // once the input is read, the client's end of stream follows
  bool shutDown = false;  // the connection shut down its sending side
  bool destroyed = false;

  // What the recording connection was handed.
  int dispatches = 0;
  HttpMessage request;
  bool bodyNull = false;
  std::string body;
  bool bodyTerminated = false;                    // two zero bytes behind the body
  std::function<void(CAsyncHttpSocket&)> answer;  // the recording handler's reply
};

// A connection of class Base (CAsyncHttpSocket or one derived from it) on a FakeWire.
template <typename Base>
class CMemorySocketOf : public Base {
 public:
  CMemorySocketOf(CConnectionHost* listener, FakeWire* wire) : Base(listener), wire(wire) {}
  ~CMemorySocketOf() override { wire->destroyed = true; }

  int Receive(void* buffer, int length, int /*flags*/) override {
    ++wire->receives;
    if (wire->endless) {
      memset(buffer, 'a', static_cast<size_t>(length));
      wire->bytesRead += static_cast<size_t>(length);
      return length;
    }
    // Read bytes are dropped only once all are read, so reading stays linear.
    if (wire->readPos == wire->input.size()) {
      wire->input.clear();
      wire->readPos = 0;
      if (wire->closed) return 0;
      WSASetLastError(WSAEWOULDBLOCK);
      return SOCKET_ERROR;
    }
    size_t n = std::min(wire->input.size() - wire->readPos, static_cast<size_t>(length));
    memcpy(buffer, wire->input.data() + wire->readPos, n);
    wire->readPos += n;
    wire->bytesRead += n;
    return static_cast<int>(n);
  }

  int Send(const void* data, int length, int /*flags*/) override {
    ++wire->sends;
    int n = wire->sendLimit < 0 ? length : std::min(length, wire->sendLimit);
    if (n == 0 || wire->sendError) return Fail();
    wire->output.append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
  }

  int SendFile(HANDLE file, uint64_t offset, int length) override {
    ++wire->sends;
    int n = wire->sendLimit < 0 ? length : std::min(length, wire->sendLimit);
    if (n == 0 || wire->sendError) return Fail();
    std::string bytes(static_cast<size_t>(n), '\0');
    int64_t read =
        wire->fileEnded ? 0 : ReadFileAt(file, offset, bytes.data(), static_cast<uint32_t>(n));
    if (read <= 0) return 0;  // as the system's call says when the file gives nothing
    wire->output.append(bytes, 0, static_cast<size_t>(read));
    wire->fileBytes += static_cast<size_t>(read);
    return static_cast<int>(read);
  }

  BOOL ShutDown(int how) override {
    if (how == SD_SEND || how == SD_BOTH) wire->shutDown = true;
    return TRUE;
  }

  // The test plays the handler's part with these.
  using CAsyncHttpSocket::SendBody;
  const CHttpRequestReader& Reader() const { return this->reader; }
  HttpMessage& Request() { return this->reader.Request(); }
  // The memory the connection really holds now: its buffers' blocks and the request,
  // looked at afresh, whatever its listener was told along the way.
  uint64_t RealHeldBytes() const {
    return uint64_t{this->reader.BufferCapacity()} + this->reply.MemoryHeld() +
           HeapBytes(this->reader.Request());
  }
  uint32_t Pending() const { return this->PendingOutput(); }

 protected:
  // A send that takes nothing: the socket is full, or the wire's error.
  int Fail() {
    WSASetLastError(wire->sendError ? wire->sendError : WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }

  FakeWire* wire;
};
using CMemoryHttpSocket = CMemorySocketOf<CAsyncHttpSocket>;

// Records the request, then answers with the wire's `answer` when it has one.
class CRecordingHttpSocket : public CMemoryHttpSocket {
 public:
  using CMemoryHttpSocket::CMemoryHttpSocket;

  void OnRequest(HttpMessage* message, const char* body, uint32_t length) override {
    ++wire->dispatches;
    wire->request = *message;
    wire->bodyNull = body == nullptr;
    wire->body.assign(body ? body : "", length);
    wire->bodyTerminated = body == nullptr || (body[length] == 0 && body[length + 1] == 0);
    if (wire->answer) wire->answer(*this);
  }
};

// Counts the dispatch, then answers with the class's own debug page.
class CDebugPageHttpSocket : public CMemoryHttpSocket {
 public:
  using CMemoryHttpSocket::CMemoryHttpSocket;

  void OnRequest(HttpMessage* message, const char* body, uint32_t length) override {
    ++wire->dispatches;
    CAsyncHttpSocket::OnRequest(message, body, length);
  }
};

// A listener whose accepts succeed or fail as the test says, without a socket, and
// whose clock is the test's: time moves only when the test moves it.
class CMemoryHttpListener : public CAsyncHttpListener {
 public:
  // One accept is tried per notification, so that each object the factory makes is
  // the one accepted.
  explicit CMemoryHttpListener(HttpLimits limits = {})
      : CAsyncHttpListener([this](CAsyncHttpListener* owner) { return make(owner); },
                           OneAcceptEach(limits), [this] { return Micros(); },
                           [this] { return Micros(); }) {
    AsyncSelect(FD_ALL_EVENTS);  // as the service's listener watches its socket
  }
  static HttpLimits OneAcceptEach(HttpLimits limits) {
    limits.acceptsPerNotification = 1;
    return limits;
  }

  BOOL Accept(CAsyncSocketEx& /*target*/, SOCKADDR* address, int* length) override {
    BOOL result = TRUE;
    if (!acceptResults.empty()) {
      result = acceptResults.front();
      acceptResults.pop_front();
    }
    if (!result) {
      WSASetLastError(acceptError);
    } else if (address && length && *length >= static_cast<int>(sizeof(SOCKADDR_IN))) {
      SOCKADDR_IN peer{};
      peer.sin_family = AF_INET_W;
      peer.sin_addr = client;
      memcpy(address, &peer, sizeof peer);
      *length = sizeof peer;
    }
    return result;
  }

  // Destroys whatever is still registered; tests end with nothing left behind.
  void RemoveAll() {
    while (GetFirstConnection()) RemoveConnection(GetFirstConnection());
    DeleteRemoved();
  }
  // Whether FD_ACCEPT would reach OnAccept.
  bool WatchesAccepts() const { return (eventMask & FD_ACCEPT) != 0; }
  // Moves the clock on and sweeps, as the window's timer does.
  void SweepAfter(ULONGLONG ms) {
    now += ms;
    Sweep(now);
    if (runsTurns) RunTurns();
  }
  // The turns that wait, one after another, as the message loop runs them when no
  // socket event comes between.
  void RunTurns() {
    for (int turns = 0; turns < 100000 && HasTurns(); ++turns) TakeTurn();
    DeleteRemoved();
  }
  // The registry in acceptance order.
  std::vector<CAsyncHttpSocket*> Connections() const {
    std::vector<CAsyncHttpSocket*> list;
    for (CAsyncHttpSocket* c = GetFirstConnection(); c; c = GetNextConnection(c)) list.push_back(c);
    return list;
  }

  // The clock in microseconds: `now` in milliseconds, and every reading moves it on
  // by `tickUs`, so that work that watches the clock sees time pass.
  uint64_t Micros() {
    elapsedUs += tickUs;
    return now * 1000 + elapsedUs;
  }

  // Whether a notification is followed by the turns it made, as the loop would run them
  // before the next one; tests that watch the order of turns take them themselves.
  bool runsTurns = true;
  ULONGLONG now = 1000000;  // milliseconds
  uint64_t tickUs = 0;
  uint64_t elapsedUs = 0;
  IN_ADDR_W client{{127, 0, 0, 1}};  // the address the next accepts come from
  std::deque<BOOL> acceptResults;
  int acceptError = WSAECONNABORTED;  // the reason a failed accept leaves
  ConnectionFactory make;             // what the next accept creates
};

// A client of a test: its wire and its connection, which goes with it.
template <typename Connection>
struct MemoryClient {
  ~MemoryClient() {
    if (owner == nullptr || wire.destroyed) return;
    owner->RemoveConnection(connection);
    owner->DeleteRemoved();
  }
  // The status line of what the client has been sent.
  std::string Status() const { return wire.output.substr(0, wire.output.find("\r\n")); }

  FakeWire wire;
  Connection* connection = nullptr;
  CMemoryHttpListener* owner = nullptr;  // the listener the connection is registered with
};

// Accepts one connection of class T on `listener`, talking through `wire`. When the
// accept ends it at once, it is deleted at the end of the loop's turn.
template <typename T>
T* AcceptMemoryConnection(CMemoryHttpListener& listener, FakeWire& wire) {
  T* made = nullptr;
  listener.make = [&wire, &made](CAsyncHttpListener* owner) -> CAsyncHttpSocket* {
    return made = new T(owner, &wire);
  };
  listener.OnAccept(0);
  listener.make = [&wire](CAsyncHttpListener* owner) -> CAsyncHttpSocket* {
    return new T(owner, &wire);
  };
  return made;
}

// One notification, then the rest of the loop's turn: what it ended is deleted, and
// the work it made waiting runs (unless the test takes the turns itself).
template <typename F>
void Notify(CMemoryHttpListener& listener, F notify) {
  notify();
  listener.DeleteRemoved();
  if (listener.runsTurns) listener.RunTurns();
}

// Read notifications as the system gives them: one, then another for as long as the
// last one received something and bytes wait unread (a receive asks for the next).
inline void NotifyReadable(CMemoryHttpListener& listener, CAsyncHttpSocket* connection,
                           FakeWire& wire) {
  for (;;) {
    int receives = wire.receives;
    Notify(listener, [&] { connection->OnReceive(0); });
    if (wire.destroyed || wire.endless || wire.receives == receives ||
        wire.readPos == wire.input.size())
      return;
  }
}
