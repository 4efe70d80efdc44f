// Message queues, message-only windows and threads: Windows' own.
#pragma once

#include "platform/win32/windows.h"

// Windows' layout, with the service's char16_t text.
struct WNDCLASSEXW {
  // The caller sets this to sizeof(WNDCLASSEXW), which the system checks; it fits because both
  // records have the same size.
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char16_t* lpszMenuName;
  const char16_t* lpszClassName;
  HICON hIconSm;
};
// RegisterClassExW passes this record as the system's own, so a member that changes the size or
// moves the class name must stop the build here.
static_assert(sizeof(WNDCLASSEXW) == sizeof(SystemWNDCLASSEXW) &&
              offsetof(WNDCLASSEXW, lpszClassName) == offsetof(SystemWNDCLASSEXW, lpszClassName));

inline ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  return ::RegisterClassExW(reinterpret_cast<const SystemWNDCLASSEXW*>(windowClass));
}
// Only the pointer types change, so a class atom given in place of a name arrives as it was.
inline HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* title,
                            DWORD style, int x, int y, int width, int height, HWND parent,
                            HMENU menu, HINSTANCE instance, void* param) {
  return ::CreateWindowExW(exStyle, win32::Wide(className), win32::Wide(title), style, x, y, width,
                           height, parent, menu, instance, param);
}
