// The per-thread message queue and the one place a thread blocks: an epoll instance
// that waits for the sockets selected onto the thread's windows and for an eventfd
// that other threads signal when they post or send to this thread.
//
// Stale events. A socket may be closed, and its descriptor, slot or object reused,
// while an event for it is still on its way. Each guard is commented where it
// stands; in the order an event passes them:
// - winsock.cc, AddEntry and FindLocked: a SOCKET carries a serial beside its
//   descriptor, so an old handle finds no entry once the descriptor is reused.
// - socket_events.cc, TranslateSocketEvent: an epoll report for a socket that is
//   closed, or now selected onto another thread, queues nothing.
// - socket_events.cc, ApplyQueuedInterest: nor is such a socket's interest changed.
// - winsock.cc, closesocket: the socket's events queued and not yet retrieved are
//   purged (ThreadQueue::PurgeSocket).
// - net/notify_window.cc, RemoveSocket: a socket that leaves its slot purges the
//   slot's queued notifications; AddSocket hands a freed slot out again only after
//   passing the whole table.
// - net/notify_window.cc, OnSocketNotification: a notification whose slot is empty
//   or holds another handle calls nothing; OnConnectEvent checks after each call
//   that the socket and the window are still there.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/messages.h"
#include "platform/winsock.h"

namespace posix {

// A queued message. `socket` is set for the events the socket layer queued itself,
// so closesocket can take back the ones not yet retrieved.
struct QueuedMessage {
  MSG msg;
  SOCKET socket = INVALID_SOCKET;
};

// A message sent from another thread; lives on the sender's stack until `done`.
struct SentMessage {
  MSG msg;
  LRESULT result = 0;
  bool done = false;  // handled, or the owner ended
  bool handled = false;
};

// Owns one thread's queue, its epoll instance and its wake-up eventfd. Post and Send
// may be used from any thread; everything else only from the owning thread.
class ThreadQueue {
 public:
  ThreadQueue(DWORD threadId, int epollFd, int wakeFd);
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // The calling thread's queue, made on first use; null only when the system refuses
  // the descriptors.
  static std::shared_ptr<ThreadQueue> Current();
  static std::shared_ptr<ThreadQueue> ForThread(DWORD threadId);

  DWORD ThreadId() const { return threadId; }
  int EpollFd() const { return epollFd; }

  // False when the thread has ended.
  bool Post(const QueuedMessage& message);
  // Blocks until the owner has handled the message; false (result 0) when the owner
  // ended first.
  bool Send(const MSG& message, LRESULT* result);

  // Owner only. `remove` false leaves the message queued.
  bool Peek(MSG* out, HWND window, UINT first, UINT last, bool remove);
  // Owner only; blocks. Returns false only for WM_QUIT.
  bool Get(MSG* out, HWND window, UINT first, UINT last);
  void PurgeWindow(HWND window);

  // Window timers of this thread's windows (SetTimer, KillTimer).
  void SetTimer(HWND window, UINT_PTR id, UINT elapse);
  bool KillTimer(HWND window, UINT_PTR id);
  void PurgeSocket(SOCKET socket);
  size_t QueuedCount();

  // Runs at the owner's end: fails waiting senders, destroys the windows and forgets
  // the socket selections.
  void End();

 private:
  bool TakeMatching(MSG* out, HWND window, UINT first, UINT last, bool remove);
  void RunSentMessages();
  // Queues WM_TIMER for each timer that is due and has none waiting.
  void QueueDueTimers();
  // Milliseconds until the next timer is due; -1 without timers.
  int TimeToNextTimer();
  // Waits up to `timeout` ms (-1 forever) and queues what the sockets report.
  void Collect(int timeout);

  const DWORD threadId;
  const int epollFd;
  const int wakeFd;

  std::mutex mutex;  // guards everything below
  std::condition_variable sentHandled;
  std::deque<QueuedMessage> posted;
  std::deque<SentMessage*> sent;
  bool waiting = false;       // the owner is (about to be) blocked in epoll_wait
  bool wakeSignaled = false;  // the eventfd holds a count not yet read
  bool ended = false;
  struct Timer {
    HWND window;
    UINT_PTR id;
    ULONGLONG interval;
    ULONGLONG due;
    bool queued;  // its WM_TIMER waits in `posted`
  };
  std::vector<Timer> timers;

  // Owner only: messages that may still be taken before the sockets are polled again,
  // so reposted messages cannot starve socket events.
  size_t untilNextPoll = 0;
  // Owner only: sockets whose interest changes before the next wait.
  std::vector<SOCKET> interestChanges;
};

// Ends the calling thread's queue, if it has one. Threads made by CreateThread do it
// before they count as ended; other threads do it when their thread storage goes.
void EndCurrentThreadQueue();

// Calls the window procedure for a message (messages.cc). 0 when the window is gone.
LRESULT DeliverToWindow(const MSG& message);
// Destroys every window of an ended thread (messages.cc).
void DestroyWindowsOf(const ThreadQueue* queue);
// The queue of a window's thread (messages.cc); null when the window does not exist.
std::shared_ptr<ThreadQueue> WindowQueue(HWND window);

// Socket side (socket_events.cc). `key` is the epoll data of a socket, its SOCKET
// value. Runs on the owner; appends the messages the event gives. The interest
// change it implies is not made yet: the socket goes onto `changes`, for
// ApplyQueuedInterest before the next wait, by when it is often closed.
void TranslateSocketEvent(ThreadQueue* queue, uint64_t key, uint32_t events,
                          std::vector<QueuedMessage>& out, std::vector<SOCKET>& changes);
// Registers what the sockets on `changes` now want, and empties it.
void ApplyQueuedInterest(ThreadQueue* queue, std::vector<SOCKET>& changes);
// False when no socket reports to a message the filter (as PeekMessageW's) takes, so
// that collecting socket events cannot change what a look at the queue finds.
bool SocketEventsMayMatch(HWND window, UINT first, UINT last);
// Drops every selection onto this queue's windows; after it no socket call touches
// the queue's epoll instance.
void ForgetSocketsOf(ThreadQueue* queue);

}  // namespace posix
