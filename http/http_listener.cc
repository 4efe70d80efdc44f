#include "http/http_listener.h"

#include <deque>
#include <utility>

#include "http/http_socket.h"

namespace {

constexpr char16_t kWindowClass[] = u"qor.http.listener";
constexpr UINT_PTR kSweepTimer = 1;
// Posted when the first connection of a turn of the loop is taken out of the
// registry; by the time it is handled, the notification that ended it has returned.
constexpr UINT kDeleteRemovedMessage = WM_USER + 1;

LRESULT ListenerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* listener = reinterpret_cast<CAsyncHttpListener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (listener == nullptr || (message != WM_TIMER && message != kDeleteRemovedMessage))
    return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_TIMER)
    listener->Sweep(listener->Now());
  else
    listener->DeleteRemoved();
  return 0;
}

// Connections still registered when their listener goes are neither closed nor
// destroyed: they live until the process ends. Listing them here keeps them
// reachable, so leak checkers see them as the deliberate survivors they are.
std::deque<CAsyncHttpSocket*>* const g_survivors = new std::deque<CAsyncHttpSocket*>();

}  // namespace

CAsyncHttpListener::CAsyncHttpListener(ConnectionFactory factory, HttpLimits limits, Clock clock)
    : factory(std::move(factory)), limits(limits), clock(std::move(clock)) {
  if (this->limits.maxConnections == 0) {
    unsigned socketLimit = GetSocketLimit();
    this->limits.maxConnections = socketLimit == 0 ? kDefaultConnectionLimit
                                  : socketLimit > 2 * kReservedDescriptors
                                      ? socketLimit - kReservedDescriptors
                                      : socketLimit / 2;
  }
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = ListenerWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // fails harmlessly once the class exists
  window = CreateWindowExW(0, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           windowClass.hInstance, nullptr);
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<intptr_t>(this));
    SetTimer(window, kSweepTimer, kSweepIntervalMs, nullptr);
  }
}

CAsyncHttpListener::~CAsyncHttpListener() {
  if (window) DestroyWindow(window);
  DeleteRemoved();
  for (CAsyncHttpSocket* c = first; c; c = c->next) g_survivors->push_back(c);
}

CAsyncHttpSocket* CAsyncHttpListener::GetNextConnection(const CAsyncHttpSocket* connection) {
  return connection->next;
}

void CAsyncHttpListener::OnAccept(int /*error*/) {
  DeleteRemoved();
  CAsyncHttpSocket* connection = factory ? factory(this) : new CAsyncHttpSocket(this);
  if (connection == nullptr) {
    // Only an accept lets FD_ACCEPT come again: left waiting, this connection would
    // keep every later one out. It closes with `discarded`.
    CAsyncSocketEx discarded;
    if (!Accept(discarded, nullptr, nullptr)) AcceptFailed(WSAGetLastError());
    return;
  }
  // An object whose accept failed would never be notified, so it would stay in the
  // registry for good: a flood of failing accepts must not pile them up.
  if (!Accept(*connection, nullptr, nullptr)) {
    int error = WSAGetLastError();
    delete connection;
    AcceptFailed(error);
    return;
  }
  connection->previous = last;
  (last ? last->next : first) = connection;
  last = connection;
  connectionCount.store(connectionCount.load() + 1);
  // With nothing waiting to give way, the newcomer does.
  if (static_cast<unsigned>(connectionCount.load()) > limits.maxConnections && !ShedOne())
    connection->EndConnection();
}

bool CAsyncHttpListener::ShedOne() {
  using Phase = CAsyncHttpSocket::Phase;
  CAsyncHttpSocket* waiting = nullptr;
  for (CAsyncHttpSocket* c = first; c; c = c->next) {
    Phase phase = c->GetPhase();
    if (phase == Phase::Lingering) {
      waiting = c;
      break;
    }
    if (waiting == nullptr && (phase == Phase::Headers || phase == Phase::Body)) waiting = c;
  }
  if (waiting == nullptr) return false;
  waiting->EndConnection();
  return true;
}

void CAsyncHttpListener::AcceptFailed(int error) {
  if (error != WSAEMFILE && error != WSAENOBUFS) return;
  // The closed socket frees what the waiting connection needs, and it is reported
  // again.
  if (ShedOne() || !(eventMask & FD_ACCEPT)) return;
  acceptsPaused = true;
  AsyncSelect(eventMask & ~FD_ACCEPT);
}

void CAsyncHttpListener::ResumeAccepts() {
  if (!acceptsPaused) return;
  acceptsPaused = false;
  // A new selection reports a connection that waits already.
  AsyncSelect(eventMask | FD_ACCEPT);
}

void CAsyncHttpListener::Sweep(ULONGLONG now) {
  nextSweep = now + kSweepIntervalMs;
  ResumeAccepts();
  expired.clear();
  for (CAsyncHttpSocket* c = first; c; c = c->next) {
    ULONGLONG deadline = c->GetDeadline();
    if (deadline != 0 && deadline <= now) expired.push_back(c);
  }
  // Each one can end only itself, and ended ones are deleted only below, so every
  // entry of the list stays valid.
  for (CAsyncHttpSocket* connection : expired) connection->Expire(now);
  expired.clear();
  DeleteRemoved();
}

void CAsyncHttpListener::RemoveConnection(CAsyncHttpSocket* connection) {
  if (connection == nullptr || connection->listener != this) return;
  if (connection->previous == nullptr && first != connection) return;  // not registered
  // Closed first, so that no notification reaches it before it is deleted; ending
  // it comes back here.
  if (connection->GetPhase() != CAsyncHttpSocket::Phase::Ended) return connection->EndConnection();
  (connection->previous ? connection->previous->next : first) = connection->next;
  (connection->next ? connection->next->previous : last) = connection->previous;
  connection->previous = connection->next = nullptr;
  connectionCount.store(connectionCount.load() - 1);
  heldBytes -= connection->GetHeldBytes();
  ResumeAccepts();
  removed.push_back(connection);
  if (removed.size() == 1 && window) PostMessageW(window, kDeleteRemovedMessage, 0, 0);
}

void CAsyncHttpListener::DeleteRemoved() {
  // Swapped out first: a destructor may end up here again.
  std::vector<CAsyncHttpSocket*> doomed;
  doomed.swap(removed);
  for (CAsyncHttpSocket* connection : doomed) delete connection;
}
