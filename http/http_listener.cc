#include "http/http_listener.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "http/http_socket.h"
#include "platform/file.h"

namespace {

constexpr char16_t kWindowClass[] = u"qor.http.listener";
constexpr UINT_PTR kSweepTimer = 1;
// Posted for each turn of a waiting request. It queues behind the socket events that
// came meanwhile, so other clients' requests are read, and handled, between turns.
constexpr UINT kTurnMessage = WM_USER + 1;

LRESULT ListenerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* listener = reinterpret_cast<CAsyncHttpListener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (listener != nullptr && message == WM_TIMER) {
    listener->Sweep(listener->Now());
    return 0;
  }
  if (listener != nullptr && message == kTurnMessage) {
    listener->TakeTurn();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The bytes of a client's IP address, which its share is kept under; "" when unknown.
std::string ClientAddress(const SOCKADDR_STORAGE& address) {
  const auto* bytes = reinterpret_cast<const char*>(&address);
  if (address.ss_family == AF_INET_W)
    return std::string(bytes + offsetof(SOCKADDR_IN, sin_addr), 4);
  if (address.ss_family == AF_INET6_W)
    return std::string(bytes + offsetof(SOCKADDR_IN6, sin6_addr), 16);
  return std::string();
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
  delete spare;
  waiting.clear();
  DeleteRemoved();
  for (CAsyncHttpSocket* c = first; c; c = c->next) g_survivors->push_back(c);
}

CAsyncHttpSocket* CAsyncHttpListener::GetNextConnection(const CAsyncHttpSocket* connection) {
  return connection->next;
}

void CAsyncHttpListener::OnAccept(int /*error*/) {
  DeleteRemoved();
  for (unsigned i = 0; i < limits.acceptsPerNotification && AcceptOne(); ++i) {
  }
}

bool CAsyncHttpListener::AcceptOne() {
  CAsyncHttpSocket* connection = spare;
  spare = nullptr;
  if (connection == nullptr) connection = factory ? factory(this) : new CAsyncHttpSocket(this);
  if (connection == nullptr) {
    // Only an accept lets FD_ACCEPT come again: left waiting, this connection would
    // keep every later one out. It closes with `discarded`.
    CAsyncSocketEx discarded;
    if (!Accept(discarded, nullptr, nullptr)) AcceptFailed(WSAGetLastError());
    return false;
  }
  SOCKADDR_STORAGE address{};
  int length = sizeof address;
  if (!Accept(*connection, reinterpret_cast<SOCKADDR*>(&address), &length)) {
    int error = WSAGetLastError();
    // Kept for the next connection when none was waiting, the usual end of a burst.
    // Any other object whose accept failed is deleted: it would never be notified, and
    // a flood of failing accepts must not pile them up.
    if (error == WSAEWOULDBLOCK) {
      spare = connection;
      return false;
    }
    delete connection;
    AcceptFailed(error);
    return false;
  }
  connection->Enter(CAsyncHttpSocket::Phase::Headers);  // its time starts now
  connection->share = shares.Join(ClientAddress(address));
  connection->previous = last;
  (last ? last->next : first) = connection;
  last = connection;
  connectionCount.store(connectionCount.load() + 1);
  // With nothing waiting to give way, the newcomer does.
  if (static_cast<unsigned>(connectionCount.load()) > limits.maxConnections && !ShedOne())
    connection->EndConnection();
  return true;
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

bool CAsyncHttpListener::MustWait(const CAsyncHttpSocket* connection) const {
  return window && connection->share && connection->share->slow;
}

void CAsyncHttpListener::Wait(CAsyncHttpSocket* connection) {
  waiting.push_back(connection);
  if (waiting.size() == 1) PostMessageW(window, kTurnMessage, 0, 0);
}

void CAsyncHttpListener::StopWaiting(CAsyncHttpSocket* connection) {
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (*it != connection) continue;
    waiting.erase(it);
    return;
  }
}

void CAsyncHttpListener::TakeTurn() {
  if (!waiting.empty()) {
    CAsyncHttpSocket* next = waiting.front();
    waiting.pop_front();
    next->TakeTurn();
    if (!waiting.empty()) PostMessageW(window, kTurnMessage, 0, 0);
  }
  DeleteRemoved();
}

void CAsyncHttpListener::Handled(CAsyncHttpSocket* connection, ULONGLONG ms) {
  if (connection->share) connection->share->slow = ms >= kSlowRequestMs;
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
  // Ending it gave back what it held.
  shares.Leave(connection->share);
  connection->share = nullptr;
  ResumeAccepts();
  removed.push_back(connection);
}

void CAsyncHttpListener::DeleteRemoved() {
  // Swapped out first: a destructor may end up here again.
  std::vector<CAsyncHttpSocket*> doomed;
  doomed.swap(removed);
  for (CAsyncHttpSocket* connection : doomed) delete connection;
}

void CAsyncHttpListener::Hold(CAsyncHttpSocket* connection, Pool pool, int64_t delta) {
  shares.Adjust(connection->share, pool, delta);
}

uint64_t CAsyncHttpListener::Budget(Pool pool) const {
  if (pool == Pool::Memory) return limits.memoryBudget;
  uint64_t free = 0;
  if (!GetFolderFreeSpace(spoolFolder.c_str(), &free)) return 0;
  // Half of what would be free without the spool's own files.
  return std::min(limits.spoolBudget, (free + shares.Total(Pool::Spool)) / 2);
}

CAsyncHttpSocket* CAsyncHttpListener::Victim(const ClientShare* share, Pool pool) const {
  CAsyncHttpSocket* earliest = nullptr;
  CAsyncHttpSocket* leastSent = nullptr;
  for (CAsyncHttpSocket* c = first; c; c = c->next) {
    if (c->share != share || c->HeldIn(pool) == 0) continue;
    if (earliest == nullptr) earliest = c;
    if (c->phase == CAsyncHttpSocket::Phase::Answering &&
        (leastSent == nullptr || c->replySent < leastSent->replySent))
      leastSent = c;
  }
  return leastSent ? leastSent : earliest;
}

bool CAsyncHttpListener::MayGrow(CAsyncHttpSocket* connection, Pool pool, uint64_t more,
                                 uint64_t reserve) {
  return Claim(connection, pool, more, reserve, Budget(pool));
}

bool CAsyncHttpListener::MayServe(CAsyncHttpSocket* connection, Pool pool, uint64_t more) {
  uint64_t budget = Budget(pool);
  return !OverAQuarter(connection, pool, budget) && Claim(connection, pool, more, 0, budget);
}

bool CAsyncHttpListener::OverAQuarter(const CAsyncHttpSocket* connection, Pool pool,
                                      uint64_t budget) const {
  uint64_t held = connection->share ? connection->share->held[static_cast<int>(pool)] : 0;
  return held > 0 && held > (budget ? budget : Budget(pool)) / 4;
}

bool CAsyncHttpListener::Claim(CAsyncHttpSocket* connection, Pool pool, uint64_t more,
                               uint64_t reserve, uint64_t budget) {
  while (shares.Total(pool) + more > budget + reserve) {
    // Judged by what the address would hold with the room, so that it never takes
    // room from an address that then holds less than it does.
    const ClientShare* mine = connection->share;
    if (mine == nullptr || !shares.BelowEvenShare(*mine, pool, budget, more)) return false;
    ClientShare* largest = shares.LargestAbove(mine->held[static_cast<int>(pool)] + more, pool);
    CAsyncHttpSocket* victim = largest ? Victim(largest, pool) : nullptr;
    if (victim == nullptr) return false;
    victim->EndConnection();
  }
  return true;
}
