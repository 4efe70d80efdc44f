// Window classes, message-only windows and the message calls. Queues and waiting are
// in event_loop.cc.
#include "platform/messages.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/posix/event_loop.h"

namespace {

// A window handle is a number from a counter, never a pointer: a handle that outlives
// its window finds nothing, and no later window can take it over.
struct Window {
  std::shared_ptr<posix::ThreadQueue> owner;
  // Copied from the class when the window is created. It and the owner are set before the window
  // enters the map and stay unchanged there, so both may be read without the mutex, unlike
  // userData.
  WNDPROC procedure;
  intptr_t userData = 0;
};

// Leaked on purpose: thread storage of the main thread may still use it at exit.
struct Windows {
  // Guards everything in this struct and also the userData of each window.
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<Window>> byHandle;
  std::unordered_map<std::u16string, WNDPROC> classes;
  // Starts above zero, so a null handle matches no window. The first window gets 0x10000, the next
  // 0x10001.
  uintptr_t nextHandle = 0x10000;
  ATOM nextAtom = 0xC000;
};
Windows& State() {
  static Windows* state = new Windows;
  return *state;
}

// Returns a shared reference because the lock ends with this call: another thread may then destroy
// the window, and the caller's copy stays valid. Null for an unknown handle; the last error is
// left to the caller.
std::shared_ptr<Window> Find(HWND handle) {
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.byHandle.find(reinterpret_cast<uintptr_t>(handle));
  return found == state.byHandle.end() ? nullptr : found->second;
}

// Sets the last error and passes the result through, so a failing call can end in one return
// statement. T is spelled out where the literal's own type differs from the return type.
template <typename T>
T Fail(DWORD error, T result) {
  SetLastError(error);
  return result;
}

// Only the one module this program is; any non-null value serves as its instance.
char moduleInstance;

}  // namespace

namespace posix {

// The procedure runs on the calling thread with the mutex already released, so it may create, post
// to or destroy windows, even its own; the local reference keeps the Window alive until it
// returns. A message for a window destroyed meanwhile yields 0.
LRESULT DeliverToWindow(const MSG& message) {
  std::shared_ptr<Window> window = Find(message.hwnd);
  if (!window) return 0;
  return window->procedure(message.hwnd, message.message, message.wParam, message.lParam);
}

// Compares addresses only. Erasing returns the next iterator, which keeps the loop valid while
// entries vanish.
void DestroyWindowsOf(const ThreadQueue* queue) {
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto it = state.byHandle.begin(); it != state.byHandle.end();) {
    it = it->second->owner.get() == queue ? state.byHandle.erase(it) : std::next(it);
  }
}

// The shared result keeps the queue usable even if the window is destroyed right after the lookup.
std::shared_ptr<ThreadQueue> WindowQueue(HWND handle) {
  std::shared_ptr<Window> window = Find(handle);
  return window ? window->owner : nullptr;
}

}  // namespace posix

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  if (windowClass == nullptr || windowClass->lpszClassName == nullptr ||
      windowClass->lpfnWndProc == nullptr) {
    return Fail<ATOM>(ERROR_INVALID_PARAMETER, 0);
  }
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The name is copied into the key, so the caller's string may go away. A duplicate keeps the
  // first procedure and uses up no atom: after 0xC000 and a refused duplicate, the next new name
  // gets 0xC001.
  if (!state.classes.emplace(windowClass->lpszClassName, windowClass->lpfnWndProc).second) {
    return Fail<ATOM>(ERROR_CLASS_ALREADY_EXISTS, 0);
  }
  return state.nextAtom++;
}

HWND CreateWindowExW(DWORD, const char16_t* className, const char16_t*, DWORD, int, int, int, int,
                     HWND parent, void*, HINSTANCE, void*) {
  // Only message-only windows exist here; the unnamed parameters are ignored.
  if (className == nullptr || parent != HWND_MESSAGE) {
    return Fail<HWND>(ERROR_INVALID_PARAMETER, nullptr);
  }
  auto window = std::make_shared<Window>();
  // The window belongs to the thread that creates it, and its messages go to that thread's queue.
  window->owner = posix::ThreadQueue::Current();
  if (!window->owner) return Fail<HWND>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.classes.find(className);
  if (found == state.classes.end()) return Fail<HWND>(ERROR_CANNOT_FIND_WND_CLASS, nullptr);
  window->procedure = found->second;
  uintptr_t handle = state.nextHandle++;
  state.byHandle.emplace(handle, std::move(window));
  return reinterpret_cast<HWND>(handle);
}

// Unlike Windows, any thread may destroy a window: the socket classes let the last
// object of a thread be destroyed elsewhere, and its window goes with it.
BOOL DestroyWindow(HWND handle) {
  // Declared outside the locked block, so that the purge runs, and the last reference may drop,
  // without the mutex held.
  std::shared_ptr<Window> window;
  {
    Windows& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.byHandle.find(reinterpret_cast<uintptr_t>(handle));
    if (found == state.byHandle.end()) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    window = std::move(found->second);
    state.byHandle.erase(found);
  }
  // The handle is erased first, so new lookups fail before the queued messages are purged. A post
  // that had already fetched the queue can still land afterwards; its delivery then finds no
  // window.
  window->owner->PurgeWindow(handle);
  return TRUE;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A result of 0 may be a failure or a previous value of 0. Success leaves the last error alone, so
// a caller who must tell them apart clears it first.
intptr_t SetWindowLongPtrW(HWND handle, int index, intptr_t value) {
  if (index != GWLP_USERDATA) return Fail<intptr_t>(ERROR_INVALID_INDEX, 0);
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.byHandle.find(reinterpret_cast<uintptr_t>(handle));
  if (found == state.byHandle.end()) return Fail<intptr_t>(ERROR_INVALID_WINDOW_HANDLE, 0);
  intptr_t previous = found->second->userData;
  found->second->userData = value;
  return previous;
}

intptr_t GetWindowLongPtrW(HWND handle, int index) {
  if (index != GWLP_USERDATA) return Fail<intptr_t>(ERROR_INVALID_INDEX, 0);
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.byHandle.find(reinterpret_cast<uintptr_t>(handle));
  if (found == state.byHandle.end()) return Fail<intptr_t>(ERROR_INVALID_WINDOW_HANDLE, 0);
  return found->second->userData;
}

HINSTANCE GetModuleHandleW(const char16_t* name) {
  return name == nullptr ? &moduleInstance : Fail<HINSTANCE>(ERROR_MOD_NOT_FOUND, nullptr);
}

BOOL PostMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  if (handle == nullptr) {
    // Without a window the message goes to the calling thread's own queue.
    auto queue = posix::ThreadQueue::Current();
    if (!queue) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    return queue->Post({{nullptr, message, wParam, lParam}}) ? TRUE : FALSE;
  }
  std::shared_ptr<posix::ThreadQueue> queue = posix::WindowQueue(handle);
  // The window may vanish between lookup and post, so a refused post reports the same error as an
  // unknown handle.
  if (!queue || !queue->Post({{handle, message, wParam, lParam}})) {
    return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  }
  return TRUE;
}

LRESULT SendMessageW(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<posix::ThreadQueue> queue = posix::WindowQueue(handle);
  if (!queue) return Fail<LRESULT>(ERROR_INVALID_WINDOW_HANDLE, 0);
  MSG m{handle, message, wParam, lParam};
  // On the owner's own thread the procedure is called directly, ahead of anything queued: a thread
  // cannot wait for itself to answer.
  if (queue->ThreadId() == GetCurrentThreadId()) return posix::DeliverToWindow(m);
  LRESULT result = 0;
  queue->Send(m, &result);
  return result;
}

// The message carries no window, so DispatchMessageW ignores it and the receiving loop must handle
// it itself.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<posix::ThreadQueue> queue = posix::ThreadQueue::ForThread(threadId);
  if (!queue || !queue->Post({{nullptr, message, wParam, lParam}})) {
    return Fail(ERROR_INVALID_THREAD_ID, FALSE);
  }
  return TRUE;
}

BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove) {
  if (message == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (window != nullptr && !Find(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  auto queue = posix::ThreadQueue::Current();
  if (!queue) return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  // FALSE stands for no match as well as for the failures above. Of the flags, only PM_REMOVE is
  // looked at.
  return queue->Peek(message, window, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// Failures give -1, which counts as true in a plain loop condition; callers must test for it
// separately.
BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last) {
  if (message == nullptr) return Fail(ERROR_INVALID_PARAMETER, -1);
  if (window != nullptr && !Find(window)) return Fail(ERROR_INVALID_WINDOW_HANDLE, -1);
  auto queue = posix::ThreadQueue::Current();
  if (!queue) return Fail(ERROR_NOT_ENOUGH_MEMORY, -1);
  return queue->Get(message, window, first, last) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

UINT_PTR SetTimer(HWND handle, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
  std::shared_ptr<posix::ThreadQueue> queue = posix::WindowQueue(handle);
  if (!queue) return Fail<UINT_PTR>(ERROR_INVALID_WINDOW_HANDLE, 0);
  // The id is also the return value, so an id of 0 would look like failure. Timers with a
  // callback, or set from a thread other than the window's, are refused.
  if (procedure != nullptr || id == 0 || queue->ThreadId() != GetCurrentThreadId())
    return Fail<UINT_PTR>(ERROR_INVALID_PARAMETER, 0);
  queue->SetTimer(handle, id, elapse);
  return id;
}

BOOL KillTimer(HWND handle, UINT_PTR id) {
  std::shared_ptr<posix::ThreadQueue> queue = posix::WindowQueue(handle);
  if (!queue) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  return queue->KillTimer(handle, id) ? TRUE : Fail(ERROR_INVALID_PARAMETER, FALSE);
}

LRESULT DispatchMessageW(const MSG* message) {
  if (message == nullptr || message->hwnd == nullptr) return 0;
  return posix::DeliverToWindow(*message);
}

// Counts the windows of all threads; the number may be outdated once the lock is released.
size_t WindowCount() {
  Windows& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.byHandle.size();
}
