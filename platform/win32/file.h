// The log file through Windows' own file calls.
#pragma once

#include "platform/win32/windows.h"

// Wide makes the path a wchar_t pointer, so overload resolution picks the system's function; with
// the char16_t path this one would call itself. `security` must be null or point to a
// SECURITY_ATTRIBUTES.
inline HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD shareMode, void* security,
                          DWORD disposition, DWORD attributes, HANDLE templateFile) {
  return ::CreateFileW(win32::Wide(path), access, shareMode,
                       static_cast<SECURITY_ATTRIBUTES*>(security), disposition, attributes,
                       templateFile);
}
inline BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  return ::MoveFileExW(win32::Wide(from), win32::Wide(to), flags);
}
inline BOOL DeleteFileW(const char16_t* path) { return ::DeleteFileW(win32::Wide(path)); }
