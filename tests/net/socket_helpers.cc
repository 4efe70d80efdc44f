/*
 * Pumps the calling thread's messages so that socket notifications reach recording objects, and
 * builds the loopback connections these are about. A notification goes from the helper window to a
 * handler, into Record and on to the test's callback. Waiting for a connection therefore means
 * pumping, as AcceptClient does. Teardown runs in order: clients, then the listener, then the
 * checks for leftovers.
 */
#include "socket_helpers.h"

#include <chrono>
#include <ostream>
#include <thread>

#include "platform/fault_injection.h"

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << call.kind << call.error;
}

void Recorder::Record(const Call& call) {
  calls.push_back(call);
  if (after) after(*this, call);
}

LRESULT Recorder::Notify(long event, int error) {
  return NotifyWithHandle(socketHandle, event, error);
}

// The event goes into the low word and the error into the high one: FD_READ (1) with error 10054
// gives 0x27460001. The message is sent, not posted, so the handler has run when this returns.
LRESULT Recorder::NotifyWithHandle(SOCKET handle, long event, int error) {
  return SendMessageW(Window()->hwnd, NotifyId(), handle,
                      WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error)));
}

void AcceptingListener::OnAccept(int error) {
  Recorder::OnAccept(error);
  auto connection = std::make_unique<Recorder>();
  // Runs before Accept, so what it sets is in place when the object gets its handle. If Accept
  // fails, the object is dropped at the end of this call.
  if (prepare) prepare(*connection);
  if (Accept(*connection, nullptr, nullptr)) accepted.push_back(std::move(connection));
}

bool PumpUntil(const std::function<bool()>& done, int milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    // Tested after the queue is drained and before the clock, so one full pass happens even with
    // no time left.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Settle() {
  for (int i = 0; i < 5; ++i) {
    PumpUntil([] { return true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SOCKET ConnectClient(uint16_t port) {
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  SOCKADDR_IN address{};
  address.sin_family = AF_INET_W;
  address.sin_port = htons_w(port);
  address.sin_addr = {{127, 0, 0, 1}};
  EXPECT_EQ(win::connect(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
  return s;
}

uint16_t LocalPort(SOCKET s) {
  SOCKADDR_IN address{};
  int length = sizeof address;
  win::getsockname(s, reinterpret_cast<SOCKADDR*>(&address), &length);
  return ntohs_w(address.sin_port);
}

NetTest::~NetTest() {
  ClearInjectedFaults();
  Settle();
  EXPECT_EQ(threadDataList, nullptr);
  EXPECT_EQ(OpenSocketCount(), 0u);
  EXPECT_EQ(WindowCount(), 0u);
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "message " << m.message << " left";
}

ListenerTest::ListenerTest() {
  EXPECT_TRUE(listener->Create(0, SOCK_STREAM_W, FD_ALL_EVENTS, u"127.0.0.1", AF_INET_W));
  EXPECT_TRUE(listener->Listen(5));
  port = LocalPort(listener->GetSocketHandle());
}

ListenerTest::~ListenerTest() {
  for (SOCKET s : clients) win::closesocket(s);
  listener.reset();
}

Recorder& ListenerTest::AcceptClient(SOCKET* client) {
  size_t before = listener->accepted.size();
  *client = ConnectClient(port);
  clients.push_back(*client);
  EXPECT_TRUE(PumpUntil([&] { return listener->accepted.size() > before; }));
  return *listener->accepted.back();
}
