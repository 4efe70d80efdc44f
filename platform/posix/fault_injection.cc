#include "platform/fault_injection.h"

#include <mutex>

#include "platform/fault_injection_state.h"
#include "platform/posix/sockets.h"

size_t OpenSocketCount() {
  posix::SocketTable& table = posix::Sockets();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.open;
}

namespace posix {

bool TakeInjectedFault(SocketCall call, int* error, int* limit) {
  return TakeFaultFor(call, error, limit);
}

}  // namespace posix
