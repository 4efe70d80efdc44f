/*
 * Registers window classes and creates windows by handing the system the caller's own record and
 * text under its types, with nothing copied.
 */
#include "platform/messages.h"

// The cast below is only valid while both records agree in size and in the place of the class
// name.
static_assert(sizeof(WNDCLASSEXW) == sizeof(SystemWNDCLASSEXW) &&
              offsetof(WNDCLASSEXW, lpszClassName) == offsetof(SystemWNDCLASSEXW, lpszClassName));

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  return ::RegisterClassExW(reinterpret_cast<const SystemWNDCLASSEXW*>(windowClass));
}

HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* title, DWORD style,
                     int x, int y, int width, int height, HWND parent, void* menu,
                     HINSTANCE instance, void* param) {
  return ::CreateWindowExW(exStyle, win32::Wide(className), win32::Wide(title), style, x, y, width,
                           height, parent, static_cast<HMENU>(menu), instance, param);
}
