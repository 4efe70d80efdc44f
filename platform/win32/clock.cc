#include "platform/clock.h"

#include <ctime>

#include "platform/win32/windows.h"

int64_t CurrentCalendarTime() { return static_cast<int64_t>(::_time64(nullptr)); }

// The C run time's own wcsftime, whose "%c" is the Windows form.
size_t FormatLocalTime(char16_t* out, size_t capacity, const char16_t* format, int64_t time) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = 0;
  __time64_t t = time;
  struct tm local;
  if (_localtime64_s(&local, &t) != 0) return 0;
  return wcsftime(win32::Wide(out), capacity, win32::Wide(format), &local);
}
