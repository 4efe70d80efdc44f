#include "http/http_listener.h"

#include <utility>

#include "http/http_socket.h"
#include "platform/clock.h"

namespace {

constexpr char16_t kSweepWindowClass[] = u"qor.http.sweep";
constexpr UINT_PTR kSweepTimer = 1;

LRESULT SweepWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_TIMER) return DefWindowProcW(window, message, wParam, lParam);
  auto* listener = reinterpret_cast<CAsyncHttpListener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (listener) listener->Sweep(GetTickCount64());
  return 0;
}

// Connections still registered when their listener goes are neither closed nor
// destroyed: they live until the process ends. Listing them here keeps them
// reachable, so leak checkers see them as the deliberate survivors they are.
std::deque<CAsyncHttpSocket*>* const g_survivors = new std::deque<CAsyncHttpSocket*>();

}  // namespace

CAsyncHttpListener::CAsyncHttpListener(ConnectionFactory factory, HttpLimits limits)
    : factory(std::move(factory)), limits(limits) {
  if (this->limits.maxConnections == 0) {
    unsigned socketLimit = GetSocketLimit();
    this->limits.maxConnections = socketLimit == 0 ? ~0u
                                  : socketLimit > 2 * kReservedDescriptors
                                      ? socketLimit - kReservedDescriptors
                                      : socketLimit / 2;
  }
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = SweepWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kSweepWindowClass;
  RegisterClassExW(&windowClass);  // fails harmlessly once the class exists
  sweepWindow = CreateWindowExW(0, kSweepWindowClass, kSweepWindowClass, 0, 0, 0, 0, 0,
                                HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
  if (sweepWindow) {
    SetWindowLongPtrW(sweepWindow, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
    SetTimer(sweepWindow, kSweepTimer, kSweepIntervalMs, nullptr);
  }
}

CAsyncHttpListener::~CAsyncHttpListener() {
  if (sweepWindow) DestroyWindow(sweepWindow);
  g_survivors->insert(g_survivors->end(), connections.begin(), connections.end());
}

void CAsyncHttpListener::OnAccept(int /*error*/) {
  CAsyncHttpSocket* connection = factory ? factory(this) : new CAsyncHttpSocket(this);
  if (connection == nullptr) return;
  // An object whose accept failed would never be notified, so it would stay in the
  // registry for good: a flood of failing accepts must not pile them up.
  if (!Accept(*connection, nullptr, nullptr)) {
    int error = WSAGetLastError();
    delete connection;
    // Closing a socket makes the layer report the waiting connection again.
    if (error == WSAEMFILE || error == WSAENOBUFS) ShedOne();
    return;
  }
  connections.push_back(connection);
  connectionCount.store(static_cast<int32_t>(connections.size()));
  // With nothing waiting to give way, the newcomer does.
  if (connections.size() > limits.maxConnections && !ShedOne()) {
    connection->Close(1);
    RemoveConnection(connection);
  }
}

bool CAsyncHttpListener::ShedOne() {
  using Phase = CAsyncHttpSocket::Phase;
  CAsyncHttpSocket* waiting = nullptr;
  for (CAsyncHttpSocket* connection : connections) {
    Phase phase = connection->GetPhase();
    if (phase == Phase::Lingering) {
      waiting = connection;
      break;
    }
    if (waiting == nullptr && (phase == Phase::Headers || phase == Phase::Body))
      waiting = connection;
  }
  if (waiting == nullptr) return false;
  waiting->Close(1);
  RemoveConnection(waiting);
  return true;
}

void CAsyncHttpListener::Sweep(ULONGLONG now) {
  expired.clear();
  for (CAsyncHttpSocket* connection : connections) {
    ULONGLONG deadline = connection->GetDeadline();
    if (deadline != 0 && deadline <= now) expired.push_back(connection);
  }
  // Each one can end only itself, so the others on the list stay valid.
  for (CAsyncHttpSocket* connection : expired) connection->Expire();
  expired.clear();
}

void CAsyncHttpListener::RemoveConnection(CAsyncHttpSocket* connection) {
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (*it != connection) continue;
    connections.erase(it);
    connectionCount.store(static_cast<int32_t>(connections.size()));
    heldBytes -= connection->GetHeldBytes();
    delete connection;
    return;
  }
}
