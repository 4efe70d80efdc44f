/*
 * Reads the system's clocks as seconds, milliseconds or microseconds, and formats calendar seconds
 * as UTF-16 text in the local time zone. Only the calendar reading suits the formatter; the others
 * serve to measure elapsed time.
 */
#include "platform/clock.h"

#include <ctime>
#include <string>

#include "platform/posix/text.h"

int64_t CurrentCalendarTime() { return static_cast<int64_t>(::time(nullptr)); }

ULONGLONG GetTickCount64() {
  // The coarse clock is read without a system call and is as fine as Windows' tick.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<ULONGLONG>(now.tv_sec) * 1000 + static_cast<ULONGLONG>(now.tv_nsec) / 1000000;
}

uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Stands still while the calling thread sleeps or blocks, so compare only readings taken on the
// same thread.
uint64_t ThreadMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

size_t FormatLocalTime(char16_t* out, size_t capacity, const char16_t* format, int64_t time) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = 0;
  // Windows' "%c" in the C locale; glibc's differs ("Tue Feb  3 12:09:18 2015").
  std::string in = posix::ToUtf8(format), fmt;
  for (size_t i = 0; i < in.size(); ++i) {
    // A percent sign is consumed with its follower, so "%%c" stays an escaped percent and a plain
    // c.
    if (in[i] == '%' && i + 1 < in.size()) {
      fmt += in[i + 1] == 'c' ? std::string("%m/%d/%y %H:%M:%S") : in.substr(i, 2);
      ++i;
    } else {
      fmt += in[i];
    }
  }
  time_t t = static_cast<time_t>(time);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return 0;
  char buffer[512];
  size_t n = strftime(buffer, sizeof buffer, fmt.c_str(), &local);
  // Zero means an overflowing or empty result; out is already terminated.
  if (n == 0) return 0;
  std::u16string wide = posix::FromUtf8(std::string(buffer, n));
  // One unit is kept for the terminator: capacity 9 cuts "02/03/15 12:09:18" to "02/03/15".
  size_t count = wide.size() < capacity - 1 ? wide.size() : capacity - 1;
  wide.copy(out, count);
  out[count] = 0;
  return count;
}
