// Per-thread message queues, message-only windows and threads.
//
// A thread gets its queue from its first PeekMessageW (or any other queue call).
// Messages posted to a window go to the queue of the thread that created the window
// and are handled there, first in first out. GetMessageW blocks in one place for
// posted messages and for the events of sockets selected with WSAAsyncSelect
// (winsock.h) onto that thread's windows.
#pragma once

#include "platform/win_types.h"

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

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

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
// Only message-only windows (parent HWND_MESSAGE) exist; they belong to the calling
// thread. Returns null when the class is unknown.
HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* title,
                     DWORD style, int x, int y, int width, int height, HWND parent,
                     void* menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
intptr_t SetWindowLongPtrW(HWND window, int index, intptr_t value);
intptr_t GetWindowLongPtrW(HWND window, int index);
HINSTANCE GetModuleHandleW(const char16_t* name);

// Queued for the window's thread; FALSE when the window does not exist.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// From the owning thread: a direct call of the window procedure. From another
// thread: queued ahead of posted messages, and the sender blocks until the owning
// thread has handled it; the result is the procedure's.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Looks at the calling thread's queue without waiting. A window filter selects that
// window's messages; first == last == 0 means every id, otherwise the range is
// inclusive. Pending socket events are collected first (without blocking).
BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT remove);
// Waits for the next message: 0 for WM_QUIT, -1 on error, else nonzero.
BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);

constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* threadId);
DWORD ResumeThread(HANDLE thread);
// Waits for a thread handle to end; milliseconds or INFINITE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD GetCurrentThreadId();
