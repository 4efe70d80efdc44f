/*
 * Runs Windows-style message queues, one per thread, on epoll. Current builds a queue on first use
 * and registers it by thread id, so other threads can reach it through ForThread and then Post or
 * Send. The owner loops in Get: it runs sent messages, takes a matching posted one, or else blocks
 * in Collect until a socket, the wake-up eventfd or the next timer ends the wait. Socket events
 * and due timers become entries in the same posted deque, which the queue's mutex guards.
 * EndCurrentThreadQueue takes the queue down and releases its waiting senders.
 */
#include "platform/posix/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/posix/retry.h"

namespace posix {
namespace {

// Wake-ups carry this epoll key; socket keys are SOCKET values, never 0.
constexpr uint64_t kWakeKey = 0;
// Socket events taken per wait; more wait for the next round.
constexpr int kEventBatch = 64;

// Leaked on purpose: thread storage of the main thread may still use it at exit.
struct Registry {
  std::mutex mutex;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
};
Registry& Queues() {
  static Registry* registry = new Registry;
  return *registry;
}

struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() { EndCurrentThreadQueue(); }
};
thread_local QueueHolder holder;

bool Matches(const MSG& m, HWND window, UINT first, UINT last) {
  if (window != nullptr && m.hwnd != window) return false;
  if (first == 0 && last == 0) return true;
  return m.message >= first && m.message <= last;
}

}  // namespace

ThreadQueue::ThreadQueue(DWORD id, int epoll, int wake)
    : threadId(id), epollFd(epoll), wakeFd(wake) {}

ThreadQueue::~ThreadQueue() {
  ::close(epollFd);
  ::close(wakeFd);
}

std::shared_ptr<ThreadQueue> ThreadQueue::Current() {
  if (holder.queue) return holder.queue;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(epoll);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
    ::close(epoll);
    ::close(wake);
    return nullptr;
  }
  holder.queue = std::make_shared<ThreadQueue>(GetCurrentThreadId(), epoll, wake);
  Registry& registry = Queues();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Published last, once the eventfd is in the epoll set, so a thread that finds the queue can
  // also wake it.
  registry.queues[holder.queue->threadId] = holder.queue;
  return holder.queue;
}

std::shared_ptr<ThreadQueue> ThreadQueue::ForThread(DWORD id) {
  Registry& registry = Queues();
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.queues.find(id);
  // The shared pointer keeps the descriptors open if the thread ends meanwhile; Post and Send then
  // return false.
  return found == registry.queues.end() ? nullptr : found->second;
}

void EndCurrentThreadQueue() {
  if (!holder.queue) return;
  holder.queue->End();
  holder.queue.reset();
}

void ThreadQueue::End() {
  {
    Registry& registry = Queues();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.queues.erase(threadId);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    posted.clear();
    // Entries lie on their senders' stacks and may vanish once the lock is released, so the list
    // is emptied under the same lock. With handled left false, Send reports failure.
    for (SentMessage* message : sent) message->done = true;
    sent.clear();
  }
  sentHandled.notify_all();
  DestroyWindowsOf(this);
  ForgetSocketsOf(this);
}

bool ThreadQueue::Post(const QueuedMessage& message) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) return false;
    posted.push_back(message);
    // An owner that is not waiting looks at the deque under this lock before it blocks, so it
    // needs no signal. Ten posts during one wait cost one write.
    if (waiting && !wakeSignaled) wake = wakeSignaled = true;
  }
  if (wake) {
    uint64_t one = 1;
    RetryInterrupted([&] { return ::write(wakeFd, &one, sizeof one); });
  }
  return true;
}

bool ThreadQueue::Send(const MSG& message, LRESULT* result) {
  SentMessage entry{message};
  bool wake = false;
  std::unique_lock<std::mutex> lock(mutex);
  if (ended) return false;
  sent.push_back(&entry);
  if (waiting && !wakeSignaled) wake = wakeSignaled = true;
  if (wake) {
    uint64_t one = 1;
    RetryInterrupted([&] { return ::write(wakeFd, &one, sizeof one); });
  }
  // Senders share one condition variable, so each checks its own entry. The wait gives up the
  // mutex, which the owner needs to take the entry.
  sentHandled.wait(lock, [&] { return entry.done; });
  *result = entry.result;
  return entry.handled;
}

void ThreadQueue::RunSentMessages() {
  for (;;) {
    SentMessage* message;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (sent.empty()) return;
      message = sent.front();
      // Taken off before delivery, which runs unlocked: a window procedure may post here or fetch
      // messages itself without running this one twice.
      sent.pop_front();
    }
    LRESULT result = DeliverToWindow(message->msg);
    {
      std::lock_guard<std::mutex> lock(mutex);
      message->result = result;
      // The sender may return as soon as the lock is released, so the entry is not touched after
      // this block.
      message->done = message->handled = true;
    }
    sentHandled.notify_all();
  }
}

bool ThreadQueue::TakeMatching(MSG* out, HWND window, UINT first, UINT last, bool remove) {
  for (auto it = posted.begin(); it != posted.end(); ++it) {
    if (!Matches(it->msg, window, first, last)) continue;
    *out = it->msg;
    if (remove) {
      posted.erase(it);
      if (out->message == WM_TIMER) {
        for (Timer& timer : timers)
          if (timer.window == out->hwnd && timer.id == out->wParam) timer.queued = false;
      }
    }
    return true;
  }
  return false;
}

void ThreadQueue::SetTimer(HWND window, UINT_PTR id, UINT elapse) {
  std::lock_guard<std::mutex> lock(mutex);
  ULONGLONG due = GetTickCount64() + elapse;
  for (Timer& timer : timers) {
    if (timer.window != window || timer.id != id) continue;
    // A timer set again keeps its queued flag, so a WM_TIMER still waiting is not doubled.
    timer.interval = elapse;
    timer.due = due;
    return;
  }
  timers.push_back({window, id, elapse, due, false});
}

bool ThreadQueue::KillTimer(HWND window, UINT_PTR id) {
  std::lock_guard<std::mutex> lock(mutex);
  auto found = std::find_if(timers.begin(), timers.end(), [&](const Timer& timer) {
    return timer.window == window && timer.id == id;
  });
  if (found == timers.end()) return false;
  timers.erase(found);
  // A WM_TIMER already queued goes too; otherwise it would arrive after the timer was removed.
  for (auto it = posted.begin(); it != posted.end();) {
    bool mine = it->msg.message == WM_TIMER && it->msg.hwnd == window && it->msg.wParam == id;
    it = mine ? posted.erase(it) : it + 1;
  }
  return true;
}

void ThreadQueue::QueueDueTimers() {
  std::lock_guard<std::mutex> lock(mutex);
  if (timers.empty()) return;
  ULONGLONG now = GetTickCount64();
  for (Timer& timer : timers) {
    if (timer.due > now) continue;
    // The next one counts from now: a loop held up for a while gets one WM_TIMER, not
    // the ones it missed.
    timer.due = now + timer.interval;
    // The due time moves on even while a WM_TIMER waits; left in the past, it would make
    // TimeToNextTimer return 0 and Get spin. With interval 100, due 1000 and now 1350, the next is
    // due at 1450.
    if (timer.queued) continue;
    timer.queued = true;
    posted.push_back({{timer.window, WM_TIMER, timer.id, 0}});
  }
}

int ThreadQueue::TimeToNextTimer() {
  std::lock_guard<std::mutex> lock(mutex);
  if (timers.empty()) return -1;
  ULONGLONG next = timers.front().due;
  for (const Timer& timer : timers) next = std::min(next, timer.due);
  ULONGLONG now = GetTickCount64();
  // The comparison comes first because the unsigned subtraction would wrap for an overdue timer.
  // Due 1450 at 1400 gives 50.
  return next <= now ? 0 : static_cast<int>(std::min<ULONGLONG>(next - now, INT_MAX));
}

bool ThreadQueue::Peek(MSG* out, HWND window, UINT first, UINT last, bool remove) {
  RunSentMessages();
  // A poll that can only queue messages for others is left to the next wait; it
  // would be the trailing poll of every purge of a closed socket's messages.
  if (SocketEventsMayMatch(window, first, last)) Collect(0);
  std::lock_guard<std::mutex> lock(mutex);
  return TakeMatching(out, window, first, last, remove);
}

bool ThreadQueue::Get(MSG* out, HWND window, UINT first, UINT last) {
  for (;;) {
    RunSentMessages();
    // With three messages queued, three are taken before the sockets are polled again. An empty
    // queue skips this, as the blocking Collect below polls anyway.
    if (untilNextPoll == 0 && QueuedCount() > 0) {
      Collect(0);
      // Timers are looked at whenever the sockets are, so a busy loop still gets them.
      QueueDueTimers();
      untilNextPoll = QueuedCount();
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A message sent since RunSentMessages found waiting false and signaled nothing, so blocking
      // now would strand its sender.
      if (!sent.empty()) continue;
      if (TakeMatching(out, window, first, last, true)) {
        if (untilNextPoll > 0) --untilNextPoll;
        return out->message != WM_QUIT;
      }
      // Set under the lock that posters take, so a post from now on wakes us.
      waiting = true;
    }
    Collect(TimeToNextTimer());
    QueueDueTimers();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A signal written after epoll_wait returned stays in the eventfd; a later Collect reads it
      // and clears wakeSignaled.
      waiting = false;
      untilNextPoll = posted.size();
    }
  }
}

void ThreadQueue::Collect(int timeout) {
  if (!interestChanges.empty()) ApplyQueuedInterest(this, interestChanges);
  epoll_event events[kEventBatch];
  int count = RetryInterrupted([&] { return epoll_wait(epollFd, events, kEventBatch, timeout); });
  if (count <= 0) return;
  // Owner only, so one scratch vector per thread serves every round.
  thread_local std::vector<QueuedMessage> found;
  found.clear();
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 == kWakeKey) {
      uint64_t value;
      // Read before the flag is cleared: the other way round, a signal written in between would be
      // swallowed with wakeSignaled left true, and later posts would wake nobody.
      RetryInterrupted([&] { return ::read(wakeFd, &value, sizeof value); });
      std::lock_guard<std::mutex> lock(mutex);
      wakeSignaled = false;
    } else {
      TranslateSocketEvent(this, events[i].data.u64, events[i].events, found, interestChanges);
    }
  }
  if (found.empty()) return;
  std::lock_guard<std::mutex> lock(mutex);
  posted.insert(posted.end(), found.begin(), found.end());
}

void ThreadQueue::PurgeWindow(HWND window) {
  std::lock_guard<std::mutex> lock(mutex);
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [window](const Timer& timer) { return timer.window == window; }),
               timers.end());
  for (auto it = posted.begin(); it != posted.end();) {
    it = it->msg.hwnd == window ? posted.erase(it) : it + 1;
  }
}

void ThreadQueue::PurgeSocket(SOCKET socket) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = posted.begin(); it != posted.end();) {
    // Messages queued without a socket carry INVALID_SOCKET and stay.
    it = it->socket == socket ? posted.erase(it) : it + 1;
  }
}

size_t ThreadQueue::QueuedCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return posted.size();
}

}  // namespace posix
