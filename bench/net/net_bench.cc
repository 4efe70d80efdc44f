// Holds many idle connections on one thread plus one busy one, and prints how many
// socket events per second the thread handles and what an idle connection costs.
//
//   net_bench [idle connections, default 1000] [seconds, default 3]
//
// Both ends of every connection live in this process: the server side are socket
// objects of the class under test, the client side plain sockets of the platform
// layer. The memory per connection covers both. Nothing is asserted.
#include <sys/resource.h>  // only to raise the descriptor limit for the idle clients

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/async_socket.h"
#include "platform/messages.h"
#include "platform/winsock.h"

namespace {

constexpr UINT kClientMessage = WM_USER + 1;
constexpr int kPingSize = 64;

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Raises the hard limit too where allowed (root); otherwise up to the hard limit.
void RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return;
  rlimit wanted{
      needed, limit.rlim_max == RLIM_INFINITY || limit.rlim_max > needed ? limit.rlim_max : needed};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::fprintf(stderr, "descriptor limit %lu, %lu wanted\n",
                 static_cast<unsigned long>(limit.rlim_max), static_cast<unsigned long>(needed));
  }
}

uint64_t socketEvents = 0;

// Echoes whatever arrives. Owned by the listener; main thread only.
class EchoConnection : public CAsyncSocketEx {
 public:
  void OnReceive(int) override {
    ++socketEvents;
    char buffer[4096];
    int n;
    while ((n = Receive(buffer, sizeof buffer, 0)) > 0) Send(buffer, n, 0);
  }
  void OnSend(int) override { ++socketEvents; }
  void OnClose(int) override {
    ++socketEvents;
    Close(1);
  }
};

// Accepts into echo connections it keeps until the end. Main thread only.
class Listener : public CAsyncSocketEx {
 public:
  void OnAccept(int) override {
    ++socketEvents;
    auto connection = std::make_unique<EchoConnection>();
    if (Accept(*connection, nullptr, nullptr)) connections.push_back(std::move(connection));
  }
  std::vector<std::unique_ptr<EchoConnection>> connections;
};

SOCKET activeClient = INVALID_SOCKET;
uint64_t roundTrips = 0;

// The busy client: sends the ping again as soon as its echo is back.
LRESULT ClientProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kClientMessage) return DefWindowProcW(window, message, wParam, lParam);
  ++socketEvents;
  if (WSAGETSELECTEVENT(lParam) != FD_READ) return 0;
  static char buffer[kPingSize];
  static int received = 0;
  int n;
  while ((n = win::recv(activeClient, buffer + received, kPingSize - received, 0)) > 0) {
    received += n;
    if (received == kPingSize) {
      received = 0;
      ++roundTrips;
      win::send(activeClient, buffer, kPingSize, 0);
    }
  }
  return 0;
}

SOCKET ConnectClient(uint16_t port) {
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  if (s == INVALID_SOCKET) {
    std::fprintf(stderr, "socket failed: %d\n", WSAGetLastError());
    std::exit(1);
  }
  SOCKADDR_IN address{};
  address.sin_family = AF_INET_W;
  address.sin_port = htons_w(port);
  address.sin_addr = {{127, 0, 0, 1}};
  if (win::connect(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "connect failed: %d\n", WSAGetLastError());
    std::exit(1);
  }
  return s;
}

void DispatchPending() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

}  // namespace

int main(int argc, char** argv) {
  size_t idle = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 3.0;
  RaiseDescriptorLimit(2 * idle + 64);
  long startKb = ResidentKilobytes();

  MSG m;
  PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  Listener listener;
  if (!listener.Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, u"127.0.0.1", AF_INET_W) ||
      !listener.Listen(128)) {
    std::fprintf(stderr, "listener failed: %d\n", WSAGetLastError());
    return 1;
  }
  SOCKADDR_IN bound{};
  int length = sizeof bound;
  win::getsockname(listener.GetSocketHandle(), reinterpret_cast<SOCKADDR*>(&bound), &length);
  uint16_t port = ntohs_w(bound.sin_port);
  DispatchPending();
  long baseKb = ResidentKilobytes();

  std::vector<SOCKET> idleClients;
  idleClients.reserve(idle);
  for (size_t i = 0; i < idle; ++i) {
    idleClients.push_back(ConnectClient(port));
    DispatchPending();
  }
  while (listener.connections.size() < idle) DispatchPending();
  DispatchPending();
  long idleKb = ResidentKilobytes();

  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = ClientProc;
  windowClass.lpszClassName = u"net-bench-client";
  RegisterClassExW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, u"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, nullptr, nullptr);
  activeClient = ConnectClient(port);
  WSAAsyncSelect(activeClient, window, kClientMessage, FD_READ | FD_CLOSE);
  while (listener.connections.size() < idle + 1) DispatchPending();
  char ping[kPingSize] = {};
  win::send(activeClient, ping, kPingSize, 0);

  socketEvents = 0;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  for (uint64_t count = 0;; ++count) {
    if (GetMessageW(&m, nullptr, 0, 0) <= 0) break;
    DispatchMessageW(&m);
    if ((count & 1023) == 0) {
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= seconds) break;
    }
  }

  std::printf("idle connections     %zu\n", idle);
  std::printf("RSS at start         %ld KB\n", startKb);
  std::printf("RSS with listener    %ld KB\n", baseKb);
  std::printf("RSS with idle        %ld KB\n", idleKb);
  if (idle > 0) {
    std::printf("memory per idle conn %.0f bytes (both ends)\n",
                1024.0 * (idleKb - baseKb) / static_cast<double>(idle));
  }
  std::printf("socket events/s      %.0f\n", socketEvents / elapsed);
  std::printf("round trips/s        %.0f\n", roundTrips / elapsed);

  win::closesocket(activeClient);
  for (SOCKET s : idleClients) win::closesocket(s);
  DestroyWindow(window);
  return 0;
}
