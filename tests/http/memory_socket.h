// In-memory stand-ins for the network side of an HTTP connection: the connection
// reads what the test puts into its FakeWire and writes into it, and the test drives
// the notifications by calling them.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "http/http_listener.h"
#include "http/http_socket.h"

// Owned by the test, so that it outlives a connection that destroys itself.
struct FakeWire {
  std::string input;  // sent by the client; read up to readPos
  size_t readPos = 0;
  std::string output;    // taken by Send
  int sendLimit = -1;    // bytes one Send takes; -1 all of them, 0 "would block"
  int sends = 0;         // Send calls
  bool endless = false;  // the client keeps the socket readable forever
  size_t bytesRead = 0;
  bool closed = false;  // once the input is read, the client's end of stream follows
  bool destroyed = false;

  // What the recording connection was handed.
  int dispatches = 0;
  HttpMessage request;
  bool bodyNull = false;
  std::string body;
  bool bodyTerminated = false;                    // two zero bytes behind the body
  std::function<void(CAsyncHttpSocket&)> answer;  // the recording handler's reply
};

class CMemoryHttpSocket : public CAsyncHttpSocket {
 public:
  CMemoryHttpSocket(CAsyncHttpListener* listener, FakeWire* wire)
      : CAsyncHttpSocket(listener), wire(wire) {}
  ~CMemoryHttpSocket() override { wire->destroyed = true; }

  int Receive(void* buffer, int length, int /*flags*/) override {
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
    if (n == 0) return SOCKET_ERROR;
    wire->output.append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
  }

  // The test plays the handler's part with these.
  using CAsyncHttpSocket::SendBody;
  HttpMessage& Request() { return request; }
  uint32_t Buffered() const { return inBuffer.GetLength(); }
  uint32_t BufferCapacity() const { return inBuffer.GetCapacity(); }
  uint32_t Pending() const { return PendingOutput(); }
  bool HeadersDone() const { return headersDone != 0; }
  int32_t ContentLength() const { return contentLength; }

 protected:
  FakeWire* wire;
};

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

// A listener whose accepts succeed or fail as the test says, without a socket.
class CMemoryHttpListener : public CAsyncHttpListener {
 public:
  explicit CMemoryHttpListener(HttpLimits limits = {})
      : CAsyncHttpListener([this](CAsyncHttpListener* owner) { return make(owner); }, limits) {}

  BOOL Accept(CAsyncSocketEx& /*target*/, SOCKADDR* /*address*/, int* /*length*/) override {
    if (acceptResults.empty()) return TRUE;
    BOOL result = acceptResults.front();
    acceptResults.pop_front();
    if (!result) WSASetLastError(acceptError);
    return result;
  }

  // Destroys whatever is still registered; tests end with nothing left behind.
  void RemoveAll() {
    while (!connections.empty()) RemoveConnection(connections.front());
  }

  std::deque<BOOL> acceptResults;
  int acceptError = WSAECONNABORTED;  // the reason a failed accept leaves
  ConnectionFactory make;             // what the next accept creates
};

// Accepts one connection of class T on `listener`, talking through `wire`.
template <typename T>
T* AcceptMemoryConnection(CMemoryHttpListener& listener, FakeWire& wire) {
  listener.make = [&wire](CAsyncHttpListener* owner) -> CAsyncHttpSocket* {
    return new T(owner, &wire);
  };
  listener.OnAccept(0);
  return static_cast<T*>(listener.GetConnections().back());
}
