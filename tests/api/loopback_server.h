// A real HTTP listener of CApiHooks connections on an ephemeral loopback port, run by
// a thread of its own with its message loop, and a blocking client to talk to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "platform/winsock.h"

class CAsyncHttpListener;

// Starts serving in its constructor and stops in its destructor, which also destroys
// the connections still registered. The hooks and the database are the test's.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port; }
  // Sends `request` on a new connection and returns its one reply; the client closes.
  std::string Exchange(const std::string& request);
  // Waits up to five seconds for the registry to hold `count` connections.
  bool WaitForConnectionCount(int32_t count) const;

 private:
  void Run();

  std::promise<int> started;  // the port, or -1
  std::thread thread;
  DWORD threadId = 0;
  int port = 0;
  CAsyncHttpListener* listener = nullptr;
};

// One blocking TCP connection to 127.0.0.1.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  void Send(const std::string& data);
  // Ends the client's sending side, as a client does that has sent all it will.
  void ShutDownSending();
  // Reads until one complete reply has arrived (or the server closes) and returns
  // it; bytes beyond it stay for the next call.
  std::string ReadReply();
  // Bytes received and not yet read.
  size_t Available();

 private:
  SOCKET socket = INVALID_SOCKET;
  std::string pending;
};
