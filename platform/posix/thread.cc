// Threads: CreateThread, ResumeThread, WaitForSingleObject, GetCurrentThreadId.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/fault_injection.h"
#include "platform/messages.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/kernel_object.h"

namespace {

// Ids come from a counter, so an id is never handed to a second thread and a message
// posted to an ended thread's id cannot reach a newer one.
std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;
std::atomic<size_t> runningThreads{0};

// Shared by the handle and the thread: either may go first.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable changed;
  DWORD id = 0;
  DWORD suspendCount = 0;
  bool ended = false;
  LPTHREAD_START_ROUTINE start = nullptr;
  void* parameter = nullptr;
};

// A thread handle. Closing it does not touch the thread, which runs on detached.
struct ThreadObject : KernelObject {
  explicit ThreadObject(std::shared_ptr<ThreadState> s) : state(std::move(s)) {}
  std::shared_ptr<ThreadState> state;
};

ThreadObject* AsThread(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<ThreadObject*>(static_cast<KernelObject*>(handle));
}

void* ThreadMain(void* argument) {
  // The thread owns one reference, given to it by CreateThread.
  std::shared_ptr<ThreadState> state(*static_cast<std::shared_ptr<ThreadState>*>(argument));
  delete static_cast<std::shared_ptr<ThreadState>*>(argument);
  currentThreadId = state->id;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return state->suspendCount == 0; });
  }
  state->start(state->parameter);
  // Queue, windows and socket selections go before the thread counts as ended, so a
  // waiter finds them gone.
  posix::EndCurrentThreadQueue();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->ended = true;
  }
  state->changed.notify_all();
  --runningThreads;
  return nullptr;
}

}  // namespace

DWORD GetCurrentThreadId() {
  if (currentThreadId == 0) currentThreadId = nextThreadId++;
  return currentThreadId;
}

HANDLE CreateThread(void*, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId) {
  if (start == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto state = std::make_shared<ThreadState>();
  state->id = nextThreadId++;
  state->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
  state->start = start;
  state->parameter = parameter;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
  auto* reference = new std::shared_ptr<ThreadState>(state);
  ++runningThreads;
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, ThreadMain, reference);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    --runningThreads;
    delete reference;
    errno = error;
    return nullptr;
  }
  if (threadId) *threadId = state->id;
  return new ThreadObject(std::move(state));
}

DWORD ResumeThread(HANDLE handle) {
  ThreadObject* thread = AsThread(handle);
  if (thread == nullptr) {
    errno = EBADF;
    return static_cast<DWORD>(-1);
  }
  // The thread may close its own handle as soon as it runs.
  std::shared_ptr<ThreadState> state = thread->state;
  DWORD previous;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    previous = state->suspendCount;
    if (previous > 0) --state->suspendCount;
  }
  state->changed.notify_all();
  return previous;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  ThreadObject* thread = AsThread(handle);
  if (thread == nullptr) {
    errno = EBADF;
    return WAIT_FAILED;
  }
  std::shared_ptr<ThreadState> keep = thread->state;
  ThreadState& state = *keep;
  std::unique_lock<std::mutex> lock(state.mutex);
  auto ended = [&] { return state.ended; };
  if (milliseconds == INFINITE) {
    state.changed.wait(lock, ended);
    return WAIT_OBJECT_0;
  }
  return state.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)
             ? WAIT_OBJECT_0
             : WAIT_TIMEOUT;
}

size_t RunningThreadCount() { return runningThreads.load(); }
