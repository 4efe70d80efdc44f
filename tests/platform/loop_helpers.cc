/*
 * Gives tests a window whose messages can be inspected afterwards, and loopback sockets to cause
 * such messages. The window procedure finds its RecordingWindow through the user data slot and
 * appends to `received`; Of and EventsOf later filter that list by message id and socket. Posted
 * messages get there only when the creating thread dispatches them, which DispatchPending and
 * PumpUntil do. LoopTest finally checks that windows, sockets, threads and the queue are all back
 * to nothing.
 */
#include "loop_helpers.h"

#include <chrono>
#include <thread>

#include "platform/fault_injection.h"

namespace {

constexpr char16_t kClassName[] = u"qor-test-recording-window";

LRESULT RecordProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* window = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // The pointer is stored only after CreateWindowExW has returned, so messages sent during
  // creation end here and are not recorded.
  if (window == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  MSG m{hwnd, message, wParam, lParam};
  // Recorded before the handler runs, so the handler finds the message in `received`. It is handed
  // the local copy, which stays valid when a nested message makes the vector grow.
  window->received.push_back(m);
  return window->onMessage ? window->onMessage(m) : 0;
}

}  // namespace

RecordingWindow::RecordingWindow() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = RecordProc;
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);  // fails harmlessly from the second window on
  hwnd = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
}

RecordingWindow::~RecordingWindow() {
  // DestroyWindow sends WM_DESTROY and WM_NCDESTROY to the procedure; by now the
  // handler's captures, locals declared after the window, may be gone.
  onMessage = nullptr;
  // Null when a test has destroyed the window itself or left it to end with its thread.
  if (hwnd) DestroyWindow(hwnd);
}

std::vector<MSG> RecordingWindow::Of(UINT message) const {
  std::vector<MSG> matching;
  for (const MSG& m : received) {
    if (m.message == message) matching.push_back(m);
  }
  return matching;
}

std::vector<MSG> DispatchPending() {
  std::vector<MSG> taken;
  MSG m;
  // Runs until the queue is empty, so what a handler posts is taken in the same call; a handler
  // that reposts without end would keep the loop here.
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    taken.push_back(m);
    DispatchMessageW(&m);
  }
  return taken;
}

bool PumpUntil(const std::function<bool()>& done, int milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    DispatchPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SOCKADDR_IN LoopbackAddress(uint16_t port) {
  SOCKADDR_IN address{};
  address.sin_family = AF_INET_W;
  address.sin_port = htons_w(port);
  address.sin_addr = {{127, 0, 0, 1}};
  return address;
}

SOCKET ListenOnLoopback(uint16_t* port) {
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  // Port 0 lets the system choose; the number exists only after bind, hence the getsockname below.
  SOCKADDR_IN address = LoopbackAddress(0);
  EXPECT_EQ(win::bind(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
  EXPECT_EQ(win::listen(s, 16), 0);
  int length = sizeof address;
  EXPECT_EQ(win::getsockname(s, reinterpret_cast<SOCKADDR*>(&address), &length), 0);
  *port = ntohs_w(address.sin_port);
  return s;
}

SOCKET ConnectToLoopback(uint16_t port) {
  SOCKET s = win::socket(AF_INET_W, SOCK_STREAM_W, 0);
  SOCKADDR_IN address = LoopbackAddress(port);
  EXPECT_EQ(win::connect(s, reinterpret_cast<SOCKADDR*>(&address), sizeof address), 0);
  return s;
}

LoopbackPair::LoopbackPair() {
  listener = ListenOnLoopback(&port);
  // One thread can play both ends, because the listen backlog completes the connection before
  // accept is called.
  client = ConnectToLoopback(port);
  server = win::accept(listener, nullptr, nullptr);
  EXPECT_NE(server, INVALID_SOCKET);
  win::closesocket(listener);
}

LoopbackPair::~LoopbackPair() {
  CloseClient();
  CloseServer();
}

void LoopbackPair::CloseClient() {
  if (client != INVALID_SOCKET) win::closesocket(client);
  // Marks this end as closed, so a test may close it early without the destructor closing it
  // again.
  client = INVALID_SOCKET;
}

void LoopbackPair::CloseServer() {
  if (server != INVALID_SOCKET) win::closesocket(server);
  server = INVALID_SOCKET;
}

int SocketEvents::Count(long event) const {
  int count = 0;
  for (int e : events) count += e == event;
  return count;
}

int SocketEvents::ErrorOf(long event) const {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == event) return errors[i];
  }
  // Cannot be mistaken for a recorded code: errors come from a 16-bit word and lie between 0 and
  // 65535.
  return -1;
}

SocketEvents EventsOf(const RecordingWindow& window, UINT message, SOCKET s) {
  SocketEvents found;
  for (const MSG& m : window.Of(message)) {
    if (m.wParam != s) continue;
    found.events.push_back(WSAGETSELECTEVENT(m.lParam));
    found.errors.push_back(WSAGETSELECTERROR(m.lParam));
  }
  return found;
}

LoopTest::~LoopTest() {
  ClearInjectedFaults();
  EXPECT_EQ(OpenSocketCount(), 0u);
  EXPECT_EQ(WindowCount(), 0u);
  // A thread counts as ended once its wait returns; give the detached ones a moment.
  for (int i = 0; i < 200 && RunningThreadCount() != 0; ++i) {
    // At most 200 rounds of 5 ms, so about a second before a thread still running fails the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(RunningThreadCount(), 0u);
  MSG m;
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) << "message " << m.message << " left";
}
