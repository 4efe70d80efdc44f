#include "http/http_listener.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/heap.h"

namespace {

constexpr char16_t kWindowClass[] = u"qor.http.listener";
constexpr UINT_PTR kSweepTimer = 1;
constexpr UINT_PTR kRetryTimer = 2;
// Posted for each slice of work. It queues behind the socket events that came
// meanwhile, so other clients' requests are read, and handled, between slices.
constexpr UINT kTurnMessage = WM_USER + 1;
// Posted for each reply that goes on leaving, behind the events that came meanwhile.
constexpr UINT kSendMessage = WM_USER + 2;

LRESULT ListenerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* listener = reinterpret_cast<CAsyncHttpListener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (listener != nullptr && message == WM_TIMER && wParam == kSweepTimer) {
    listener->Sweep(listener->Now());
    return 0;
  }
  if (listener != nullptr && ((message == WM_TIMER && wParam == kRetryTimer) ||
                              message == kTurnMessage || message == kSendMessage)) {
    if (message == kTurnMessage)
      listener->TakeTurn();
    else if (message == kSendMessage)
      listener->SendTurn();
    else
      listener->RetryDue();
    listener->DeleteRemoved();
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

CAsyncHttpListener::CAsyncHttpListener(ConnectionFactory factory, HttpLimits limits, Clock clock,
                                       Clock threadClock)
    : factory(std::move(factory)),
      limits(limits),
      clock(std::move(clock)),
      threadClock(std::move(threadClock)) {
  // Where the system limits descriptors, connections and reply files share what it
  // leaves beside the reserve, an eighth of it for the files.
  unsigned socketLimit = GetSocketLimit();
  unsigned usable =
      socketLimit > 2 * kReservedDescriptors ? socketLimit - kReservedDescriptors : socketLimit / 2;
  unsigned& files = this->limits.maxReplyFiles;
  if (files == 0) files = socketLimit == 0 ? kDefaultConnectionLimit : std::max(1u, usable / 8);
  if (this->limits.maxConnections == 0)
    this->limits.maxConnections = socketLimit == 0 ? kDefaultConnectionLimit
                                  : files < usable ? usable - files
                                                   : 1;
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
  DeleteRemoved();
  for (CAsyncHttpSocket& c : connections) g_survivors->push_back(&c);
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
  shares.Join(*connection, ClientAddress(address), ++accepts);
  connection->Accepted();  // its time starts now
  connections.PushBack(*connection);
  connectionCount.store(connectionCount.load() + 1);
  // With nothing waiting to give way, the newcomer does.
  if (static_cast<unsigned>(connectionCount.load()) > limits.maxConnections && !ShedOne())
    connection->EndEarly();
  return true;
}

bool CAsyncHttpListener::ShedOne() {
  CShareMember* victim = shares.Shed();
  if (victim == nullptr) return false;
  static_cast<CAsyncHttpSocket*>(victim)->EndEarly();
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

void CAsyncHttpListener::RenewAccepts() {
  // A notification can be lost (Windows drops posts past a full queue; Wine can lose
  // an FD_ACCEPT that comes around an accept finding none), and then the connections
  // behind it would wait for good. A new selection reports those that wait.
  if (!acceptsPaused && (eventMask & FD_ACCEPT)) AsyncSelect(eventMask);
}

void CAsyncHttpListener::Sweep(ULONGLONG now) {
  nextSweep = now + kSweepIntervalMs;
  // Where the heap keeps large blocks while requests come (KeepLargeBlocks), what
  // they took goes back after a quiet interval, once. The timer's sweep may come just
  // after one of SweepIfDue, so the interval is measured, not counted in sweeps.
  if (!memoryReleased && now - lastSliceMs >= kSweepIntervalMs) {
    ReleaseFreeMemory();
    memoryReleased = true;
  }
  // Either selects the socket again, which reports the connections that wait.
  if (acceptsPaused)
    ResumeAccepts();
  else
    RenewAccepts();
  // A post or a timer the system refused (a full queue on Windows) would leave the
  // work waiting for good.
  RetryDue();
  if (!queue.Empty()) PostTurn();
  if (!sends.Empty()) PostSendTurn();
  expired.clear();
  for (CAsyncHttpSocket& c : connections) {
    ULONGLONG deadline = c.GetDeadline();
    if ((deadline != 0 && deadline <= now) || c.GetPhase() == CAsyncHttpSocket::Phase::Answering)
      expired.push_back(&c);
  }
  // Each one can end only itself, and ended ones are deleted only below, so every
  // entry of the list stays valid.
  for (CAsyncHttpSocket* connection : expired) connection->Swept(now);
  expired.clear();
  DeleteRemoved();
}

void CAsyncHttpListener::Readable(CAsyncHttpSocket& connection) {
  ClientShare* share = connection.Share();
  if (share == nullptr) {  // not one of the registry's
    while (connection.ReadRequest(kReceivedPerNotification)) {
    }
    return;
  }
  // Its reading waits for its turn already.
  if (connection.queueLink.Linked()) return;
  // An address that has used more than the others is not read until its turn comes,
  // so TCP holds its senders back.
  if (queue.Owes(share->flow)) return Ready(connection);
  bool more = false;
  // Reading waits for no disk: the cheap clock measures it.
  queue.ChargeAside(share->flow,
                    Aside(*share, clock, [&] { more = connection.ReadRequest(kReadAtOnce); }));
  if (more) Ready(connection);
  Settle(*share);
}

template <typename Work>
uint64_t CAsyncHttpListener::Aside(ClientShare& share, const Clock& measure, Work work) {
  bool wasRunning = share.flow.running;
  share.flow.running = true;
  uint64_t start = measure();
  work();
  uint64_t used = measure() - start;
  share.flow.running = wasRunning;
  return used;
}

void CAsyncHttpListener::Settle(ClientShare& share) {
  FairFlow& flow = share.flow;
  if (!flow.running && flow.queued && flow.waiting.Empty()) queue.Remove(flow, NowUs());
  if (share.connections == 0) shares.Forget(&share);
}

void CAsyncHttpListener::Ready(CAsyncHttpSocket& connection) {
  ClientShare* share = connection.Share();
  if (share == nullptr) return connection.RunTurn();  // not one of the registry's
  share->flow.waiting.PushBack(connection);
  queue.Add(share->flow, NowUs());
  PostTurn();
}

void CAsyncHttpListener::RetryLater(CAsyncHttpSocket& connection, uint32_t ms) {
  connection.retryAt = NowUs() + uint64_t{ms} * 1000;
  if (retries.Empty() || connection.retryAt < nextRetry) nextRetry = connection.retryAt;
  retries.PushBack(connection);
  if (!retryTimer && window) retryTimer = SetTimer(window, kRetryTimer, kRetryMs, nullptr) != 0;
}

void CAsyncHttpListener::Unqueue(CAsyncHttpSocket& connection) {
  ClientShare* share = connection.Share();
  if (sends.Contains(connection)) return sends.Remove(connection);
  if (retries.Contains(connection)) return retries.Remove(connection);
  if (share && share->flow.waiting.Contains(connection)) {
    share->flow.waiting.Remove(connection);
    // A share whose slice runs stays in place until it is charged for it.
    if (share->flow.waiting.Empty() && !share->flow.running) queue.Remove(share->flow, NowUs());
  }
}

void CAsyncHttpListener::SendLater(CAsyncHttpSocket& connection) {
  if (connection.queueLink.Linked()) return;
  sends.PushBack(connection);
  PostSendTurn();
}

void CAsyncHttpListener::SendTurn() {
  sendPosted = false;
  if (FairWork* next = sends.PopFront()) static_cast<CAsyncHttpSocket*>(next)->OnSend(0);
  if (!sends.Empty()) PostSendTurn();
}

void CAsyncHttpListener::PostSendTurn() {
  if (sendPosted || window == nullptr) return;
  sendPosted = PostMessageW(window, kSendMessage, 0, 0) != 0;
}

void CAsyncHttpListener::PostTurn() {
  if (turnPosted || window == nullptr) return;
  turnPosted = PostMessageW(window, kTurnMessage, 0, 0) != 0;
}

void CAsyncHttpListener::TakeTurn() {
  turnPosted = false;
  FairFlow* flow = queue.Front();
  if (flow != nullptr && !running) {
    auto* connection = static_cast<CAsyncHttpSocket*>(flow->waiting.Front());
    ClientShare* share = connection->Share();
    // Running, the share keeps its place until it is charged for the turn.
    running = flow->running = true;
    Unqueue(*connection);
    sliceEnd = NowUs() + kSliceUs;
    alongUs = 0;
    uint64_t start = threadClock();
    connection->RunTurn();
    uint64_t used = threadClock() - start;
    used -= std::min(used, alongUs);
    running = flow->running = false;
    uint64_t end = NowUs();
    lastSliceMs = end / 1000;
    memoryReleased = false;
    queue.Charge(*flow, used, !flow->waiting.Empty(), end);
    if (share->connections == 0) shares.Forget(share);
  }
  if (!queue.Empty()) PostTurn();
}

void CAsyncHttpListener::RunAlong(CAsyncHttpSocket& caller,
                                  const std::function<bool(CAsyncHttpSocket&)>& wanted,
                                  size_t most) {
  // The turns that would come next: flows in the queue's order, each one's work in its
  // own. Gathered first, since running them changes the queue.
  std::vector<CAsyncHttpSocket*> turns;
  turns.swap(along);
  turns.clear();
  queue.ForEach([&](const FairFlow& flow) {
    for (const FairWork& work : flow.waiting) {
      if (turns.size() >= most) return false;
      auto& connection = static_cast<CAsyncHttpSocket&>(const_cast<FairWork&>(work));
      if (&connection != &caller && connection.GetPhase() == CAsyncHttpSocket::Phase::Waiting &&
          wanted(connection))
        turns.push_back(&connection);
    }
    return true;
  });
  for (CAsyncHttpSocket* connection : turns) {
    ClientShare* share = connection->Share();
    // An earlier one's turn may have ended it, or taken its place.
    if (share == nullptr || !share->flow.waiting.Contains(*connection)) continue;
    ChargeAlong(share->flow, Aside(*share, threadClock, [&] {
                  Unqueue(*connection);
                  connection->RunTurn();
                }));
    Settle(*share);
  }
  // The block is kept for the next group.
  turns.clear();
  along.swap(turns);
}

void CAsyncHttpListener::ChargeAlong(CAsyncHttpSocket& other, uint64_t us) {
  if (ClientShare* share = other.Share()) ChargeAlong(share->flow, us);
}

void CAsyncHttpListener::ChargeAlong(FairFlow& flow, uint64_t us) {
  queue.ChargeAside(flow, us);
  alongUs += us;
}

void CAsyncHttpListener::RetryDue() {
  uint64_t now = NowUs();
  nextRetry = UINT64_MAX;
  for (FairWork& work : retries) {
    auto& connection = static_cast<CAsyncHttpSocket&>(work);
    if (connection.retryAt <= now)
      due.push_back(&connection);
    else
      nextRetry = std::min(nextRetry, connection.retryAt);
  }
  for (CAsyncHttpSocket* connection : due) {
    Unqueue(*connection);
    Ready(*connection);
  }
  due.clear();
  if (retries.Empty() && retryTimer) {
    KillTimer(window, kRetryTimer);
    retryTimer = false;
  }
}

void CAsyncHttpListener::RemoveConnection(CAsyncHttpSocket* connection) {
  if (connection == nullptr || !connections.Contains(*connection)) return;  // not registered
  // Closed first, so that no notification reaches it before it is deleted; ending
  // it comes back here.
  if (connection->GetPhase() != CAsyncHttpSocket::Phase::Ended) return connection->EndConnection();
  connections.Remove(*connection);
  connectionCount.store(connectionCount.load() - 1);
  // Ending it gave back what it held.
  shares.Leave(*connection);
  ResumeAccepts();
  removed.push_back(connection);
}

void CAsyncHttpListener::DeleteRemoved() {
  // Swapped out first: a destructor may end up here again.
  std::vector<CAsyncHttpSocket*> doomed;
  doomed.swap(removed);
  for (CAsyncHttpSocket* connection : doomed) delete connection;
}

uint64_t CAsyncHttpListener::Budget(Pool pool) const {
  if (pool == Pool::Memory) return limits.memoryBudget;
  uint64_t free = 0;
  if (!GetFolderFreeSpace(spoolFolder.c_str(), &free)) return 0;
  // Half of what would be free without the spool's own files.
  return std::min(limits.spoolBudget, (free + shares.Total(Pool::Spool)) / 2);
}

bool CAsyncHttpListener::MayGrow(CAsyncHttpSocket& connection, Pool pool, uint64_t more,
                                 uint64_t reserve) {
  return Claim(connection, pool, more, reserve, Budget(pool));
}

bool CAsyncHttpListener::MayServe(CAsyncHttpSocket& connection) {
  // While there is room, one address may use all of it: a proxy or a NAT is many
  // clients behind one address.
  return MayGrow(connection, Pool::Memory, 1, 0);
}

bool CAsyncHttpListener::MayOpenReplyFile(CAsyncHttpSocket& connection, uint64_t size) {
  return shares.FileHolders() < limits.maxReplyFiles && MayGrow(connection, Pool::Spool, size, 0);
}

bool CAsyncHttpListener::Claim(CAsyncHttpSocket& connection, Pool pool, uint64_t more,
                               uint64_t reserve, uint64_t budget) {
  while (shares.Total(pool) + more > budget + reserve) {
    // Room is made for an address by what it holds, not by what it asks for, and
    // only from an address that holds more than it would with the room.
    const ClientShare* mine = connection.Share();
    if (mine == nullptr || !shares.BelowEvenShare(*mine, pool, budget)) return false;
    CShareMember* victim = shares.Victim(pool, mine->held[static_cast<int>(pool)] + more);
    if (victim == nullptr) return false;
    static_cast<CAsyncHttpSocket*>(victim)->EndEarly();
  }
  return true;
}
