/*
 * Serves HTTP connections from a background thread and gives tests a blocking socket client to
 * drive them. The constructor waits on a promise that Run fulfils with the port or -1, so a
 * constructed server is already listening. Run then dispatches messages until the destructor posts
 * WM_QUIT, and destroys the listener on the thread that created it. Exchange joins the two halves:
 * a fresh client per request, closed once the reply is read.
 */
#include "loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "api/api_hooks.h"
#include "api_test_support.h"
#include "http/http_listener.h"

LoopbackServer::LoopbackServer() {
  WSADATA data;
  WSAStartup(0x0202, &data);
  std::future<int> result = started.get_future();
  thread = std::thread([this] { Run(); });
  // Blocks until Run reports; threadId and listener are written before that, so this thread can
  // read them afterwards.
  port = result.get();
  if (port <= 0) {
    // Run has returned by now, but a std::thread destroyed while still joinable would terminate
    // the process.
    thread.join();
    throw std::runtime_error("the loopback listener did not start");
  }
}

void LoopbackServer::Run() {
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // makes this thread's queue
  threadId = GetCurrentThreadId();
  listener = new CAsyncHttpListener(
      [](CAsyncHttpListener* owner) -> CAsyncHttpSocket* { return new CApiHooks(owner); });
  SOCKADDR_IN address{};
  int length = sizeof address;
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  if (!listener->Create(0, SOCK_STREAM_W, FD_ACCEPT, u"127.0.0.1", AF_INET_W) ||
      !listener->Listen(5) ||
      win::getsockname(listener->GetSocketHandle(), reinterpret_cast<SOCKADDR*>(&address),
                       &length) != 0) {
    delete listener;
    listener = nullptr;
    started.set_value(-1);
    return;
  }
  started.set_value(ntohs_w(address.sin_port));

  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);

  listener->Close(1);
  // The registry does not destroy what it still holds; a test leaves nothing behind.
  while (CAsyncHttpSocket* connection = listener->GetFirstConnection())
    listener->RemoveConnection(connection);
  delete listener;
  listener = nullptr;
}

LoopbackServer::~LoopbackServer() {
  // WM_QUIT makes GetMessageW return 0, which ends Run's loop; the join then waits for its
  // teardown before Winsock is released.
  PostThreadMessageW(threadId, WM_QUIT, 0, 0);
  thread.join();
  WSACleanup();
}

std::string LoopbackServer::Exchange(const std::string& request) {
  LoopbackClient client(port);
  client.Send(request);
  return client.ReadReply();
}

bool LoopbackServer::WaitForConnectionCount(int32_t count) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (listener->GetConnectionCount() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LoopbackClient::LoopbackClient(int port) {
  socket = win::socket(AF_INET_W, SOCK_STREAM_W, IPPROTO_TCP_W);
  SOCKADDR_IN address{};
  int length = sizeof address;
  WSAStringToAddressW(u"127.0.0.1", AF_INET_W, nullptr, reinterpret_cast<SOCKADDR*>(&address),
                      &length);
  address.sin_port = htons_w(static_cast<uint16_t>(port));
  if (socket == INVALID_SOCKET ||
      win::connect(socket, reinterpret_cast<SOCKADDR*>(&address), sizeof address) != 0)
    ADD_FAILURE() << "cannot connect to port " << port << ": " << WSAGetLastError();
}

LoopbackClient::~LoopbackClient() {
  if (socket != INVALID_SOCKET) win::closesocket(socket);
}

void LoopbackClient::Send(const std::string& data) {
  // A send may take only part of the data: if 4 of 10 bytes go out, the next pass offers the 6
  // from offset 4.
  for (size_t sent = 0; sent < data.size();) {
    int n = win::send(socket, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) {
      ADD_FAILURE() << "send failed: " << WSAGetLastError();
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

void LoopbackClient::ShutDownSending() {
  if (win::shutdown(socket, SD_SEND) != 0)
    ADD_FAILURE() << "shutdown failed: " << WSAGetLastError();
}

std::string LoopbackClient::ReadReply() {
  char chunk[4096];
  size_t length;
  // Leftover bytes are tried first, so a reply already held returns without touching the socket.
  // With 70 bytes pending and a 50-byte reply, 20 stay for the next call. On close or error,
  // whatever has arrived is returned, possibly nothing.
  while ((length = CompleteReplyLength(pending)) == 0) {
    int n = win::recv(socket, chunk, sizeof chunk, 0);
    if (n <= 0) {
      length = pending.size();
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
  std::string reply = pending.substr(0, length);
  pending.erase(0, length);
  return reply;
}

size_t LoopbackClient::Available() {
  unsigned long count = 0;
  win::ioctlsocket(socket, FIONREAD_W, &count);
  return pending.size() + count;
}
