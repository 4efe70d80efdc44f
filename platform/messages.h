// Per-thread message queues, message-only windows and threads.
//
// A thread gets its queue from its first PeekMessageW (or any other queue call).
// Messages posted to a window go to the queue of the thread that created the window
// and are handled there, first in first out. GetMessageW blocks in one place for
// posted messages and for the events of sockets selected with WSAAsyncSelect
// (winsock.h) onto that thread's windows.
#pragma once

#ifdef _WIN32
#include "platform/win32/windows.h"  // Windows' own, but for the text calls below
#else

#include "platform/win_types.h"

// Window handles are numbers the layer looks up; WindowObject is never defined.
struct WindowObject;
using HWND = WindowObject*;
using HINSTANCE = void*;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using LPTHREAD_START_ROUTINE = DWORD (*)(void*);

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr int GWLP_USERDATA = -21;
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(~uintptr_t{0} - 2);

// Reasons left in GetLastError by the calls below.
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// Drops the window's queued messages. Any thread may destroy a window.
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Only GWLP_USERDATA; Set returns the previous value.
intptr_t SetWindowLongPtrW(HWND window, int index, intptr_t value);
intptr_t GetWindowLongPtrW(HWND window, int index);
HINSTANCE GetModuleHandleW(const char16_t* name);

// Queued for the window's thread; FALSE when the window does not exist. A null
// window posts a thread message to the calling thread.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// From the owning thread: a direct call of the window procedure. From another
// thread: queued ahead of posted messages, and the sender blocks until the owning
// thread has handled it; the result is the procedure's.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// FALSE (ERROR_INVALID_THREAD_ID) when the thread has no queue (yet, or any more).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Looks at the calling thread's queue without waiting. A window filter selects that
// window's messages; first == last == 0 means every id, otherwise the range is
// inclusive. Pending socket events are collected first (without blocking) when one
// could pass the filter; the others wait for the next GetMessageW.
BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove);
// Waits for the next message: 0 for WM_QUIT, -1 on error (no message buffer, or a
// window filter that is not a window), else nonzero. Messages sent from other
// threads are handled inside it. It blocks in one place for posts and socket events,
// and polls the sockets again once the messages queued at the last poll are taken,
// so messages that keep reposting themselves cannot starve the sockets.
BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* message);

// Window timers. WM_TIMER (wParam the id) reaches the window about every `elapse`
// ms through the owning thread's GetMessageW; at most one per timer waits in the
// queue, and a queue that never empties delays it but cannot starve it. Only the
// calling thread's own windows, and no timer procedure. Setting an existing id
// restarts it. Returns the id, or 0 on failure.
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure);
// Stops the timer and takes back its WM_TIMER if one is queued.
BOOL KillTimer(HWND window, UINT_PTR id);
LRESULT DispatchMessageW(const MSG* message);

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Thread handles are closed with CloseHandle (file.h); closing one leaves the thread
// running. When a thread made here ends, its queue and windows are gone before a wait
// for it returns.
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId);
// Returns the previous suspend count; the thread runs once it is 0.
DWORD ResumeThread(HANDLE thread);
// Waits for a thread handle to end: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for
// anything that is not a thread handle. Milliseconds or INFINITE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Ids come from a counter and are never reused within the process.
DWORD GetCurrentThreadId();

#endif  // _WIN32

// The window class in Windows' layout, with the service's char16_t text. On Windows
// the two calls below hand the system its own record and wchar_t text.
struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  void* hIcon;
  void* hCursor;
  void* hbrBackground;
  const char16_t* lpszMenuName;
  const char16_t* lpszClassName;
  void* hIconSm;
};

// Returns 0 when the class name is already registered (ERROR_CLASS_ALREADY_EXISTS),
// which callers may ignore: the existing class is used.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
// Returns null when the class is unknown. The Linux layer has only message-only
// windows (parent HWND_MESSAGE), which belong to the calling thread and go when it
// ends; it sends them no creation or destruction messages, where Windows does.
HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* title, DWORD style,
                     int x, int y, int width, int height, HWND parent, void* menu,
                     HINSTANCE instance, void* param);
