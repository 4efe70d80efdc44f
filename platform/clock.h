// Calendar time and its text in local time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t CurrentCalendarTime();

// Milliseconds of a clock that only moves forward, from an arbitrary start; for
// time limits, which a change of the calendar clock must not shorten or stretch.
#ifdef _WIN32
#include "platform/win32/windows.h"  // Windows' own GetTickCount64
#else
ULONGLONG GetTickCount64();
#endif

// Microseconds of the same kind of clock, fine enough to measure the work of one
// message.
uint64_t MonotonicMicroseconds();

// Microseconds the calling thread has run, where the system counts them finely per
// thread (Linux); elsewhere the clock above (Windows, whose per-thread count moves in
// scheduler ticks). The network thread shares itself out between clients by this
// measure, so where it is the thread's own a wait for the disk is not counted as a
// client's use of it.
uint64_t ThreadMicroseconds();

// Formats `time` in local time with a strftime-style format into `out` (at most
// capacity - 1 units and a terminator); returns the units written, 0 on failure.
// "%c" is the C locale's date and time as Windows writes it: "%m/%d/%y %H:%M:%S".
size_t FormatLocalTime(char16_t* out, size_t capacity, const char16_t* format, int64_t time);
