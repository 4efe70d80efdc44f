#include "platform/clock.h"

#include <ctime>

#include "platform/win32/windows.h"

int64_t CurrentCalendarTime() { return static_cast<int64_t>(::_time64(nullptr)); }

uint64_t MonotonicMicroseconds() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER count;
  QueryPerformanceCounter(&count);
  uint64_t ticks = static_cast<uint64_t>(count.QuadPart);
  // Split, so that the product cannot overflow however long the system runs.
  return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

// Windows counts a thread's time in clock ticks of about 16 ms, too coarse for work
// of a millisecond: the wall clock stands in.
uint64_t ThreadMicroseconds() { return MonotonicMicroseconds(); }

// The C run time's own wcsftime, whose "%c" is the Windows form.
size_t FormatLocalTime(char16_t* out, size_t capacity, const char16_t* format, int64_t time) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = 0;
  __time64_t t = time;
  struct tm local;
  if (_localtime64_s(&local, &t) != 0) return 0;
  return wcsftime(win32::Wide(out), capacity, win32::Wide(format), &local);
}
