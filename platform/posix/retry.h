// System calls that a signal may interrupt before they have done anything.
#pragma once

#include <cerrno>

namespace posix {

// Runs `call` until it ends for a reason other than a signal: its result, with errno
// still telling why when it is negative. Only for calls that are safe to repeat
// after EINTR (not close, whose descriptor is gone either way on Linux).
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace posix
